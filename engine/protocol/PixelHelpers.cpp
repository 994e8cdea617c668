/*
 * Renders images into float buffers, takes statistics from such buffers, and turns a bitmap into
 * neutral grey. Rendering and centrePatchMean share one layout: four floats per pixel, packed
 * rows, so a row takes width * 16 bytes. The percentile functions share one index rule and expect
 * sorted input. The grey conversion uses its own context in linear sRGB and works through the
 * picture in bands to bound its memory use.
 */
#include "engine/protocol/PixelHelpers.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/platform/color/Converter.hpp"
#include "engine/platform/image/Half.hpp"

namespace kv {

const color::ColorSpacePtr& linearProPhotoColorSpace() {
  // Columns are the ROMM primaries in XYZ; white D50, gamma 1. Thread-safe static initialisation.
  static const color::ColorSpacePtr cs = [] {
    auto s = color::ColorSpace::calibratedRGB(
        {0.9642, 1.0, 0.8249}, {1.0, 1.0, 1.0},
        {0.7976749, 0.1351917, 0.0313534, 0.2880402, 0.7118741, 0.0000857, 0.0, 0.0, 0.82521},
        "Linear ProPhoto RGB");
    // If the calibrated space cannot be made, device RGB takes its place for the rest of the
    // process, because the static is set once.
    return s ? s : color::deviceRGB();
  }();
  return cs;
}

// Arguments left at their defaults reach the context as null or empty, so the choice of working
// space, format and caching stays with img::Context.
img::ContextPtr makeCIContext(color::ColorSpacePtr workingColorSpace, std::optional<img::PixelFormat> workingFormat,
                              std::optional<bool> cacheIntermediates) {
  img::ContextOptions o;
  o.workingColorSpace = std::move(workingColorSpace);
  o.workingFormat = workingFormat;
  o.cacheIntermediates = cacheIntermediates;
  return std::make_shared<img::Context>(std::move(o));
}

std::vector<float> renderFloatRGBA(const img::Image& image, const color::ColorSpacePtr& outSpace,
                                   const img::Rect& rect, const img::Context& context) {
  const double tw = std::trunc(rect.width), th = std::trunc(rect.height);
  // Written as negated comparisons so that a NaN side also gives an empty result. A side of 0.9
  // truncates to 0 and ends here too.
  if (!(tw > 0) || !(th > 0)) return {};
  const size_t w = size_t(tw), h = size_t(th);
  // Zero filled, so a pixel the render does not write reads as transparent black.
  std::vector<float> out(w * h * 4, 0.0f);
  context.render(image, {rect.x, rect.y, tw, th}, img::PixelFormat::RGBAf, outSpace, out.data(), w * 16);
  return out;
}

// Averages roughly the middle tenth of each side, ignoring alpha. The buffer may be larger than
// the stated size but not smaller.
std::optional<std::array<double, 3>> centerPatchMean(const std::vector<float>& rgba, int width, int height) {
  if (width <= 0 || height <= 0 || rgba.size() < size_t(width) * size_t(height) * 4) return std::nullopt;
  // The end is exclusive and at least one past the start, so small images still give a sample:
  // width 50 reads columns 22 to 26, width 10 reads column 4, width 1 reads column 0.
  const int c0 = int(0.45 * width), c1 = std::max(int(0.55 * width), c0 + 1);
  const int r0 = int(0.45 * height), r1 = std::max(int(0.55 * height), r0 + 1);
  double sum[3] = {0, 0, 0};
  long count = 0;
  for (int r = r0; r < r1 && r < height; ++r)
    for (int c = c0; c < c1 && c < width; ++c) {
      const float* p = rgba.data() + (size_t(r) * width + c) * 4;
      for (int k = 0; k < 3; ++k) sum[k] += p[k];
      ++count;
    }
  if (count == 0) return std::nullopt;
  std::array<double, 3> m{sum[0] / count, sum[1] / count, sum[2] / count};
  // One channel at or below 0.0001, or NaN, rejects the whole patch, so a returned mean has no
  // zero channel.
  for (double v : m)
    if (!(v > 0.0001)) return std::nullopt;
  return m;
}

namespace {

template <class T>
T percentileOf(const std::vector<T>& v, double q) {
  // Emptiness is tested before the index is computed, since n - 1 would wrap around for n = 0.
  return v.empty() ? T(0) : v[percentileIndex(v.size(), q)];
}

}  // namespace

size_t percentileIndex(size_t n, double q) {
  const double raw = std::trunc(q * double(n - 1));
  // NaN is replaced before the clamp because clamp would pass it through, and converting NaN to
  // size_t is undefined.
  return size_t(std::clamp(std::isnan(raw) ? 0.0 : raw, 0.0, double(n - 1)));
}

// Returns an element of the list without interpolating: for {1, 2, 4, 8} and q = 0.5 the index is
// trunc(1.5) = 1, giving 2. The order of the list is the caller's duty.
float percentile(const std::vector<float>& ascending, double q) { return percentileOf(ascending, q); }
double percentileDouble(const std::vector<double>& ascending, double q) { return percentileOf(ascending, q); }

std::optional<img::Bitmap> monochromeImage(const img::Bitmap& image) {
  if (image.width <= 0 || image.height <= 0 || !image.data) return std::nullopt;
  const color::ColorSpacePtr space = image.colorSpace ? image.colorSpace : color::srgb();
  auto out = img::Bitmap::allocateUninitialized(image.width, image.height, img::PixelFormat::RGBA16, space);
  if (!out) return std::nullopt;
  img::Bitmap src = image;
  // The space is set on a copy, so an untagged image is read as sRGB while the caller's bitmap
  // keeps its missing tag.
  src.colorSpace = space;
  const img::Image in = img::Image::fromBitmap(src);
  img::Context ctx({color::extendedLinearSRGB(), std::nullopt, std::nullopt});
  // These weights belong to the context's working space; changing one without the other would give
  // a wrong luminance.
  const auto wts = color::extendedLinearSRGB()->luminanceWeights();
  const float wr = float(wts[0]), wg = float(wts[1]), wb = float(wts[2]);
  const color::Converter toSpace(color::linearGray(), space);
  const int w = image.width, h = image.height;
  // Bands of rows: linear luminance (transparency flattened onto black), then that luminance as an
  // opaque neutral in the image's own space. No full-size float copy (24 MP: 384 MB saved).
  const int bandRows = std::max(1, std::min(h, int((size_t(16) << 20) / (size_t(w) * 16))));
  std::vector<float> rgba(size_t(w) * size_t(bandRows) * 4);
  for (int r0 = 0; r0 < h; r0 += bandRows) {
    const int rows = std::min(bandRows, h - r0);
    // Image rectangles count y from the bottom while output rows count from the top. With h = 4000
    // the first band of 174 rows therefore starts at y = 3826.
    const img::Rect band{0, double(h - r0 - rows), double(w), double(rows)};
    if (!ctx.render(in, band, img::PixelFormat::RGBAf, nullptr, rgba.data(), size_t(w) * 16)) return std::nullopt;
#pragma omp parallel for schedule(static) if (int64_t(rows) * w > 65536)
    // Rows can run in parallel because each one touches its own slice of the band and its own
    // output row. The converter is shared between the threads.
    for (int k = 0; k < rows; ++k) {
      float* p = rgba.data() + size_t(k) * size_t(w) * 4;
      for (int x = 0; x < w; ++x) {
        float* q = p + 4 * x;
        // A luminance of 0.8 at alpha 0.5 becomes 0.4.
        const float y = (wr * q[0] + wg * q[1] + wb * q[2]) * std::clamp(q[3], 0.0f, 1.0f);
        q[0] = q[1] = q[2] = y;
        q[3] = 1.0f;
      }
      toSpace.convert(p, w);
      uint16_t* o = out->rowAs<uint16_t>(r0 + k);
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) {
          // The clamp keeps out-of-range colours within what uint16_t can hold, and alpha is
          // written as 1 whatever the conversion left there. Adding 0.5 rounds to nearest: 0.5
          // becomes 32768 and 1.0 becomes 65535.
          const float v = std::clamp(c == 3 ? 1.0f : p[4 * x + c], 0.0f, 1.0f);
          o[4 * x + c] = uint16_t(v * 65535.0f + 0.5f);
        }
    }
  }
  return out;
}

}  // namespace kv
