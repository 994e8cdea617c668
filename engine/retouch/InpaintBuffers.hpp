// Buffers and small tools shared by the inpainting core and the heal-source search: random streams,
// the log image, binary masks, their bounds and summed-area tables, chamfer distances. Functions that
// allocate throw std::bad_alloc; the entry points turn that into their failure code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kv::inpaint {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;

inline uint64_t splitMixOutput(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The state only ever advances by kGolden, so the k-th draw of a stream is splitMixAt(start, k).
struct SplitMix64 {
  uint64_t state;
  uint64_t next() {
    state += kGolden;
    return splitMixOutput(state);
  }
};
inline uint64_t splitMixAt(uint64_t start, uint64_t k) { return splitMixOutput(start + (k + 1) * kGolden); }

// [x0, x1) × [y0, y1).
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  Box grown(int d, int w, int h) const;  // clipped to [0, w) × [0, h)
};

// Leaves new elements uninitialised: a log image of 6 MP is written in full, in parallel, right after it
// is made, so a serial zero fill first would only cost time.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using LogBuffer = std::vector<float, UninitialisedAllocator<float>>;

// Three floats a pixel, packed: ln(max(v, 1e-6)) of the first three channels.
LogBuffer logImage(const float* pixels, size_t stride, int width, int height);
// A copy made in parallel bands.
LogBuffer copyOf(const LogBuffer& b);
std::vector<uint8_t> binaryMask(const uint8_t* coverage, int width, int height);
// Square dilation: along rows, then along columns.
std::vector<uint8_t> dilateMask(const std::vector<uint8_t>& mask, int width, int height, int radius);
// False for an empty mask.
bool maskBounds(const uint8_t* mask, int width, int height, Box& bounds);

// (width + 1) · (height + 1) counts: entry (x, y) counts the set pixels of columns < x, rows < y.
struct MaskIntegral {
  int width = 0, height = 0;
  std::vector<int32_t> table;
  MaskIntegral(const uint8_t* mask, int width, int height);
  // Set pixels inside [x0, x1) × [y0, y1) after clipping; an empty window holds none.
  int32_t count(int x0, int y0, int x1, int y1) const {
    if (x0 < 0) x0 = 0;
    if (y0 < 0) y0 = 0;
    if (x1 > width) x1 = width;
    if (y1 > height) y1 = height;
    if (x1 <= x0 || y1 <= y0) return 0;
    const size_t s = size_t(width) + 1;
    return table[size_t(y1) * s + x1] + table[size_t(y0) * s + x0] - table[size_t(y1) * s + x0] -
           table[size_t(y0) * s + x1];
  }
};

constexpr int32_t kFar = 0x10000000;
// 3-4 chamfer distance of every masked pixel to the nearest unmasked one, over `box` (which must hold
// the mask grown by one pixel, clipped). With `borderCap` a masked pixel on the image border is at most
// 3 away, as if the outside of the image were known. Box-indexed result; unmasked pixels hold 0.
std::vector<int32_t> chamferDistance(const uint8_t* mask, int width, int height, const Box& box, bool borderCap);

}  // namespace kv::inpaint
