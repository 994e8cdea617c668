/*
 * Names, prepares and finally deletes a folder specific to this process. The folder is prepared
 * first and registered only if that succeeds; removal then works from the registered path, whether
 * called directly or at normal exit.
 */
#include "tether/host/TempRoot.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kvt::host {

namespace fs = std::filesystem;

fs::path systemTemporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  return (t && *t) ? fs::path(t) : fs::path("/tmp");
}

fs::path tetherTempRoot() {
  return systemTemporaryDirectory() / ("korvalinde-tether-" + std::to_string(::getpid()));
}

bool preparePrivateFolder(const fs::path& path, std::string* error) {
  // An existing folder is not yet a failure; the checks below decide whether it is acceptable.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // lstat does not follow links, so a link to a directory fails the directory test.
  if (::lstat(path.c_str(), &st) != 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    *error = path.string() + ": not a private folder of this user";
    return false;
  }
  if ((st.st_mode & 0777) != 0700 && ::chmod(path.c_str(), 0700) != 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// Never destroyed, so removeTempRoot can still use it during exit.
std::mutex& rootMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

fs::path& registeredRoot() {
  static fs::path* root = new fs::path;
  return *root;
}

}  // namespace

void registerTempRootRemoval(const fs::path& root) {
  {
    std::lock_guard<std::mutex> lock(rootMutex());
    registeredRoot() = root;
  }
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(removeTempRoot);
  }
}

void removeTempRoot() {
  fs::path root;
  {
    std::lock_guard<std::mutex> lock(rootMutex());
    root = registeredRoot();
  }
  // Nothing was registered, so there is nothing to delete.
  if (root.empty()) return;
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace kvt::host
