/*
 * Produces pixels for the graph's leaves: stored bitmaps and a constant colour. For a bitmap,
 * produce clears what lies outside, reads each row as floats with readRow and converts it in place
 * to the working space. Integer sources with a plain transfer curve are decoded through a table
 * built in the constructor, and the converter then starts from linear values. The table does not
 * change afterwards, so threads share it freely; the converter cache does change and takes a lock.
 */
#include "engine/platform/image/SourceNodes.hpp"

#include <algorithm>
#include <cstring>

#include "engine/platform/image/Half.hpp"

namespace kv::img {

// Converters are found by the addresses of the two spaces, in order, so the reverse direction or
// an equal space in another object gets its own entry. The lock is held while one is built, so
// threads asking for the same pair build it once.
std::shared_ptr<const color::Converter> ConverterCache::get(const color::ColorSpacePtr& from,
                                                           const color::ColorSpacePtr& to) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto key = std::make_pair(static_cast<const void*>(from.get()), static_cast<const void*>(to.get()));
  for (const auto& [k, c] : items_)
    if (k == key) return c;
  auto c = std::make_shared<const color::Converter>(from, to);
  items_.emplace_back(key, c);
  keep_.push_back(from);  // keeps the key pointers alive and unique
  keep_.push_back(to);
  return c;
}

BitmapNode::BitmapNode(Bitmap bitmap) : bitmap_(std::move(bitmap)) {
  const auto& cs = bitmap_.colorSpace;
  const bool integer = bitmap_.format == PixelFormat::RGBA8 || bitmap_.format == PixelFormat::RGBA16 ||
                       bitmap_.format == PixelFormat::R8 || bitmap_.format == PixelFormat::R16;
  // A table fits only where a channel can be decoded by itself from a limited set of codes. Linear
  // spaces need no decoding, and those with an lcms profile go through the converter.
  if (integer && cs && !cs->isLinear() && !cs->lcmsProfile()) {
    const bool wide = bitmap_.format == PixelFormat::RGBA16 || bitmap_.format == PixelFormat::R16;
    const size_t n = wide ? 65536 : 256;
    decodeTable_.resize(n);
    // Dividing by n - 1 maps the top code to exactly 1: 255 / 255, or 65535 / 65535.
    for (size_t i = 0; i < n; ++i) decodeTable_[i] = cs->transfer().toLinear(float(i) / float(n - 1));
  }
}

// Expands n pixels from column x0 of a stored row to RGBA floats. The caller keeps the range
// inside the bitmap, as nothing is checked here. With table set, colour comes out linear,
// otherwise still encoded; alpha is only scaled, since the transfer curve does not apply to it.
void BitmapNode::readRow(int row, long x0, long n, float* o, bool table) const {
  const uint8_t* src = bitmap_.row(row);
  // With no table built this points at nothing usable, so t may be read only when table is true.
  const float* t = decodeTable_.data();
  switch (bitmap_.format) {
    case PixelFormat::RGBA8: {
      const uint8_t* s = src + 4 * x0;
      if (table)
        for (long x = 0; x < n; ++x) {
          o[4 * x] = t[s[4 * x]];
          o[4 * x + 1] = t[s[4 * x + 1]];
          o[4 * x + 2] = t[s[4 * x + 2]];
          o[4 * x + 3] = s[4 * x + 3] * (1.0f / 255);
        }
      else
        for (long i = 0; i < 4 * n; ++i) o[i] = s[i] * (1.0f / 255);
      break;
    }
    case PixelFormat::RGBA16: {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src) + 4 * x0;
      if (table)
        for (long x = 0; x < n; ++x) {
          o[4 * x] = t[s[4 * x]];
          o[4 * x + 1] = t[s[4 * x + 1]];
          o[4 * x + 2] = t[s[4 * x + 2]];
          o[4 * x + 3] = s[4 * x + 3] * (1.0f / 65535);
        }
      else
        for (long i = 0; i < 4 * n; ++i) o[i] = s[i] * (1.0f / 65535);
      break;
    }
    case PixelFormat::RGBAh: {
      const uint16_t* s = reinterpret_cast<const uint16_t*>(src) + 4 * x0;
      for (long i = 0; i < 4 * n; ++i) o[i] = halfToFloat(s[i]);
      break;
    }
    case PixelFormat::RGBAf:
      std::memcpy(o, reinterpret_cast<const float*>(src) + 4 * x0, size_t(n) * 16);
      break;
    case PixelFormat::R8:
    case PixelFormat::R16:
    case PixelFormat::Rh:
    case PixelFormat::Rf:
      // Single-channel formats are spread to grey with full alpha.
      for (long i = 0; i < n; ++i) {
        float v = 0;
        const long x = x0 + i;
        switch (bitmap_.format) {
          case PixelFormat::R8: v = table ? t[src[x]] : src[x] * (1.0f / 255); break;
          case PixelFormat::R16: {
            const uint16_t c = reinterpret_cast<const uint16_t*>(src)[x];
            v = table ? t[c] : c * (1.0f / 65535);
            break;
          }
          case PixelFormat::Rh: v = halfToFloat(reinterpret_cast<const uint16_t*>(src)[x]); break;
          // The outer cases leave only Rf for this branch.
          default: v = reinterpret_cast<const float*>(src)[x];
        }
        o[4 * i] = o[4 * i + 1] = o[4 * i + 2] = v;
        o[4 * i + 3] = 1.0f;
      }
      break;
  }
}

void BitmapNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect bounds{0, 0, bitmap_.width, bitmap_.height};
  const IRect in = r.intersection(bounds);
  // The readers below write only the part inside the bitmap, so the rest of r has to be cleared
  // here.
  if (in != r) zeroOutside(r, in, dst, stride);
  if (in.isEmpty()) return;
  // Without a source or a working space the values pass through unconverted.
  const auto conv = bitmap_.colorSpace && state.working ? converters_.get(bitmap_.colorSpace, state.working) : nullptr;
  const bool convert = conv && !conv->isIdentity();
  // The table is skipped when the converter needs lcms, which is given the encoded values.
  const bool table = convert && !decodeTable_.empty() && !conv->needsLcms();
  for (long y = in.y; y < in.y + in.height; ++y) {
    // If r starts at x = -2, the first bitmap pixel goes 8 floats into the row.
    float* o = dst + size_t(y - r.y) * stride + size_t(in.x - r.x) * 4;
    // Regions count rows from the bottom and bitmaps store the top row first: at height 100, y = 0
    // reads row 99.
    readRow(int(bitmap_.height - 1 - y), in.x, in.width, o, table);
    if (convert) {
      // Table rows are linear already; convert would decode them a second time.
      if (table) conv->convertFromLinear(o, in.width);
      else conv->convert(o, in.width);
    }
  }
}

// The extent is infinite, so no pixel of r needs clearing.
void ConstantNode::produce(const RenderState&, const IRect& r, float* dst, size_t stride) const {
  for (long y = 0; y < r.height; ++y) {
    float* o = dst + size_t(y) * stride;
    for (long x = 0; x < r.width; ++x) std::memcpy(o + 4 * x, c_, 16);
  }
}

}  // namespace kv::img
