// The shared-out reduction gives the bytes of the plain one-row-at-a-time area average, whatever
// the format, the ratio and the thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/Codec.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;

// The index counts samples, not pixels: channel c of column x is x * channels + c. Integer formats
// keep their own range, 0 to 255 or 0 to 65535, instead of being scaled to 1.
float sampleOf(const img::Bitmap& b, int y, size_t i) {
  const uint8_t* r = b.row(y);
  switch (b.format) {
    case PixelFormat::RGBA8: case PixelFormat::R8: return r[i];
    case PixelFormat::RGBA16: case PixelFormat::R16: return reinterpret_cast<const uint16_t*>(r)[i];
    case PixelFormat::RGBAh: case PixelFormat::Rh: return detail::halfToFloat(reinterpret_cast<const uint16_t*>(r)[i]);
    default: return reinterpret_cast<const float*>(r)[i];
  }
}

// Integer formats round by adding a half and truncating, so 127.5 is stored as 128, and clamping
// keeps 255.4 at 255. Half and float samples are stored without a clamp.
void storeSample(img::Bitmap& b, int y, size_t i, float v) {
  uint8_t* r = b.row(y);
  switch (b.format) {
    case PixelFormat::RGBA8: case PixelFormat::R8: r[i] = uint8_t(std::clamp(v + 0.5f, 0.f, 255.f)); break;
    case PixelFormat::RGBA16: case PixelFormat::R16:
      reinterpret_cast<uint16_t*>(r)[i] = uint16_t(std::clamp(v + 0.5f, 0.f, 65535.f));
      break;
    case PixelFormat::RGBAh: case PixelFormat::Rh: reinterpret_cast<uint16_t*>(r)[i] = detail::floatToHalf(v); break;
    default: reinterpret_cast<float*>(r)[i] = v;
  }
}

// Box weights of one axis, normalised per output index.
std::vector<std::vector<std::pair<int, float>>> taps(int src, int dst) {
  std::vector<std::vector<std::pair<int, float>>> t{size_t(dst)};
  const double s = double(src) / dst;
  for (int o = 0; o < dst; ++o) {
    // Output o covers source positions a to b. From 5 to 2 the step is 2.5: output 0 takes pixels
    // 0, 1 and half of 2, giving weights 0.4, 0.4 and 0.2, and output 1 starts with the other half
    // of 2.
    const double a = o * s, b = std::min(double(src), (o + 1) * s);
    // The clamps keep the range inside the source and at least one pixel long, even if rounding
    // moves an edge.
    const int i0 = std::min(src - 1, int(std::floor(a))), i1 = std::max(i0 + 1, std::min(src, int(std::ceil(b))));
    double total = 0;
    std::vector<float> w;  // each weight rounded to float before it is normalised
    for (int i = i0; i < i1; ++i) {
      const double wi = std::max(0.0, std::min(b, double(i + 1)) - std::max(a, double(i)));
      w.push_back(float(wi));
      // The total adds the unrounded doubles, not the floats just stored; a different order of
      // rounding could change the last bit of a weight.
      total += wi;
    }
    // Equal weights stand in when the total is zero, which avoids a division by zero.
    for (int i = i0; i < i1; ++i)
      t[size_t(o)].push_back({i, total > 0 ? float(w[size_t(i - i0)] / total) : 1.0f / float(i1 - i0)});
  }
  return t;
}

// One output sample at a time: its rows in order, within each its columns in order.
img::Bitmap reference(const img::Bitmap& b, int width, int height) {
  auto out = img::Bitmap::allocate(width, height, b.format, b.colorSpace);
  const int ch = img::channelCount(b.format);
  const auto tx = taps(b.width, width), ty = taps(b.height, height);
  for (int oy = 0; oy < height; ++oy)
    for (int ox = 0; ox < width; ++ox)
      for (int c = 0; c < ch; ++c) {
        float a = 0;
        // Float addition depends on its order, so both the nesting of these loops and the product
        // of the two weights before the sample matter for a byte-exact comparison.
        for (const auto& [sy, wy] : ty[size_t(oy)])
          for (const auto& [sx, wx] : tx[size_t(ox)]) a += wy * wx * sampleOf(b, sy, size_t(sx) * ch + c);
        storeSample(*out, oy, size_t(ox) * ch + c, a);
      }
  return *out;
}

img::Bitmap noise(int w, int h, PixelFormat f) {
  auto b = img::Bitmap::allocate(w, h, f, color::srgb());
  // Seeding from the size makes the same picture on each run.
  std::mt19937 rng{uint32_t(w * 31 + h)};
  const int ch = img::channelCount(f);
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < w * ch; ++i) {
      const float v = float(rng() % 10000) / 9999.f;
      const float scaled = f == PixelFormat::RGBA8 || f == PixelFormat::R8      ? v * 255
                           : f == PixelFormat::RGBA16 || f == PixelFormat::R16 ? v * 65535
                                                                                : v;
      storeSample(*b, y, size_t(i), scaled);
    }
  return *b;
}

TEST(Downscale, GivesThePlainAreaAverageOnEveryThreadCount) {
  struct Case { int w, h, ow, oh; PixelFormat format; };
  const Case cases[] = {
      {1203, 801, 733, 488, PixelFormat::RGBA8},   // about the ratio of a scan to its interactive size
      {997, 641, 240, 154, PixelFormat::RGBA16},   // a thumbnail's
      {640, 480, 639, 479, PixelFormat::RGBAh},    // barely smaller
      {517, 1031, 7, 13, PixelFormat::RGBAf},      // many rows per output row
      {800, 600, 333, 250, PixelFormat::R8},
      {401, 399, 200, 398, PixelFormat::R16},      // one axis kept
  };
  const int before = omp_get_max_threads();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.ow << "x" << c.oh);
    const img::Bitmap src = noise(c.w, c.h, c.format);
    // The expected picture is computed once per case and shared by the three thread counts.
    const img::Bitmap want = reference(src, c.ow, c.oh);
    for (int threads : {1, 3, before}) {
      omp_set_num_threads(threads);
      const auto got = downscaleBitmap(src, c.ow, c.oh);
      ASSERT_TRUE(got);
      ASSERT_EQ(got->width, c.ow);
      ASSERT_EQ(got->height, c.oh);
      // Only the visible pixels are compared, so padding at the end of a row cannot cause a
      // mismatch.
      const size_t bytes = size_t(c.ow) * img::bytesPerPixel(c.format);
      for (int y = 0; y < c.oh; ++y)
        ASSERT_EQ(std::memcmp(got->row(y), want.row(y), bytes), 0) << "row " << y << " on " << threads << " threads";
    }
  }
  // The thread count outlives the test, so the earlier value is put back for those that follow.
  omp_set_num_threads(before);
}

}  // namespace
}  // namespace kv::imageio
