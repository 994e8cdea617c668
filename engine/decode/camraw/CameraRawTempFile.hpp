// The per-process work folder of the temporary camera-native DNGs, the object that owns one such
// file, and the start-up sweep of folders left by engines that no longer run.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace kv::CameraRaw {

// Owns one temporary DNG: when the last reference goes the file is deleted, unless the environment
// holds KV_CAMRAW_KEEP at that moment. A failed deletion is ignored.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using TempFilePtr = std::shared_ptr<const TempFile>;

// <tmp>/korvalinde-camraw/<process id>; computed once, not created.
const std::filesystem::path& tempFolder();
// Makes tempFolder() (and "korvalinde-camraw") private folders of ours; throws the system's error.
void createTempFolder();
// Removes the folders under <tmp>/korvalinde-camraw that are ours and named after processes (ids
// above 0) that no longer run. Never throws.
void sweepStaleTempFolders();

}  // namespace kv::CameraRaw
