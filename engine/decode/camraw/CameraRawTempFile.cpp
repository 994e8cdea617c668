/*
 * Names the work folder after the process id, so a later sweep can match each folder to a process,
 * and deletes temporary files along with their owner objects.
 */
#include "engine/decode/camraw/CameraRawTempFile.hpp"

#include <unistd.h>

#include <cstdlib>

#include "engine/platform/TempFolder.hpp"

namespace kv::CameraRaw {

namespace {

constexpr const char* kFolderName = "korvalinde-camraw";

}  // namespace

TempFile::~TempFile() {
  if (std::getenv("KV_CAMRAW_KEEP")) return;
  ::unlink(path_.c_str());
}

const std::filesystem::path& tempFolder() {
  // Built on the first call; later calls return the same path.
  static const std::filesystem::path folder =
      systemTemporaryDirectory() / kFolderName / std::to_string(static_cast<long>(::getpid()));
  return folder;
}

void createTempFolder() { ensurePrivateFolder(tempFolder()); }

void sweepStaleTempFolders() {
  try {
    sweepStaleProcessFolders(systemTemporaryDirectory() / kFolderName);
  } catch (...) {
    // A sweep that cannot run leaves everything where it is.
  }
}

}  // namespace kv::CameraRaw
