#include "engine/platform/imageio/FileData.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "engine/platform/image/Bitmap.hpp"

namespace kv::imageio {
namespace {

// Most of a large read is the kernel filling fresh pages; chunks on several threads do that in
// parallel (a 144 MB file: about 115 ms on one thread, 33 ms on four).
bool readInChunks(int fd, uint8_t* out, size_t size) {
  constexpr size_t kChunk = size_t(8) << 20;
  if (size <= 2 * kChunk) return readFully(fd, out, size, 0);
  const long chunks = long((size + kChunk - 1) / kChunk);
  int failed = 0;
#pragma omp parallel for schedule(dynamic) num_threads(4) reduction(| : failed)
  for (long c = 0; c < chunks; ++c) {
    const size_t at = size_t(c) * kChunk;
    failed |= readFully(fd, out + at, std::min(kChunk, size - at), at) ? 0 : 1;
  }
  return failed == 0;
}

// Large files are read into pages mapped for them, huge where the system allows: a 144 MB file
// then takes some seventy page faults instead of thirty-five thousand, and gives its memory back
// as quickly. Small ones come from the heap.
constexpr size_t kMappedFrom = size_t(2) << 20;

uint8_t* allocateBytes(size_t size) {
  return size < kMappedFrom ? new (std::nothrow) uint8_t[size] : img::mapPages(size);
}

}  // namespace

void FileData::Unmap::operator()(uint8_t* p) const {
  if (!p) return;
  if (size < kMappedFrom) delete[] p;
  else img::unmapPages(p, size);
}

std::shared_ptr<const FileData> FileData::read(const std::string& path) {
  FileStamp before;
  const int fd = openRegularFile(path, &before);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (before.size <= 0 || uint64_t(before.size) > SIZE_MAX / 2) return nullptr;
  const size_t size = size_t(before.size);
  std::unique_ptr<uint8_t[], Unmap> bytes(allocateBytes(size), Unmap{size});
  if (!bytes || !readInChunks(fd, bytes.get(), size)) return nullptr;
  // A file written to while we read it gives bytes of two versions: none of them.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || int64_t(st.st_size) != before.size ||
      int64_t(st.st_mtim.tv_sec) * 1000000000 + int64_t(st.st_mtim.tv_nsec) != before.modifiedNs)
    return nullptr;
  std::shared_ptr<FileData> d(new FileData());
  d->read_ = std::move(bytes);
  d->data_ = d->read_.get();
  d->size_ = size;
  d->stamp_ = before;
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

}  // namespace kv::imageio
