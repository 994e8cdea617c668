/*
 * Reads profile files either in pieces or whole, and reports failure as an empty optional.
 * ReadOnlyFile holds one descriptor for its lifetime and serves reads at explicit offsets, so they
 * share no file position. readWholeFile opens and closes its own descriptor on each call.
 */
#include "engine/decode/profiles/DcpFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace kv::dcp {

std::string shortestText(double v) {
  char buf[64];
  // Without a format argument to_chars gives the shortest round-trip form regardless of locale. It
  // writes no terminating zero, hence the end pointer.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

ReadOnlyFile::ReadOnlyFile(const std::string& path) {
  // Non-blocking open: a FIFO named like a profile must not hang the listing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  // Checking the open descriptor rather than the path means the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<uint8_t>> ReadOnlyFile::read(uint64_t offset, size_t length) const {
  if (fd_ < 0 || offset > uint64_t(INT64_MAX) - length) return std::nullopt;
  std::vector<uint8_t> buf(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd_, buf.data() + done, length - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early; a partial result is not returned.
    if (n <= 0) return std::nullopt;
    done += size_t(n);
  }
  return buf;
}

std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      uint64_t(st.st_size) > kMaxProfileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  // Read to the end rather than trusting st_size: the file may be growing or shrinking meanwhile.
  std::vector<uint8_t> data(size_t(st.st_size) + 1);
  size_t done = 0;
  for (;;) {
    if (done == data.size()) {
      // A full buffer of this size holds more than the limit, while a file of exactly the limit
      // still passes.
      if (data.size() > kMaxProfileBytes) {
        ::close(fd);
        return std::nullopt;
      }
      data.resize(std::min(kMaxProfileBytes + 1, data.size() * 2));
    }
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  ::close(fd);
  data.resize(done);
  return data;
}

}  // namespace kv::dcp
