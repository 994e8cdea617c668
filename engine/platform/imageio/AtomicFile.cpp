/*
 * Replaces a file by way of a hidden work file in the same folder. Creation resolves links and
 * opens the work file, writes append to it, and commit syncs, closes and renames it, in that
 * order. The first write error is remembered and makes commit fail, so callers may check only the
 * commit. An object destroyed without a successful commit deletes its work file.
 */
#include "engine/platform/imageio/AtomicFile.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kv::imageio {
namespace {

std::string randomSuffix() {
  uint8_t b[6] = {};
  // Gives 12 hex digits from 6 random bytes. The fallback mixes process id, counter and time; a
  // clash is tolerable because create() opens exclusively and tries another name.
  if (getrandom(b, sizeof b, 0) != ssize_t(sizeof b)) {
    static unsigned long counter = 0;
    unsigned long v = (unsigned long)getpid() * 2654435761ul + ++counter + (unsigned long)time(nullptr);
    std::memcpy(b, &v, sizeof b);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

void setError(std::string* error, int err) {
  if (error) *error = std::strerror(err);
}

// Where a write to `path` belongs: a symbolic link is followed (a dangling one too) so the file it
// names is replaced and the link stays; a rename over the link itself would put a file in its place.
// Nothing when the links loop.
std::optional<std::string> followLinks(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st{};
    // A path that does not exist ends the search too, which is how a new file or a dangling link's
    // target is accepted.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    // readlink() does not terminate the string; the buffer was offered one byte short to leave
    // room for this.
    target[n] = 0;
    if (target[0] == '/') {
      path = target;
    } else {
      const size_t slash = path.rfind('/');
      // A relative target counts from the link's own folder: "a/link" pointing to "../b/x" becomes
      // "a/../b/x".
      path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<AtomicFile> AtomicFile::create(const std::string& destination, std::string* error) {
  if (destination.empty() || destination.back() == '/') {
    setError(error, EISDIR);
    return std::nullopt;
  }
  const std::optional<std::string> followed = followLinks(destination);
  if (!followed) {
    setError(error, ELOOP);
    return std::nullopt;
  }
  const std::string& path = *followed;
  // Checked again because a link's target may itself end in a slash.
  if (path.empty() || path.back() == '/') {
    setError(error, EISDIR);
    return std::nullopt;
  }
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    // The same folder keeps the rename within one directory: "out/a.png" is written as
    // "out/.a.png.kvtmp-" plus the suffix.
    std::string work = folder + "." + name + ".kvtmp-" + randomSuffix();
    // Mode 0666 so that the umask gives the file the permissions any new file would get.
    // Read and write: libtiff may read back what it wrote.
    int fd = ::open(work.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0) return AtomicFile(path, std::move(work), fd);
    // Only a name already taken is worth another attempt; other errors would recur.
    if (errno != EEXIST) {
      setError(error, errno);
      return std::nullopt;
    }
  }
  setError(error, EEXIST);
  return std::nullopt;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), work_(std::move(o.work_)), fd_(o.fd_), error_(o.error_),
      committed_(o.committed_) {
  // The moved-from object must neither close the descriptor nor delete the work file, which now
  // belong to the new one.
  o.fd_ = -1;
  o.committed_ = true;
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !work_.empty()) ::unlink(work_.c_str());
}

bool AtomicFile::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0 && error_ == 0) {
    // A write may take fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    p += n;
    size -= size_t(n);
  }
  return error_ == 0;
}

bool AtomicFile::commit(std::string* error) {
  if (committed_ || fd_ < 0) {
    setError(error, EBADF);
    return false;
  }
  if (error_ != 0) {
    setError(error, error_);
    return false;
  }
  // Syncing comes before the rename so that the destination's name never refers to data not yet
  // flushed. EINVAL means the descriptor does not support syncing and is let through.
  if (::fdatasync(fd_) != 0 && errno != EINVAL) {
    setError(error, errno);
    return false;
  }
  int rc = ::close(fd_);
  // Cleared even if close() failed, so the destructor cannot close a descriptor number that may
  // since have been reused.
  fd_ = -1;
  if (rc != 0) {
    setError(error, errno);
    return false;
  }
  if (::rename(work_.c_str(), path_.c_str()) != 0) {
    setError(error, errno);
    return false;
  }
  // Set only after the rename; on each earlier return the destructor still removes the work file.
  committed_ = true;
  return true;
}

bool writeFileAtomically(const std::string& path, const void* data, size_t size, std::string* error) {
  auto f = AtomicFile::create(path, error);
  if (!f) return false;
  f->write(data, size);
  return f->commit(error);  // reports a failed write too
}

}  // namespace kv::imageio
