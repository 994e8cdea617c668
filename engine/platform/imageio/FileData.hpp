// Read-only bytes of an encoded image: a file mapped into memory, or a buffer handed over by the
// caller. Shared by a source and everything decoded from it; never changes once made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::imageio {

class FileData {
 public:
  // Nothing when the path is not a readable regular file or is empty.
  static std::shared_ptr<const FileData> map(const std::string& path);
  static std::shared_ptr<const FileData> copy(const uint8_t* data, size_t size);
  static std::shared_ptr<const FileData> adopt(std::vector<uint8_t> bytes);

  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;
  ~FileData();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  FileData() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> owned_;
};

}  // namespace kv::imageio
