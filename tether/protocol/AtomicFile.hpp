// Files written for the user appear whole or not at all: the bytes go to a temporary name in the
// same folder, which is then renamed into place.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

namespace kvt {

// Replaces whatever is at `path` (live-view frames). False with `ec` set on failure; an earlier
// file at the path is then untouched.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::error_code& ec);
// Copies `source` to `destination`, which must not exist: a file that appeared there meanwhile is
// never overwritten (the copy then fails with "file exists").
bool copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::error_code& ec);
// Moves a file into place without overwriting, also across file systems (spooled pictures).
bool moveFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination,
                        std::error_code& ec);

}  // namespace kvt
