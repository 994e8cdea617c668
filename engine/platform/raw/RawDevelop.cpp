#include "engine/platform/raw/RawDevelop.hpp"

#include <algorithm>
#include <new>

#include "engine/platform/image/Half.hpp"

namespace kv::raw {
namespace {

// Source position of output pixel (ox, oy) as sx = x0 + xx·ox + xy·oy, sy = y0 + yx·ox + yy·oy,
// for a crop of cw × ch turned upright by an EXIF code.
struct OrientationMap {
  int64_t x0, xx, xy, y0, yx, yy;
};

OrientationMap orientationMap(int o, int64_t cw, int64_t ch) {
  switch (o) {
    case 2: return {cw - 1, -1, 0, 0, 0, 1};        // mirrored left to right
    case 3: return {cw - 1, -1, 0, ch - 1, 0, -1};  // half turn
    case 4: return {0, 1, 0, ch - 1, 0, -1};        // mirrored top to bottom
    case 5: return {0, 0, 1, 0, 1, 0};              // transposed
    case 6: return {0, 0, 1, ch - 1, -1, 0};        // quarter turn clockwise
    case 7: return {cw - 1, 0, -1, ch - 1, -1, 0};  // transverse
    case 8: return {cw - 1, 0, -1, 0, 1, 0};        // quarter turn counter-clockwise
    default: return {0, 1, 0, 0, 0, 1};
  }
}

template <bool kHalf>
void developRows(const DevelopSource& src, const OrientationMap& om, const RawToWorking& mat,
                 img::Bitmap& out) {
  const int64_t W = src.width;
  const int64_t stepX = om.xx + om.yx * W;  // source pixels per output column
  const int64_t stepY = om.xy + om.yy * W;  // source pixels per output row
  const int64_t base = (src.cropY + om.y0) * W + src.cropX + om.x0;
  const uint16_t(*const pixels)[4] = src.pixels;
  const int ow = out.width, oh = out.height;
  const RawToWorking m = mat;
  // Blocks of 32 × 256 keep turned reads (a source column per output row) within the cache;
  // 24 MP into half floats takes 0.13 s upright and 0.17 s turned on 15 threads, mostly the
  // first touch of the output's pages.
  constexpr int kBandRows = 32, kBlockCols = 256;
  const int bands = (oh + kBandRows - 1) / kBandRows;
#pragma omp parallel for schedule(static)
  for (int band = 0; band < bands; ++band) {
    const int yEnd = std::min(oh, (band + 1) * kBandRows);
    for (int x0 = 0; x0 < ow; x0 += kBlockCols) {
      const int xEnd = std::min(ow, x0 + kBlockCols);
      for (int y = band * kBandRows; y < yEnd; ++y) {
        const int64_t rowBase = base + stepY * y;
        auto* d = reinterpret_cast<std::conditional_t<kHalf, uint16_t, float>*>(out.row(y));
        for (int x = x0; x < xEnd; ++x) {
          const uint16_t* s = pixels[rowBase + stepX * x];
          const float c0 = s[0], c1 = s[1], c2 = s[2], c3 = s[3];
          const float r = m[0] * c0 + m[1] * c1 + m[2] * c2 + m[3] * c3;
          const float g = m[4] * c0 + m[5] * c1 + m[6] * c2 + m[7] * c3;
          const float b = m[8] * c0 + m[9] * c1 + m[10] * c2 + m[11] * c3;
          if constexpr (kHalf) {
            d[4 * x + 0] = img::floatToHalf(r);
            d[4 * x + 1] = img::floatToHalf(g);
            d[4 * x + 2] = img::floatToHalf(b);
            d[4 * x + 3] = 0x3c00;  // 1.0
          } else {
            d[4 * x + 0] = r;
            d[4 * x + 1] = g;
            d[4 * x + 2] = b;
            d[4 * x + 3] = 1.0f;
          }
        }
      }
    }
  }
}

// Like Bitmap::allocate but not zero-filled: every byte is written by developRows, and its threads

}  // namespace

bool orientationSwapsSides(int o) { return o >= 5 && o <= 8; }

std::optional<img::Bitmap> developBitmap(const DevelopSource& src, int o, const RawToWorking& m,
                                         img::PixelFormat format, const color::ColorSpacePtr& space) {
  if (!src.pixels || src.width <= 0 || src.height <= 0 || src.cropWidth <= 0 || src.cropHeight <= 0 ||
      src.cropX < 0 || src.cropY < 0 || int64_t(src.cropX) + src.cropWidth > src.width ||
      int64_t(src.cropY) + src.cropHeight > src.height)
    return std::nullopt;
  if (format != img::PixelFormat::RGBAh && format != img::PixelFormat::RGBAf) return std::nullopt;
  if (o < 1 || o > 8) o = 1;
  const bool swap = orientationSwapsSides(o);
  auto out = img::Bitmap::allocateUninitialized(swap ? src.cropHeight : src.cropWidth,
                                   swap ? src.cropWidth : src.cropHeight, format, space);
  if (!out) return std::nullopt;
  const OrientationMap om = orientationMap(o, src.cropWidth, src.cropHeight);
  if (format == img::PixelFormat::RGBAh)
    developRows<true>(src, om, m, *out);
  else
    developRows<false>(src, om, m, *out);
  return out;
}

}  // namespace kv::raw
