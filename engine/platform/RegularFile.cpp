/*
 * Opens and stamps regular files and reads byte ranges from them. The type is checked on the open
 * descriptor, not on the name, so the file that was checked is the file that gets read.
 */
#include "engine/platform/RegularFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kv {
namespace {

FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  s.size = int64_t(st.st_size);
  s.modifiedNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec);
  return s;
}

}  // namespace

int openRegularFile(const std::string& path, FileStamp* stamp) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    // Set after close(), which may itself change errno; a failed fstat() is reported this way too.
    errno = EINVAL;
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  // O_NONBLOCK was needed only so that opening a FIFO returns at once; readers expect blocking
  // reads.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (stamp) *stamp = stampOf(st);
  return fd;
}

std::optional<FileStamp> regularFileStamp(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stampOf(st);
}

HeldRegularFile::HeldRegularFile(const std::string& path) {
  fd_ = openRegularFile(path, &stamp_);
  if (fd_ < 0) return;
  // Without /proc the name is all there is.
  readable_ = ::access("/proc/self/fd", X_OK) == 0 ? "/proc/self/fd/" + std::to_string(fd_) : path;
}

HeldRegularFile::~HeldRegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool readFully(int fd, void* out, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, off_t(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes arrived, so `out` may be partly filled when
    // this returns false.
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return true;
}

}  // namespace kv
