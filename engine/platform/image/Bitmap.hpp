// A plain block of pixels with a size, a format and an optional colour space: what the Parts call a
// Core Graphics image or a bitmap. Rows are stored top first. Alpha is not premultiplied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/platform/color/ColorSpace.hpp"

namespace kv::img {

enum class PixelFormat {
  RGBA8,   // 4 × uint8
  RGBA16,  // 4 × uint16 (native endian)
  RGBAh,   // 4 × half float
  RGBAf,   // 4 × float
  R8,      // 1 × uint8 (grey or mask)
  R16,     // 1 × uint16
  Rh,      // 1 × half float
  Rf,      // 1 × float
};

int channelCount(PixelFormat f);
size_t bytesPerPixel(PixelFormat f);

struct Bitmap {
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::RGBA8;
  size_t rowBytes = 0;
  color::ColorSpacePtr colorSpace;  // null: values carry no colour meaning (masks, raw data)
  std::shared_ptr<uint8_t[]> data;

  // Zero-filled; nothing when a side is not above 0 or the size overflows or cannot be allocated.
  static std::optional<Bitmap> allocate(int width, int height, PixelFormat format,
                                        color::ColorSpacePtr colorSpace);
  // The same without the zero fill, for callers that write every byte (a 24 MP fill costs ~0.25 s).
  static std::optional<Bitmap> allocateUninitialized(int width, int height, PixelFormat format,
                                                     color::ColorSpacePtr colorSpace);

  bool isEmpty() const { return width <= 0 || height <= 0 || !data; }
  uint8_t* row(int y) { return data.get() + size_t(y) * rowBytes; }
  const uint8_t* row(int y) const { return data.get() + size_t(y) * rowBytes; }
  template <class T> T* rowAs(int y) { return reinterpret_cast<T*>(row(y)); }
  template <class T> const T* rowAs(int y) const { return reinterpret_cast<const T*>(row(y)); }
};

// Zeroed pages straight from the kernel for a large buffer, on transparent huge pages where the
// system allows (a fill then takes a few hundred page faults instead of tens of thousands); null
// when none can be had. Given back with unmapPages and the same size.
uint8_t* mapPages(size_t bytes);
void unmapPages(uint8_t* pages, size_t bytes);

// Largest pixel count any buffer may have (callers refuse bigger requests before allocating).
inline constexpr int64_t kMaxPixels = int64_t(1) << 31;
// Most pixels a source file may declare, on every road: far above any camera (the largest sensors
// give about 400 MP) or scanner, low enough that an export's full-size work fits a desktop's memory.
inline constexpr int64_t kMaxDeclaredPixels = int64_t(1) << 29;

}  // namespace kv::img
