/*
 * Runs embedded lens profiles over small synthetic pictures and compares the rendered pixels with
 * the same maths evaluated on the CPU. Kernels compiles the warp, vignette and merge kernels,
 * applyEmbeddedLensProfile combines them, and render reads the result back for comparison. The
 * ramp picture encodes position as colour, so a pixel's value tells where it was sampled from.
 * Other tests cover which missing kernels stop a correction, images without a usable frame, and
 * the argument checks of the kernels themselves.
 */
#include "engine/decode/lens/LensCorrection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/decode/lens/LensGeometry.hpp"
#include "engine/pipeline/lens/LensKernels.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {
namespace {

// The short side is 64, so lens radii are measured in units of 32 pixels and a corner lies at a
// radius of about 1.80.
constexpr int kW = 96, kH = 64;

// A linear ramp, so bilinear sampling returns exactly the value at the sampled point:
// red = x / W, green = y / H (y up), blue constant.
img::Image ramp() {
  auto b = img::Bitmap::allocate(kW, kH, img::PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < kH; ++row) {
    float* p = b->rowAs<float>(row);
    // Bitmap rows run from the top while image y runs up: row 0 gets y = 63.5 and row 63 gets 0.5.
    const float y = float(kH - row) - 0.5f;
    for (int x = 0; x < kW; ++x) {
      p[4 * x] = (float(x) + 0.5f) / kW;
      p[4 * x + 1] = y / kH;
      p[4 * x + 2] = 0.5f;
      p[4 * x + 3] = 1;
    }
  }
  return img::Image::fromBitmap(*b);
}

img::Image flat(float v) {
  auto b = img::Bitmap::allocate(kW, kH, img::PixelFormat::RGBAf, nullptr);
  for (int row = 0; row < kH; ++row)
    for (int i = 0; i < 4 * kW; ++i) b->rowAs<float>(row)[i] = i % 4 == 3 ? 1 : v;
  return img::Image::fromBitmap(*b);
}

// Rows bottom first, so pixel(x, y) is at image coordinates (x, y).
struct Rendered {
  std::vector<float> px;
  const float* at(int x, int y) const { return &px[(size_t(kH - 1 - y) * kW + x) * 4]; }
};

// Renders a fixed 96 by 64 rectangle at the origin, whatever the extent of the image is. The last
// argument is the row length in bytes: four floats of 4 bytes for each pixel.
Rendered render(const img::Image& im) {
  Rendered r{std::vector<float>(size_t(kW) * kH * 4)};
  img::Context ctx;
  EXPECT_TRUE(ctx.render(im, {0, 0, kW, kH}, img::PixelFormat::RGBAf, nullptr, r.px.data(), kW * 16));
  return r;
}

// Compiles on construction. A failed compile leaves an empty optional, and the correction takes
// the optionals as they are, so absence can be tested without a separate path.
struct Kernels {
  std::optional<img::WarpKernel> warp = compileLensWarpKernel();
  std::optional<img::ColorKernel> vignette = compileCorrectVignetteKernel();
  std::optional<img::ColorKernel> merge = compileMergeLensChannelsKernel();
};

EmbeddedLensProfile strongProfile() {
  // Vignetting would change the brightness of the ramp, and a position could no longer be read
  // from the colour, so the base profile is one without rows.
  EmbeddedLensProfile p = EmbeddedLensProfile::builtIn()[9];  // no vignetting rows
  p.distortion = LensDistortionPTLens{0.03f, -0.05f, 0.04f};
  // The factors 1.01 and 0.99 pull two channels in opposite directions, so a mix-up of channels
  // shows in the result.
  p.tca = {0.001f, -0.002f, 1.01f, 0.0005f, 0, 0.99f};
  return p;
}

// Renders the correction of the ramp and checks every pixel against the warp maths: nothing
// transparent (corners included), red read back through its ramp follows the red warp, green the
// green one.
void expectWarpedRamp(const EmbeddedLensProfile& p) {
  Kernels k;
  ASSERT_TRUE(k.warp && k.vignette && k.merge);
  const img::Image in = ramp();
  const auto out = applyEmbeddedLensProfile(in, p, 8.0, std::nullopt, k.warp, k.vignette, k.merge);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->extent(), in.extent());

  const Rendered r = render(*out);
  const auto f = *lensFrame(in.extent());
  const auto d = lensDistortionUniforms(p.distortion);
  const auto channels = lensChannelTCAs(p.tca);
  const float scale = lensOutputScale(d, channels, f.rCorner);
  // Both callers use profiles that magnify towards the corners. With the poly3 value 0.06, the
  // ratio at radius 1.80 is 1 - 0.06 + 0.06 * 3.25 = 1.135, so a scale of 1 would leave samples
  // outside the frame.
  EXPECT_GT(scale, 1.0f);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const float* v = r.at(x, y);
      ASSERT_NEAR(v[3], 1.0f, 1e-6f) << x << "," << y;
      float sx, sy;
      lensWarpPoint({d, channels[0], f.cx, f.cy, f.halfShort, scale}, x + 0.5f, y + 0.5f, sx, sy);
      // Samples beyond the outermost pixel centres read the edge pixel. A source x of 0.2
      // therefore shows up as 0.5 / 96, and the expected value has to be clamped in the same way.
      const float wantRed = std::clamp(sx, 0.5f, kW - 0.5f) / kW;
      lensWarpPoint({d, channels[1], f.cx, f.cy, f.halfShort, scale}, x + 0.5f, y + 0.5f, sx, sy);
      const float wantGreen = std::clamp(sy, 0.5f, kH - 0.5f) / kH;
      ASSERT_NEAR(v[0], wantRed, 2e-4f) << x << "," << y;
      ASSERT_NEAR(v[1], wantGreen, 2e-4f) << x << "," << y;
      // Blue is constant in the ramp, so it must stay 0.5 wherever its warp samples. Its position
      // is not tested by this check.
      ASSERT_NEAR(v[2], 0.5f, 1e-6f);
    }
  // Distortion does move things: a corner's red is not the input's corner red.
  EXPECT_GT(std::fabs(r.at(0, 0)[0] - 0.5f / kW), 1e-3f);
}

TEST(EmbeddedLensCorrection, KeepsTheExtentFillsTheCornersAndMovesEachChannel) {
  expectWarpedRamp(strongProfile());
}

TEST(EmbeddedLensCorrection, ChannelsWithoutFringesWarpAlike) {
  EmbeddedLensProfile p = EmbeddedLensProfile::builtIn()[12];  // TCA 0, 0, 1 on both sides
  p.distortion = LensDistortionPoly3{0.06f};
  // Any vignetting gain would alter the ramp's colours and break the read-back of positions.
  p.vignetting.clear();
  expectWarpedRamp(p);
}

TEST(EmbeddedLensCorrection, VignettingBrightensTowardsTheCorners) {
  Kernels k;
  EmbeddedLensProfile p = EmbeddedLensProfile::builtIn()[0];  // f/2.8 row
  // Zero distortion and neutral channel terms bring the scale to 1, so pixels stay where they are
  // and can be compared in place with the vignette maths alone.
  p.distortion = LensDistortionPoly3{0};
  p.tca = {0, 0, 1, 0, 0, 1};
  const auto out = applyEmbeddedLensProfile(flat(0.5f), p, 2.8, 2.0, k.warp, k.vignette, k.merge);
  ASSERT_TRUE(out.has_value());
  const Rendered r = render(*out);
  const auto f = *lensFrame({0, 0, kW, kH});
  // The coefficients are written out instead of looked up, so a wrong choice of row for f/2.8
  // would show here as well.
  const VignetteUniforms u{-0.5083f, -0.24f, 0.2443f, f.cx, f.cy, f.halfDiagonal};
  for (int y = 0; y < kH; y += 7)
    for (int x = 0; x < kW; x += 5) {
      const float in[4] = {0.5f, 0.5f, 0.5f, 1};
      float want[4];
      correctVignettePixel(u, x + 0.5f, y + 0.5f, in, want);
      EXPECT_NEAR(r.at(x, y)[0], want[0], 1e-5f);
      EXPECT_NEAR(r.at(x, y)[3], 1.0f, 1e-6f);
    }
  EXPECT_GT(r.at(0, 0)[1], r.at(kW / 2, kH / 2)[1] + 0.1f);
}

struct KernelCase {
  const char* name;
  bool warp, vignette, merge;
  // Counts from 1, as profile rows do, and is turned into an index where the case runs.
  int profileRow;  // 1 has vignetting rows, 10 has none
  std::optional<double> focus;
  bool wantImage;
};

// A missing warp or merge kernel gives no image. The vignette kernel is missed only when it would
// be used: the profile has rows and the focus is not close. Row 1 at 0.3 m corrects without it,
// but at 1 m, at infinity or with no known focus it can't. The result is then no image, not a
// partly corrected one.
const KernelCase kKernelCases[] = {
    {"all kernels", true, true, true, 1, std::nullopt, true},
    {"no warp kernel", false, true, true, 1, std::nullopt, false},
    {"no merge kernel", true, true, false, 10, std::nullopt, false},
    {"no vignette kernel, vignetting needed", true, false, true, 1, std::nullopt, false},
    {"no vignette kernel, focus at 1 m still corrects", true, false, true, 1, 1.0, false},
    {"no vignette kernel, close focus skips vignetting", true, false, true, 1, 0.3, true},
    {"no vignette kernel, profile without rows", true, false, true, 10, std::nullopt, true},
    {"no vignette kernel, focus distance not finite", true, false, true, 1, INFINITY, false},
};

TEST(EmbeddedLensCorrection, MissingKernels) {
  Kernels k;
  const std::optional<img::WarpKernel> noWarp;
  const std::optional<img::ColorKernel> noColor;
  for (const auto& c : kKernelCases) {
    const auto& p = EmbeddedLensProfile::builtIn()[size_t(c.profileRow - 1)];
    const auto out = applyEmbeddedLensProfile(ramp(), p, std::nullopt, c.focus, c.warp ? k.warp : noWarp,
                                              c.vignette ? k.vignette : noColor, c.merge ? k.merge : noColor);
    EXPECT_EQ(out.has_value(), c.wantImage) << c.name;
  }
}

// A clamped image extends without end and an empty one has no area, so neither has a centre or a
// corner radius to measure from.
TEST(EmbeddedLensCorrection, AClampedImageHasNoFrameToCorrect) {
  Kernels k;
  EXPECT_FALSE(applyEmbeddedLensProfile(ramp().clampedToExtent(), EmbeddedLensProfile::builtIn()[0], 8.0,
                                        std::nullopt, k.warp, k.vignette, k.merge)
                   .has_value());
  EXPECT_FALSE(applyEmbeddedLensProfile(img::Image(), EmbeddedLensProfile::builtIn()[0], 8.0, std::nullopt, k.warp,
                                        k.vignette, k.merge)
                   .has_value());
}

TEST(LensKernels, CompileUnderTheirNamesAndRefuseWrongArguments) {
  Kernels k;
  EXPECT_EQ(k.warp->name(), "lensWarp");
  EXPECT_EQ(k.vignette->name(), "correctVignette");
  EXPECT_EQ(k.merge->name(), "mergeLensChannels");
  const img::Image in = ramp();
  // Each call leaves arguments out: the warp gets two numbers, the vignette one number beside its
  // image, and the merge two images instead of three. The refusal is an empty result.
  EXPECT_FALSE(k.warp->apply(in.extent(), {}, in, {1.0f, 2.0f}).has_value());
  EXPECT_FALSE(k.vignette->apply(in.extent(), {in, 1.0f}).has_value());
  EXPECT_FALSE(k.merge->apply(in.extent(), {in, in}).has_value());

  img::failKernelCompilationForTesting("lensWarp", true);
  EXPECT_FALSE(compileLensWarpKernel().has_value());
  // The switch outlives the call, so leaving it on would make later compiles of the warp kernel
  // fail too.
  img::failKernelCompilationForTesting("lensWarp", false);
  EXPECT_TRUE(compileLensWarpKernel().has_value());
}

TEST(LensKernels, MergeTakesOneChannelFromEachImage) {
  Kernels k;
  // The three levels differ, so a swapped input would show. Red comes from the first image, green
  // from the second and blue from the third.
  const auto out = k.merge->apply({0, 0, kW, kH}, {flat(0.1f), flat(0.2f), flat(0.3f)});
  ASSERT_TRUE(out.has_value());
  const Rendered r = render(*out);
  EXPECT_FLOAT_EQ(r.at(3, 4)[0], 0.1f);
  EXPECT_FLOAT_EQ(r.at(3, 4)[1], 0.2f);
  EXPECT_FLOAT_EQ(r.at(3, 4)[2], 0.3f);
  EXPECT_FLOAT_EQ(r.at(3, 4)[3], 1.0f);
}

}  // namespace
}  // namespace kv
