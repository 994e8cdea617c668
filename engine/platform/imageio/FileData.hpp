// Read-only bytes of an encoded image: a file read into memory, or a buffer handed over by the
// caller. Shared by a source and everything decoded from it; never changes once made. Files are
// read, not mapped: another program may shorten or rewrite a file while we hold it, and a mapping
// would then fault or change under the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/RegularFile.hpp"

namespace kv::imageio {

class FileData {
 public:
  // Nothing when the path is not a readable regular file, is empty, or changed while being read.
  static std::shared_ptr<const FileData> read(const std::string& path);
  // For reading properties only: a TIFF-structured file (a camera RAW most often) with only its
  // header, directories and tag values read, everything else left as zero bytes that take no
  // memory. Nothing when the file is not plainly TIFF-structured or unreadable; the caller then
  // reads it whole. Never decode pixels or stored thumbnails from it.
  static std::shared_ptr<const FileData> readStructure(const std::string& path);
  static std::shared_ptr<const FileData> copy(const uint8_t* data, size_t size);
  static std::shared_ptr<const FileData> adopt(std::vector<uint8_t> bytes);

  FileData(const FileData&) = delete;
  FileData& operator=(const FileData&) = delete;

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Which version of the file the bytes are; nothing for bytes that came from memory.
  const std::optional<FileStamp>& stamp() const { return stamp_; }

 private:
  FileData() = default;
  static std::shared_ptr<const FileData> readFile(const std::string& path, bool structureOnly);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  struct Unmap {
    size_t size;
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t[], Unmap> read_{nullptr, Unmap{0}};  // not zero-filled first: every byte is read over
  std::vector<uint8_t> owned_;
  std::optional<FileStamp> stamp_;
};

}  // namespace kv::imageio
