// The work files of exports that need finishing: one TIFF per export, named by a fresh UUID, in
// <tmp>/korvalinde-export/<pid>/; and the start-up sweep of what ended processes left behind.
#pragma once

#include <chrono>
#include <filesystem>

namespace kv {

std::filesystem::path exportRoot();
std::filesystem::path exportProcessFolder();

// Makes the process folder (private) and returns a new work-file path in it; throws on failure.
std::filesystem::path exportTemporaryURL();

// Deletes the work file unless it is the destination itself; a failure to delete is ignored.
void removeTemporary(const std::filesystem::path& work, const std::filesystem::path& destination);

// Removes the folders of ended engine processes under exportRoot(), and our files in the temporary
// directory named "korvalinde-export-*.tif" modified more than 86400 s before `now`.
void sweepStaleExports(std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace kv
