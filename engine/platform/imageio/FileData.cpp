#include "engine/platform/imageio/FileData.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::imageio {

std::shared_ptr<const FileData> FileData::map(const std::string& path) {
  // Non-blocking: opening a FIFO must not wait for a writer (it is refused below).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return nullptr;
  }
  // The writers replace files by rename, so a mapping of the old file stays valid while we read it.
  void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  std::shared_ptr<FileData> d(new FileData());
  d->data_ = static_cast<const uint8_t*>(p);
  d->size_ = size_t(st.st_size);
  d->mapped_ = true;
  return d;
}

std::shared_ptr<const FileData> FileData::copy(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  return adopt(std::vector<uint8_t>(data, data + size));
}

std::shared_ptr<const FileData> FileData::adopt(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return nullptr;
  std::shared_ptr<FileData> d(new FileData());
  d->owned_ = std::move(bytes);
  d->data_ = d->owned_.data();
  d->size_ = d->owned_.size();
  return d;
}

FileData::~FileData() {
  if (mapped_) ::munmap(const_cast<uint8_t*>(data_), size_);
}

}  // namespace kv::imageio
