/*
 * Writes, copies and moves files so that the final name never shows partial contents. Writing and
 * copying fill a temporary file beside the destination and then rename it: a write replaces what
 * is there, while a copy or move fails if the name is taken. Moving tries a plain rename first and
 * copies only when source and destination lie on different file systems. Failure is told by
 * returning false, and ec is set only then, so callers must go by the return value.
 */
#include "tether/protocol/AtomicFile.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace kvt {

namespace fs = std::filesystem;

namespace {

// Must be called before any close() or unlink(), which may overwrite errno.
std::error_code lastError() { return std::error_code(errno, std::generic_category()); }

// A fresh name beside `path` that nobody else uses, created exclusively.
int createTemporary(const fs::path& path, fs::path& tmp, std::error_code& ec) {
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // For "a.jpg" in process 4321 the first name is ".a.jpg.kvt-4321-0.part". It lies in the
    // destination's own folder because rename() cannot cross file systems.
    tmp = path.parent_path() / ("." + path.filename().string() + ".kvt-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter++) + ".part");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return fd;
    // Only a taken name is worth another try, which then uses the next count.
    if (errno != EEXIST) break;
  }
  ec = lastError();
  return -1;
}

bool writeAll(int fd, const char* p, size_t left, std::error_code& ec) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = lastError();
      return false;
    }
    // write() may take fewer bytes than asked, so the rest goes in the next round.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Renames without replacing an existing destination.
bool renameNoReplace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Any other error, such as an existing destination, is final.
  if (errno != EINVAL && errno != ENOSYS) {
    ec = lastError();
    return false;
  }
  // A file system without RENAME_NOREPLACE: a hard link fails on an existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    ec = lastError();
    return false;
  }
  ::unlink(from.c_str());
  return true;
}

// Copies `source` into a new temporary file beside `destination`.
bool copyToTemporary(const fs::path& source, const fs::path& destination, fs::path& tmp, std::error_code& ec) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ec = lastError();
    return false;
  }
  const int out = createTemporary(destination, tmp, ec);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = lastError();
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, buf, static_cast<size_t>(n), ec)) {
      ok = false;
      break;
    }
  }
  ::close(in);
  // On disk before the rename: a move removes the source right after, and a crash then must not
  // leave an empty picture under the final name.
  if (ok && ::fsync(out) != 0) {
    ec = lastError();
    ok = false;
  }
  // close() can be the first to report a failed write. An earlier error in ec is kept.
  if (::close(out) != 0 && ok) {
    ec = lastError();
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

bool writeFileAtomically(const fs::path& path, std::string_view bytes, std::error_code& ec) {
  fs::path tmp;
  const int fd = createTemporary(path, tmp, ec);
  if (fd < 0) return false;
  bool ok = writeAll(fd, bytes.data(), bytes.size(), ec);
  if (::close(fd) != 0 && ok) {
    ec = lastError();
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ec = lastError();
    ok = false;
  }
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool copyFileAtomically(const fs::path& source, const fs::path& destination, std::error_code& ec) {
  fs::path tmp;
  if (!copyToTemporary(source, destination, tmp, ec)) return false;
  if (!renameNoReplace(tmp, destination, ec)) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool moveFileAtomically(const fs::path& source, const fs::path& destination, std::error_code& ec) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
    ec = lastError();
    return false;
  }
  // EXDEV already rules out a hard link, so only the other two codes go on to try one.
  if (errno != EXDEV) {
    // Kept apart from ec, which must stay untouched if the copy below succeeds.
    std::error_code linkEc;
    if (renameNoReplace(source, destination, linkEc)) return true;
    if (linkEc.value() != EXDEV) {
      ec = linkEc;
      return false;
    }
  }
  if (!copyFileAtomically(source, destination, ec)) return false;
  ::unlink(source.c_str());
  return true;
}

}  // namespace kvt
