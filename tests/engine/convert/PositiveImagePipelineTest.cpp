/*
 * Checks cropping, preview sizing and display encoding of the shared positive pipeline, and the
 * pixel caps and colour spaces used for export. Uniform frames from flat() pass through render,
 * whose output feeds previewImage, so the expected values follow from size and level alone.
 */
#include <gtest/gtest.h>

#include "engine/convert/ExportScaling.hpp"
#include "engine/convert/PositiveImagePipeline.hpp"
#include "engine/platform/image/KernelCompiler.hpp"

using namespace kv;

namespace {
img::Image flat(int w, int h, float v) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, color::extendedLinearDisplayP3());
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      float* p = b->rowAs<float>(row) + 4 * x;
      p[0] = p[1] = p[2] = v;
      p[3] = 1;
    }
  return img::Image::fromBitmap(*b);
}
}  // namespace

TEST(PositiveImagePipeline, RenderCropsAndPreviews) {
  auto& p = PositiveImagePipeline::shared();
  EXPECT_EQ(&p, &PositiveImagePipeline::shared());
  ASSERT_TRUE(p.hasKernel());
  EditSettings e;
  const auto out = p.render(flat(400, 200, 0.5f), e, Rect{0.5, 0, 0.5, 0.5});
  // The crop is in fractions from the top left, while extents count y from the bottom: the top
  // half of 200 rows starts at y = 200 − 100 = 100.
  EXPECT_EQ(out.extent(), (img::Rect{200, 100, 200, 100}));
  const auto full = p.previewImage(out, std::nullopt);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 200);
  EXPECT_EQ(full->colorSpace.get(), color::displayP3().get());
  const auto small = p.previewImage(p.render(flat(400, 200, 0.5f), e, std::nullopt), 100.0);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 100);
  EXPECT_EQ(small->height, 50);
  // 0.5 encodes to 1.055 · 0.5^(1/2.4) − 0.055 ≈ 0.7354, and 0.7354 · 255 ≈ 187.5.
  EXPECT_NEAR(small->rowAs<uint8_t>(25)[4 * 50], 188, 1) << "linear 0.5 encoded for display";
  EXPECT_EQ(p.previewImage(out, 5000.0)->width, 200) << "a larger maximum keeps full size";
  EXPECT_FALSE(p.previewImage(out, 0.0)) << "a maximum of 0 is no size at all";
}

TEST(ExportScaling, CapsAndSpaces) {
  const auto big = flat(6000, 4000, 0.3f).translated(10, 10);
  EXPECT_TRUE(scaleForExport(big, 0).sameObject(big));
  const auto s20 = scaleForExport(big, 1).extent();
  EXPECT_EQ(s20.x, 0);
  EXPECT_LE(s20.width * s20.height, 20000000.0);
  EXPECT_NEAR(s20.width / s20.height, 1.5, 1e-3);
  const auto s8 = scaleForExport(big, 2).extent();
  // 24 million pixels must fit 8 million: the side factor √(8/24) ≈ 0.577 gives 3464.1 × 2309.4,
  // cut to whole pixels so that the cap holds.
  EXPECT_EQ(s8.width, 3464);
  EXPECT_EQ(s8.height, 2309);
  const auto smallImage = flat(100, 100, 0.3f);
  EXPECT_TRUE(scaleForExport(smallImage, 2).sameObject(smallImage));
  EXPECT_EQ(exportColorSpace(0).get(), color::srgb().get());
  EXPECT_EQ(exportColorSpace(1).get(), color::displayP3().get());
  EXPECT_EQ(exportColorSpace(2).get(), color::adobeRGB1998().get());
}
