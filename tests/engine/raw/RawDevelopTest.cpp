#include "engine/platform/raw/RawDevelop.hpp"

#include <gtest/gtest.h>

#include <random>

#include "tests/engine/raw/RawTestSupport.hpp"

namespace kv::raw {
namespace {

// The EXIF orientations spelled out as where the stored pixel (sx, sy) of a w × h crop lands.
void naiveTarget(int o, int sx, int sy, int w, int h, int& ox, int& oy) {
  switch (o) {
    case 2: ox = w - 1 - sx, oy = sy; break;
    case 3: ox = w - 1 - sx, oy = h - 1 - sy; break;
    case 4: ox = sx, oy = h - 1 - sy; break;
    case 5: ox = sy, oy = sx; break;
    case 6: ox = h - 1 - sy, oy = sx; break;
    case 7: ox = h - 1 - sy, oy = w - 1 - sx; break;
    case 8: ox = sy, oy = w - 1 - sx; break;
    default: ox = sx, oy = sy; break;
  }
}

// W × H pixels of four random 16-bit channels.
std::vector<uint16_t> randomPixels(int W, int H, unsigned seed) {
  std::vector<uint16_t> buf(size_t(W) * H * 4);
  std::mt19937 rng(seed);
  for (auto& v : buf) v = uint16_t(rng());
  return buf;
}

DevelopSource cropOf(const std::vector<uint16_t>& buf, int W, int H, int x, int y, int w, int h) {
  DevelopSource src;
  src.pixels = reinterpret_cast<const uint16_t(*)[4]>(buf.data());
  src.width = W, src.height = H;
  src.cropX = x, src.cropY = y, src.cropWidth = w, src.cropHeight = h;
  return src;
}

TEST(RawDevelop, MatchesANaiveCropTurnAndMatrixForEveryOrientation) {
  // Wider than one block of the tuned loop, so block edges are crossed.
  const int W = 301, H = 77;
  const std::vector<uint16_t> buf = randomPixels(W, H, 7);
  const DevelopSource src = cropOf(buf, W, H, 5, 3, 290, 70);
  const RawToWorking m{1e-5f, 2e-6f, -1e-6f, 3e-7f, 0, 1.5e-5f, 0, 0, -2e-6f, 0, 1.2e-5f, 1e-6f};
  for (int o = 1; o <= 8; ++o)
    for (auto format : {img::PixelFormat::RGBAf, img::PixelFormat::RGBAh}) {
      const auto out = developBitmap(src, o, m, format, test::proPhoto());
      ASSERT_TRUE(out) << o;
      ASSERT_EQ(out->width, o >= 5 ? 70 : 290);
      ASSERT_EQ(out->height, o >= 5 ? 290 : 70);
      int bad = 0;
      for (int sy = 0; sy < src.cropHeight; ++sy)
        for (int sx = 0; sx < src.cropWidth; ++sx) {
          const uint16_t* s = &buf[(size_t(src.cropY + sy) * W + src.cropX + sx) * 4];
          int ox, oy;
          naiveTarget(o, sx, sy, src.cropWidth, src.cropHeight, ox, oy);
          const auto p = test::pixelAt(*out, ox, oy);
          for (int i = 0; i < 3; ++i) {
            const double want = m[i * 4] * s[0] + m[i * 4 + 1] * s[1] + m[i * 4 + 2] * s[2] + m[i * 4 + 3] * s[3];
            const double tol = format == img::PixelFormat::RGBAh ? 1e-3 * std::abs(want) + 1e-6 : 1e-6;
            if (std::abs(p[i] - want) > tol) ++bad;
          }
          if (p[3] != 1.0f) ++bad;
        }
      EXPECT_EQ(bad, 0) << "orientation " << o;
    }
}

// The half floats bit for bit as the scalar sum in its written order gives them, on the copying
// road and over the source, for every orientation the latter takes; odd sides, so the two-pixel
// kernel ends on a single pixel, and a matrix whose results span subnormal to overflowing halves.
TEST(RawDevelop, HalfFloatsAgreeBitForBitWithTheScalarSumInPlaceOrCopied) {
  const int W = 97, H = 41;
  const std::vector<uint16_t> stored = randomPixels(W, H, 3);
  const RawToWorking m{3e-9f, 1.1e-5f, -2e-6f, 0.7f, 0, 1.5e-5f, 3e-3f, 0, -2e-6f, 1e-7f, 1.2e-5f, -1.3f};
  const auto want = [&](int sx, int sy, int c) {
    const uint16_t* s = &stored[(size_t(2 + sy) * W + 3 + sx) * 4];
    const float c0 = s[0], c1 = s[1], c2 = s[2], c3 = s[3];
    return img::floatToHalf(m[c * 4] * c0 + m[c * 4 + 1] * c1 + m[c * 4 + 2] * c2 + m[c * 4 + 3] * c3);
  };
  for (int o = 1; o <= 8; ++o)
    for (bool inPlace : {false, true}) {
      if (inPlace && !developsInPlace(o, img::PixelFormat::RGBAh)) continue;
      std::vector<uint16_t> buf = stored;
      const DevelopSource src = cropOf(buf, W, H, 3, 2, 91, 37);
      const auto out = inPlace ? developInPlace(reinterpret_cast<uint16_t(*)[4]>(buf.data()), src, o, m,
                                                test::proPhoto(), nullptr)
                               : developBitmap(src, o, m, img::PixelFormat::RGBAh, test::proPhoto());
      ASSERT_TRUE(out) << o;
      int bad = 0;
      for (int sy = 0; sy < src.cropHeight; ++sy)
        for (int sx = 0; sx < src.cropWidth; ++sx) {
          int ox, oy;
          naiveTarget(o, sx, sy, src.cropWidth, src.cropHeight, ox, oy);
          const uint16_t* p = out->rowAs<uint16_t>(oy) + 4 * ox;
          for (int c = 0; c < 3; ++c) bad += p[c] != want(sx, sy, c);
          bad += p[3] != 0x3c00;
        }
      EXPECT_EQ(bad, 0) << "orientation " << o << (inPlace ? " in place" : " copied");
    }
}

TEST(RawDevelop, RefusesCropsOutsideTheImage) {
  std::vector<uint16_t> buf(40 * 30 * 4, 0);
  DevelopSource src;
  src.pixels = reinterpret_cast<const uint16_t(*)[4]>(buf.data());
  src.width = 40, src.height = 30;
  const RawToWorking m{};
  const int crops[][4] = {{0, 0, 41, 30}, {1, 0, 40, 30}, {0, -1, 10, 10}, {0, 0, 0, 10}, {39, 29, 2, 1}};
  for (const auto& c : crops) {
    src.cropX = c[0], src.cropY = c[1], src.cropWidth = c[2], src.cropHeight = c[3];
    EXPECT_FALSE(developBitmap(src, 1, m, img::PixelFormat::RGBAh, nullptr)) << c[0] << "," << c[1];
  }
}

}  // namespace
}  // namespace kv::raw
