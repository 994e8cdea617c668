// File-name helpers every back-end uses for downloads, and the hexadecimal code reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kvt {

// `name` as one plain file name: "/" and NUL become "_", and an empty name, "." or ".." becomes
// "unnamed", so that a name from a request or a camera never leads out of its folder.
std::string safeFileName(std::string_view name);

// dir/name, or else dir/base_2.ext, dir/base_3.ext … (dir/base_2 … without extension): the first
// that does not exist at the moment of the call (a dangling link counts as existing). Nothing is
// created or reserved. The name is made safe first (safeFileName).
std::filesystem::path uniqueDestination(const std::filesystem::path& dir, std::string_view name);

// spool/"<ms>-<name>" for a vendor SDK's spool folder, the camera's name made safe first; when that
// file exists (two pictures in one millisecond) the next free millisecond is taken.
std::filesystem::path spoolPathFor(const std::filesystem::path& spool, std::string_view name, int64_t ms);

// A 16-bit hexadecimal number with an optional "0x"/"0X" prefix and an optional single "+".
std::optional<uint16_t> parseHexCode(std::string_view text);

}  // namespace kvt
