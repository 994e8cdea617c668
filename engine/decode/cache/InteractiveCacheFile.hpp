// File-level pieces of the preview cache: reading a cache file through one descriptor (so the
// head, header and payload all come from the same file even if it is replaced meanwhile), the
// identity of a file on disk, and the one lock under which this process replaces cache files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::icache {

inline constexpr uint8_t kMagic[4] = {'K', 'V', 'I', 'C'};
inline constexpr size_t kHeadSize = 8;  // magic and header length
// Far above any real header (about 1 KB); keeps a damaged length from reading a whole disk.
inline constexpr uint32_t kMaxHeaderLength = 16u << 20;

// Device, inode, size and modification time: a file replaced by a rename differs in the inode.
struct FileIdentity {
  uint64_t device = 0, inode = 0;
  int64_t size = 0, mtimeSeconds = 0, mtimeNanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identityOf(const std::string& path);

class CacheFileReader {
 public:
  static std::optional<CacheFileReader> open(const std::string& path);
  CacheFileReader(CacheFileReader&& o) noexcept : fd_(o.fd_), identity_(o.identity_) { o.fd_ = -1; }
  CacheFileReader& operator=(CacheFileReader&&) = delete;
  ~CacheFileReader();

  const FileIdentity& identity() const { return identity_; }
  uint64_t size() const { return uint64_t(identity_.size); }
  // Exactly n bytes from offset; false on a short read.
  bool readAt(uint64_t offset, void* out, size_t n) const;

 private:
  CacheFileReader(int fd, FileIdentity id) : fd_(fd), identity_(id) {}
  int fd_ = -1;
  FileIdentity identity_;
};

// Held while this process replaces a cache file, so that a background rewrite can check that the
// file is still the one it read before it writes.
std::mutex& writeMutex();

}  // namespace kv::icache
