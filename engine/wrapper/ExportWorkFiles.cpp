/*
 * Hands out work files for exports in a folder per process and clears away what earlier runs left
 * behind.
 */
#include "engine/wrapper/ExportWorkFiles.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "engine/platform/TempFolder.hpp"
#include "engine/platform/Uuid.hpp"

namespace fs = std::filesystem;

namespace kv {

fs::path exportRoot() { return systemTemporaryDirectory() / "korvalinde-export"; }

fs::path exportProcessFolder() { return exportRoot() / std::to_string(static_cast<long>(getpid())); }

fs::path exportTemporaryURL() {
  const fs::path folder = exportProcessFolder();
  // The folder is ensured on each call, before a path inside it is handed out.
  ensurePrivateFolder(folder);
  return folder / (newUUIDString() + ".tif");
}

void removeTemporary(const fs::path& work, const fs::path& destination) {
  // When the export was written straight to its destination, removing the work file would delete
  // the result.
  if (work == destination) return;
  std::error_code ec;
  fs::remove(work, ec);
}

void sweepStaleExports(fs::file_time_type now) {
  sweepStaleProcessFolders(exportRoot());
  std::error_code ec;
  fs::directory_iterator it(systemTemporaryDirectory(), ec), end;
  const auto maxAge = std::chrono::seconds(86400);
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    if (name.rfind("korvalinde-export-", 0) != 0 || p.extension() != ".tif") continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link is skipped, as are files of other users.
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    std::error_code te;
    const auto modified = fs::last_write_time(p, te);
    // A file dated in the future has a negative age and stays.
    if (te || !(now - modified > maxAge)) continue;
    unlink(p.c_str());
  }
}

}  // namespace kv
