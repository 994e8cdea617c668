#include "engine/platform/imageio/FileData.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>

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

// The ranges of a TIFF-structured file a metadata reader looks at: the header, every directory
// reachable from it (chained, sub-, EXIF, GPS, interoperability, a maker note laid out as one)
// and every value stored outside its entry. Whatever is unsure reads more, never less.
class StructureWalk {
 public:
  StructureWalk(int fd, uint8_t* out, size_t size) : fd_(fd), out_(out), size_(size) {}

  bool run() {
    if (size_ < 8 || !fetch(0, 8)) return false;
    const uint8_t* h = out_;
    if (h[0] == 'I' && h[1] == 'I') little_ = true;
    else if (h[0] == 'M' && h[1] == 'M') little_ = false;
    else return false;
    if (u16(2) != 42) return false;
    ifd(u32(4), true);
    return !failed_;
  }

 private:
  static constexpr int kMaxDirectories = 512;
  static constexpr uint64_t kMaxEntries = 4096;

  bool fetch(uint64_t at, uint64_t n) {
    if (at >= size_) return true;  // out of the file: the reader refuses it as well
    n = std::min<uint64_t>(n, size_ - at);
    // Whole 4 KiB pages: the same page is never read twice and reads stay aligned.
    const uint64_t first = at / kPage, last = (at + n - 1) / kPage;
    for (uint64_t page = first; page <= last; ++page) {
      if (!read_.insert(page).second) continue;
      uint64_t run = page;
      while (run + 1 <= last && !read_.count(run + 1)) read_.insert(++run);
      const uint64_t from = page * kPage, to = std::min<uint64_t>((run + 1) * kPage, size_);
      if (!readFully(fd_, out_ + from, size_t(to - from), from)) return failed_ = true, false;
      page = run;
    }
    return true;
  }
  uint16_t u16(uint64_t at) const {
    const uint8_t* p = out_ + at;
    return little_ ? uint16_t(p[0] | p[1] << 8) : uint16_t(p[0] << 8 | p[1]);
  }
  uint32_t u32(uint64_t at) const {
    const uint8_t* p = out_ + at;
    return little_ ? uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24
                   : uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }
  static uint64_t typeSize(uint16_t type) {
    switch (type) {
      case 1: case 2: case 6: case 7: return 1;
      case 3: case 8: return 2;
      case 4: case 9: case 11: case 13: return 4;
      case 5: case 10: case 12: return 8;
      default: return 8;  // unknown: the widest
    }
  }

  void ifd(uint64_t at, bool chained) {
    while (at >= 8 && at + 2 <= size_ && !failed_) {
      if (!visited_.insert(at).second) return;
      if (int(visited_.size()) > kMaxDirectories) return void(failed_ = true);
      if (!fetch(at, 2)) return;
      const uint64_t n = u16(at);
      if (n > kMaxEntries) return void(failed_ = true);
      if (!fetch(at, 2 + n * 12 + 4)) return;
      if (at + 2 + n * 12 > size_) return;
      for (uint64_t i = 0; i < n && !failed_; ++i) entry(at + 2 + i * 12);
      const uint64_t next = at + 2 + n * 12;
      if (!chained || next + 4 > size_) return;
      at = u32(next);
    }
  }

  void entry(uint64_t e) {
    const uint16_t tag = u16(e), type = u16(e + 2);
    const uint64_t count = u32(e + 4);
    const uint64_t bytes = count * typeSize(type);
    uint64_t valueAt = e + 8;
    if (bytes > 4) {
      valueAt = u32(e + 8);
      if (!fetch(valueAt, bytes)) return;
    }
    if (valueAt + std::min<uint64_t>(bytes, 4) > size_) return;
    switch (tag) {
      case 330:    // sub-directories
      case 34665:  // EXIF
      case 34853:  // GPS
      case 40965:  // interoperability
        if (type == 4 || type == 13)
          for (uint64_t i = 0; i < count && i < 64 && valueAt + 4 * i + 4 <= size_; ++i) ifd(u32(valueAt + 4 * i), true);
        break;
      case 37500:  // a maker note is often a directory of its own, its offsets from the file start
        if (bytes > 4) ifd(valueAt, false);
        break;
      default: break;
    }
  }

  static constexpr uint64_t kPage = 4096;
  int fd_;
  uint8_t* out_;
  size_t size_;
  bool little_ = true;
  bool failed_ = false;
  std::set<uint64_t> visited_;
  std::set<uint64_t> read_;
};

}  // namespace

void FileData::Unmap::operator()(uint8_t* p) const {
  if (!p) return;
  if (size < kMappedFrom) delete[] p;
  else img::unmapPages(p, size);
}

std::shared_ptr<const FileData> FileData::read(const std::string& path) { return readFile(path, false); }

std::shared_ptr<const FileData> FileData::readStructure(const std::string& path) { return readFile(path, true); }

std::shared_ptr<const FileData> FileData::readFile(const std::string& path, bool structureOnly) {
  FileStamp before;
  const int fd = openRegularFile(path, &before);
  if (fd < 0) return nullptr;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (before.size <= 0 || uint64_t(before.size) > SIZE_MAX / 2) return nullptr;
  const size_t size = size_t(before.size);
  std::unique_ptr<uint8_t[], Unmap> bytes(nullptr, Unmap{size});
  if (structureOnly) {
    if (size < kMappedFrom) return nullptr;  // small files are read whole anyway
    // Zero pages until a read fills them; small pages, so a filled page costs only itself.
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    bytes.reset(static_cast<uint8_t*>(p));
#ifdef MADV_NOHUGEPAGE
    ::madvise(p, size, MADV_NOHUGEPAGE);
#endif
    if (!StructureWalk(fd, bytes.get(), size).run()) return nullptr;
  } else {
    bytes.reset(allocateBytes(size));
    if (!bytes || !readInChunks(fd, bytes.get(), size)) return nullptr;
  }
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
