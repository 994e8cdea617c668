// Files that appear whole or not at all: bytes go to a fresh file beside the destination, which is
// renamed over it only once everything is written. Until commit() an earlier file at the path stays
// as it was, and a reader that holds it open (or mapped) keeps reading the old contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::imageio {

class AtomicFile {
 public:
  // Creates the work file exclusively in the destination's folder (which must exist). A destination
  // that is a symbolic link is followed: the file it names is replaced, the link kept; path()
  // is then the link's target.
  static std::optional<AtomicFile> create(const std::string& path, std::string* error = nullptr);

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();  // removes the work file when not committed

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& workPath() const { return work_; }

  bool write(const void* data, size_t size);
  // Flushes the data to disk, then renames the work file over the destination.
  bool commit(std::string* error = nullptr);

 private:
  AtomicFile(std::string path, std::string work, int fd) : path_(std::move(path)), work_(std::move(work)), fd_(fd) {}
  std::string path_, work_;
  int fd_ = -1;
  int error_ = 0;  // errno of the first failed write
  bool committed_ = false;
};

// The whole of `data` at `path`, atomically. The error text is the system's description.
bool writeFileAtomically(const std::string& path, const void* data, size_t size, std::string* error = nullptr);
inline bool writeFileAtomically(const std::string& path, const std::vector<uint8_t>& data,
                                std::string* error = nullptr) {
  return writeFileAtomically(path, data.data(), data.size(), error);
}

}  // namespace kv::imageio
