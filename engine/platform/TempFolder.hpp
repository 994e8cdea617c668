// Private temporary folders and work files under the system temporary directory ($TMPDIR, else
// /tmp). Folders are mode 0700, checked to be real directories owned by us; files are created
// exclusively, so a name planted by someone else is never followed or reused.
#pragma once

#include <filesystem>
#include <string>

namespace kv {

std::filesystem::path systemTemporaryDirectory();

// Creates `path` (and missing parents below the temporary directory) as a private folder, or accepts
// an existing one that is a directory owned by us (its mode is then tightened to 0700).
// Throws std::filesystem::filesystem_error otherwise.
void ensurePrivateFolder(const std::filesystem::path& path);

// <tmp>/<name>/<this process id>, made private on the way.
std::filesystem::path processTemporaryFolder(const std::string& name);

// Opens a new file for writing (mode 0600) that must not exist yet; returns its descriptor.
// Throws std::filesystem::filesystem_error when it cannot be made.
int createExclusiveFile(const std::filesystem::path& path);

// Removes the entries of `root` named after processes (decimal ids above 0, not this process) that
// no longer run, when they are directories owned by us. Failures are ignored.
void sweepStaleProcessFolders(const std::filesystem::path& root);

}  // namespace kv
