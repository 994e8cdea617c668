// Opening files for reading safely: only regular files, and without waiting (opening a FIFO for
// reading blocks until a writer comes, which would stall the one request thread for ever). The
// stamp says which version of a file was read, so that a file changed later is noticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kv {

struct FileStamp {
  uint64_t device = 0, inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;  // nanoseconds since 1970
  bool operator==(const FileStamp&) const = default;
};

// A descriptor open for reading (close-on-exec, blocking reads), or -1 when the path is missing,
// unreadable or not a regular file (errno: EINVAL for a file that is not regular).
int openRegularFile(const std::string& path, FileStamp* stamp = nullptr);
// The stamp of the regular file at `path`; nothing when there is none.
std::optional<FileStamp> regularFileStamp(const std::string& path);
// A regular file held open (checked as openRegularFile checks), for a library that opens files
// only by name: readablePath() names this very file while it is held, so nothing another program
// puts at the path meanwhile (a FIFO, another file) is opened instead.
class HeldRegularFile {
 public:
  explicit HeldRegularFile(const std::string& path);
  ~HeldRegularFile();
  HeldRegularFile(const HeldRegularFile&) = delete;
  HeldRegularFile& operator=(const HeldRegularFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& readablePath() const { return readable_; }
  const FileStamp& stamp() const { return stamp_; }

 private:
  int fd_ = -1;
  std::string readable_;
  FileStamp stamp_;
};

// All of `size` bytes from `offset`, retrying short and interrupted reads; false otherwise.
bool readFully(int fd, void* out, size_t size, uint64_t offset);

}  // namespace kv
