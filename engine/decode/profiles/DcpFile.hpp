// File access for camera profiles: reads that never block on special files nor pull an absurdly
// large file into memory, and the number text of the cache keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::dcp {

// The shortest decimal text that reads back as the same 64-bit float.
std::string shortestText(double v);

// Profiles are a few hundred KB at most; anything beyond this is not one.
inline constexpr size_t kMaxProfileBytes = size_t(32) << 20;

// The whole of a regular file of at most kMaxProfileBytes; nothing otherwise.
std::optional<std::vector<uint8_t>> readWholeFile(const std::string& path);

// A regular file opened for reading; closed with the object.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::string& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // Exactly `length` bytes at `offset`, or nothing.
  std::optional<std::vector<uint8_t>> read(uint64_t offset, size_t length) const;

 private:
  int fd_ = -1;
};

}  // namespace kv::dcp
