/*
 * Makes private folders one level at a time, creates new files in them and clears away folders
 * left by dead processes. Each process works in a folder named after its id, and that name is what
 * lets the sweep ask whether the owner still runs. Creation failures throw, while the sweep passes
 * over its own.
 */
#include "engine/platform/TempFolder.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "engine/platform/ProcessProbe.hpp"

namespace fs = std::filesystem;

namespace kv {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

bool isOurDirectory(const fs::path& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

void makeOne(const fs::path& p) {
  if (mkdir(p.c_str(), 0700) == 0) return;
  if (errno != EEXIST) fail("cannot create folder", p, errno);
  struct stat st;
  // lstat() does not follow links, so a symbolic link at this name fails the directory check even
  // when it leads to a directory.
  if (lstat(p.c_str(), &st) != 0) fail("cannot create folder", p, errno);
  if (!S_ISDIR(st.st_mode)) fail("not a private folder", p, ENOTDIR);
  if (st.st_uid != geteuid()) fail("not a private folder", p, EPERM);
  if ((st.st_mode & 077) != 0 && chmod(p.c_str(), 0700) != 0) fail("cannot protect folder", p, errno);
}

}  // namespace

fs::path systemTemporaryDirectory() {
  const char* t = std::getenv("TMPDIR");
  return fs::path(t && *t ? t : "/tmp");
}

void ensurePrivateFolder(const fs::path& path) {
  // Levels below the temporary directory are ours to create; the levels above are left as they are.
  const fs::path tmp = systemTemporaryDirectory().lexically_normal();
  const fs::path target = path.lexically_normal();
  auto rel = target.lexically_relative(tmp);
  fs::path current;
  // With /tmp and /tmp/kv/42 the relative path is kv/42, so /tmp/kv and then /tmp/kv/42 are made
  // private. A path outside starts with "..".
  if (!rel.empty() && *rel.begin() != "..") {
    current = tmp;
  } else {
    std::error_code ec;
    // The error is dropped because makeOne() fails with its own error when the parent is missing.
    fs::create_directories(target.parent_path(), ec);
    makeOne(target);
    return;
  }
  for (const auto& part : rel) {
    if (part == ".") continue;
    current /= part;
    makeOne(current);
  }
}

fs::path processTemporaryFolder(const std::string& name) {
  const fs::path folder = systemTemporaryDirectory() / name / std::to_string(static_cast<long>(getpid()));
  ensurePrivateFolder(folder);
  return folder;
}

int createExclusiveFile(const fs::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create file", path, errno);
  return fd;
}

void sweepStaleProcessFolders(const fs::path& root) {
  if (!isOurDirectory(root)) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  const long self = static_cast<long>(getpid());
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const auto pid = processIdFromName(entry.filename().string());
    if (!pid || *pid <= 0 || *pid == self) continue;
    if (!isOurDirectory(entry)) continue;
    // An `unknown` answer keeps the folder; only a process known to be gone loses it.
    if (probeProcess(*pid) != ProcessState::gone) continue;
    std::error_code rm;
    fs::remove_all(entry, rm);
  }
}

}  // namespace kv
