/*
 * Checks how a stored orientation code becomes a turn, and how decode modes and lens correction
 * sources map to text and back. The turn is tested by comparing two routes, one that turns the
 * pixels of a bitmap and one that lays an affine transform over an image, after rendering both
 * through the same context. The remaining tests are tables and round trips, with no files and no
 * state shared between them.
 */
#include <gtest/gtest.h>

#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/decode/sources/SourceDecodingMetadata.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

// The lazy turn of an image and the reader's turn of a bitmap agree pixel for pixel.
TEST(SourceDecodingOrientation, TransformMatchesTheBitmapTurnForEveryCode) {
  // The sides differ so that a quarter turn shows in the extent: codes 5 to 8 must give 3 x 5
  // instead of 5 x 3.
  const int w = 5, h = 3;
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, nullptr);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = b->rowAs<float>(y) + 4 * x;
      // No two pixels are alike, so a mirrored or shifted result cannot pass: x = 4, y = 2 holds
      // 4, 2 and 24.
      p[0] = float(x), p[1] = float(y), p[2] = float(10 * y + x), p[3] = 1;
    }
  const auto context = makeCIContext(linearProPhotoColorSpace());
  for (int o = 1; o <= 8; ++o) {
    const auto turned = imageio::orientBitmap(*b, o);
    ASSERT_TRUE(turned);
    const img::Image lazy = img::Image::fromBitmap(*b).transformed(orientationTransform(o, w, h));
    const img::Rect e = lazy.extent();
    // The origin must be 0, 0 as well. A rotation without its translation would have the right
    // size but lie at negative coordinates.
    ASSERT_EQ(e, (img::Rect{0, 0, double(turned->width), double(turned->height)})) << o;
    const auto want = renderFloatRGBA(img::Image::fromBitmap(*turned), nullptr, e, *context);
    const auto got = renderFloatRGBA(lazy, nullptr, e, *context);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << "orientation " << o << " at " << i;
  }
  // Codes outside 2..8 leave the image as it is.
  for (int o : {0, 1, 9, -6}) {
    const img::Affine t = orientationTransform(o, w, h);
    EXPECT_TRUE(t.a == 1 && t.b == 0 && t.c == 0 && t.d == 1 && t.tx == 0 && t.ty == 0) << o;
  }
}

TEST(SourceDecodingOrientation, UprightTurnTakesOnlyRealTurns) {
  // Code 1 is upright already, so it gives nothing, as do codes out of range. The value 1 << 40
  // would become 0 if it were narrowed to a 32-bit int before the range check.
  const struct {
    std::optional<int64_t> stored;
    std::optional<int> want;
  } cases[] = {{std::nullopt, std::nullopt}, {0, std::nullopt}, {1, std::nullopt}, {6, 6},
               {8, 8},           {9, std::nullopt}, {int64_t(1) << 40, std::nullopt}, {-3, std::nullopt}};
  for (const auto& c : cases) {
    imageio::ImageProperties p;
    p.orientation = c.stored;
    EXPECT_EQ(uprightTurn(p), c.want);
  }
}

TEST(SourceDecodingLabels, DecodeModesAndCorrectionSourcesRoundTrip) {
  const struct {
    DecodeMode mode;
    const char* label;
    const char* name;
  } modes[] = {{DecodeMode::appleRAW, "Apple RAW（完整 RAW）", "appleRAW"},
               {DecodeMode::standardImage, "标准图像", "standardImage"},
               {DecodeMode::embeddedPreview, "RAW 内嵌预览（兼容模式）", "embeddedPreview"}};
  for (const auto& m : modes) {
    EXPECT_STREQ(decodeModeLabel(m.mode), m.label);
    EXPECT_STREQ(decodeModeName(m.mode), m.name);
    EXPECT_EQ(decodeModeFromLabel(m.label), m.mode);
    EXPECT_EQ(decodeModeFromName(m.name), m.mode);
  }
  // This is a mode's name, not its label, so the two lookups must not accept each other's strings.
  EXPECT_FALSE(decodeModeFromLabel("appleRAW"));
  EXPECT_FALSE(decodeModeFromLabel(""));
  for (auto s : {LensCorrectionSource::none, LensCorrectionSource::appleRAW, LensCorrectionSource::embeddedLensfun,
                 LensCorrectionSource::sonyRAWMetadata})
    EXPECT_EQ(lensCorrectionSourceFromName(lensCorrectionSourceName(s)), s);
  // The round trip above would still pass if both functions changed together, so one spelling is
  // fixed here.
  EXPECT_STREQ(lensCorrectionSourceName(LensCorrectionSource::sonyRAWMetadata), "sonyRAWMetadata");
  EXPECT_FALSE(lensCorrectionSourceFromName("lensfun"));
}

}  // namespace
}  // namespace kv
