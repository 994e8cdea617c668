// The compiled kernel on the image layer: argument checking, the destination coordinates the
// photo-region test sees, and the "compilation failed" path.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/pipeline/negative/NegativeKernel.hpp"
#include "engine/pipeline/negative/NegativeKernelArguments.hpp"
#include "engine/pipeline/negative/NegativeKernelReference.hpp"
#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

// Width and height differ, so a swapped axis or a wrong row stride would show as mismatched
// pixels.
constexpr int kW = 9, kH = 6;

img::Image scan() {
  auto bm = img::Bitmap::allocate(kW, kH, img::PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < kH; ++row)
    for (int x = 0; x < kW; ++x) {
      float* p = bm->rowAs<float>(row) + 4 * x;
      // Bright perforation columns at the sides, a density ramp elsewhere.
      const bool hole = x == 0 || x == kW - 1;
      // The side columns read well above the film base used below: 0.95 / 0.6 = 1.58, and 0.7 /
      // 0.42 = 1.67, against a hole threshold of 1.29. The ramp stays below the base; its
      // brightest red is 0.5 / 1.3 = 0.38 at x = 1.
      p[0] = hole ? 0.95f : 0.5f / (1.0f + 0.3f * x);
      p[1] = hole ? 0.7f : 0.35f / (1.0f + 0.2f * row);
      p[2] = hole ? 0.45f : 0.2f / (1.0f + 0.1f * (x + row));
      p[3] = 1.0f;
    }
  return img::Image::fromBitmap(*bm);
}

NegativeKernelArguments arguments() {
  NegativeKernelArguments a;
  a.baseR = 0.6f, a.baseG = 0.42f, a.baseB = 0.27f;
  a.filmGamma = 0.82f;
  a.exposure = 0.15f;
  a.whitenHoles = 1;
  a.holeBaseR = 0.6f, a.holeBaseG = 0.42f, a.holeBaseB = 0.27f;
  a.holeThreshold = 1.29f;
  a.imageWidth = kW, a.imageHeight = kH;
  return a;
}

TEST(NegativeKernelImage, RendersAsTheReferenceAtEveryPixelCentre) {
  const auto kernel = compileNegativeKernel();
  ASSERT_TRUE(kernel);
  EXPECT_EQ(kernel->name(), "negativeToPositive");
  const img::Image input = scan();
  const NegativeKernelArguments a = arguments();
  const auto out = kernel->apply(input.extent(), negativeKernelArgList(input, a));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->extent(), input.extent());

  const auto context = makeCIContext(linearProPhotoColorSpace());
  const std::vector<float> got = renderFloatRGBA(*out, nullptr, out->extent(), *context);
  // The input goes through the same context and the same renderer, so the reference starts from
  // the pixel values as rendered, not from the formulas in scan().
  const std::vector<float> src = renderFloatRGBA(input, nullptr, input.extent(), *context);
  ASSERT_EQ(got.size(), size_t(4 * kW * kH));
  int whitened = 0;
  for (int row = 0; row < kH; ++row)
    for (int x = 0; x < kW; ++x) {
      const size_t i = 4 * (size_t(row) * kW + x);
      float want[4];
      // Destination y grows upwards while buffer rows run downwards: row 0 has its centre at y =
      // 5.5, row 5 at y = 0.5. Without the flip, a pixel would be tested against the photo region
      // at its mirrored height.
      negativeToPositiveReference(a, &src[i], x + 0.5, (kH - 1 - row) + 0.5, want);
      for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[i + c], want[c], 3e-5) << x << "," << row << "," << c;
      whitened += got[i] == 1.0f && got[i + 1] == 1.0f && got[i + 2] == 1.0f;
    }
  EXPECT_EQ(whitened, 2 * kH);  // both perforation columns lie outside the central photo region
}

TEST(NegativeKernelImage, ArgumentsThatDoNotFitGiveNoImage) {
  const auto kernel = compileNegativeKernel();
  ASSERT_TRUE(kernel);
  const img::Image input = scan();
  img::KernelArgs args = negativeKernelArgList(input, arguments());
  // With the full list known to have the right length, each refusal below comes from the single
  // change made to its copy.
  ASSERT_EQ(args.size(), kNegativeKernelArgumentCount);

  img::KernelArgs shorter(args.begin(), args.end() - 1);
  EXPECT_FALSE(kernel->apply(input.extent(), shorter));
  img::KernelArgs wrongType = args;
  wrongType[21] = 1.0f;  // sceneWhiteBalance must be a vector of four
  EXPECT_FALSE(kernel->apply(input.extent(), wrongType));
  img::KernelArgs noImage = args;
  // Entry 0 is the input image; a number in its place must be refused too.
  noImage[0] = 0.5f;
  EXPECT_FALSE(kernel->apply(input.extent(), noImage));
}

TEST(NegativeKernelImage, ArgumentListRoundTrips) {
  NegativeKernelArguments a = arguments();
  a.sceneShadow = {0.1f, -0.2f, 0.3f, 0.75f};
  // The scan is 6 pixels high, so reading back 4000 shows that the height travels as an argument
  // and is not taken from the image.
  a.imageHeight = 4000;
  const auto back = readNegativeKernelArguments(negativeKernelArgList(scan(), a));
  ASSERT_TRUE(back);
  EXPECT_EQ(std::memcmp(&*back, &a, sizeof a), 0);
}

TEST(NegativeKernelImage, FailedCompilationLeavesNoKernel) {
  img::failKernelCompilationForTesting(kNegativeKernelName, true);
  EXPECT_FALSE(compileNegativeKernel());
  // The switch is global and keyed by kernel name, so it has to be cleared before other code
  // compiles this kernel. The check above is an EXPECT, which lets the test reach this line even
  // when it fails. The last check also shows that the failed attempt is not remembered.
  img::failKernelCompilationForTesting(kNegativeKernelName, false);
  EXPECT_TRUE(compileNegativeKernel());
}

}  // namespace
}  // namespace kv
