// Turning a bitmap in its own pixels gives the bytes of the turned copy, for every pixel size and
// odd and even sides; turns that change the size, and shared pixels, are left to the copy.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/platform/imageio/BitmapOps.hpp"

namespace kv::imageio {
namespace {

std::vector<uint8_t> bytesOf(const img::Bitmap& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.height; ++y) out.insert(out.end(), b.row(y), b.row(y) + size_t(b.width) * img::bytesPerPixel(b.format));
  return out;
}

img::Bitmap numbered(int w, int h, img::PixelFormat f) {
  auto b = img::Bitmap::allocate(w, h, f, nullptr);
  for (int y = 0; y < h; ++y)
    for (size_t i = 0; i < size_t(w) * img::bytesPerPixel(f); ++i) b->row(y)[i] = uint8_t(y * 31 + i * 7 + 1);
  return *b;
}

TEST(OrientInPlace, MatchesTheTurnedCopy) {
  const img::PixelFormat formats[] = {img::PixelFormat::RGBA8, img::PixelFormat::RGBA16, img::PixelFormat::RGBAf,
                                      img::PixelFormat::R8, img::PixelFormat::Rh};
  const int sizes[][2] = {{1, 1}, {5, 3}, {4, 6}, {7, 1}, {1, 7}, {300, 301}};
  for (img::PixelFormat f : formats)
    for (const auto& s : sizes)
      for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(::testing::Message() << "format " << int(f) << ", " << s[0] << "x" << s[1] << ", orientation " << o);
        const img::Bitmap b = numbered(s[0], s[1], f);
        const auto copy = orientBitmap(b, o);
        ASSERT_TRUE(copy);
        img::Bitmap mine = numbered(s[0], s[1], f);
        const bool inPlace = o >= 2 && o <= 4;
        EXPECT_EQ(orientBitmapInPlace(mine, o), inPlace);
        EXPECT_EQ(bytesOf(mine), inPlace ? bytesOf(*copy) : bytesOf(b));
        // Pixels another bitmap holds too stay as they are.
        img::Bitmap shared = numbered(s[0], s[1], f);
        const img::Bitmap other = shared;
        EXPECT_FALSE(orientBitmapInPlace(shared, o));
        EXPECT_EQ(bytesOf(other), bytesOf(b));
      }
}

}  // namespace
}  // namespace kv::imageio
