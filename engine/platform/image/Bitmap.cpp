/*
 * Creates pixel buffers and sets their layout: rows are packed without padding, and the total size
 * decides whether memory comes from the heap or from mapped pages. Both public allocators go
 * through make(), and the shared pointer carries the matching way to free the memory, so copies of
 * a Bitmap share one buffer.
 */
#include "engine/platform/image/Bitmap.hpp"

#include <sys/mman.h>

#include <new>

namespace kv::img {

int channelCount(PixelFormat f) {
  switch (f) {
    case PixelFormat::R8:
    case PixelFormat::R16:
    case PixelFormat::Rh:
    case PixelFormat::Rf: return 1;
    default: return 4;
  }
}

size_t bytesPerPixel(PixelFormat f) {
  switch (f) {
    case PixelFormat::RGBA8: return 4;
    case PixelFormat::RGBA16: return 8;
    case PixelFormat::RGBAh: return 8;
    case PixelFormat::RGBAf: return 16;
    case PixelFormat::R8: return 1;
    case PixelFormat::R16: return 2;
    case PixelFormat::Rh: return 2;
    case PixelFormat::Rf: return 4;
  }
  // Reached only by a value outside the enum.
  return 4;
}

namespace {

// Large buffers come straight from the kernel, already zero, on transparent huge pages where the
// system allows: the threads that fill a fresh 24 MP bitmap otherwise spend a fifth of their time
// queueing on the page-table lock for its 4 KiB faults.
constexpr size_t kMappedFrom = size_t(1) << 21;

std::optional<Bitmap> make(int width, int height, PixelFormat format, color::ColorSpacePtr cs, bool zeroed) {
  // Widened before multiplying, as 65536 x 65536 would overflow an int; here it is 2^32 and
  // refused. The limit also keeps the byte total, at most 16 per pixel, within a 64-bit size_t.
  if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels) return std::nullopt;
  Bitmap b;
  b.width = width;
  b.height = height;
  b.format = format;
  b.rowBytes = size_t(width) * bytesPerPixel(format);
  b.colorSpace = std::move(cs);
  const size_t total = b.rowBytes * size_t(height);
  // A 512 x 256 RGBAf bitmap is exactly 2 MiB and is mapped. This branch ignores zeroed, since
  // fresh anonymous pages are zero anyway.
  if (total >= kMappedFrom) {
    uint8_t* p = mapPages(total);
    if (!p) return std::nullopt;
    // The deleter keeps total because unmapping needs the mapped length.
    b.data = std::shared_ptr<uint8_t[]>(p, [total](uint8_t* q) { unmapPages(q, total); });
    return b;
  }
  uint8_t* p = zeroed ? new (std::nothrow) uint8_t[total]() : new (std::nothrow) uint8_t[total];
  if (!p) return std::nullopt;
  b.data.reset(p);
  return b;
}

}  // namespace

uint8_t* mapPages(size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so it is translated for callers that
  // test the pointer.
  if (p == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
  ::madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<uint8_t*>(p);
}

void unmapPages(uint8_t* pages, size_t bytes) {
  if (pages) ::munmap(pages, bytes);
}

std::optional<Bitmap> Bitmap::allocate(int width, int height, PixelFormat format, color::ColorSpacePtr cs) {
  return make(width, height, format, std::move(cs), true);
}

// Only buffers below the mapping threshold really start with indeterminate bytes.
std::optional<Bitmap> Bitmap::allocateUninitialized(int width, int height, PixelFormat format,
                                                    color::ColorSpacePtr cs) {
  return make(width, height, format, std::move(cs), false);
}

}  // namespace kv::img
