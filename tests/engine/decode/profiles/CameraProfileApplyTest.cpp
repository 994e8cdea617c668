/*
 * Checks that a camera profile transform run on the image layer gives the same pixels as a plain
 * loop over the kernels' pixel functions, and checks those functions against values worked out by
 * hand. The helpers build a fixed test picture, turn it into an image, render it back to floats
 * and compare with a tolerance. The loop in reference applies the stages in order: matrix, hue and
 * saturation table, look table, tone curve. Two tests need profiles installed on the machine and
 * are skipped without them; the last ones check the errors, one in fresh processes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "engine/decode/profiles/CameraProfileErrors.hpp"
#include "engine/decode/profiles/CameraProfileKernels.hpp"
#include "engine/decode/profiles/CameraProfileTransform.hpp"
#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Table = CameraProfileTransform::HSVTable;
using Curve = CameraProfileTransform::ToneCurve;

// The sides are unequal and odd, so swapped axes or a wrong row length would change the picture.
constexpr int kW = 37, kH = 29;

// Greys, saturated and pale colours, values above 1 and negative components.
std::vector<float> testPixels() {
  std::vector<float> px(size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      float* p = &px[(size_t(y) * kW + x) * 4];
      const float t = float(x) / (kW - 1), u = float(y) / (kH - 1);
      p[0] = 1.6f * t * t;
      p[1] = 1.2f * u;
      p[2] = 0.9f * (1 - t) * u + 0.05f;
      // The order of these overrides matters: a grey column replaces a column of two equal
      // channels, and the negative blue comes last, so rows 4, 13 and 22 hold negatives even where
      // a column would be grey.
      if (x % 7 == 0) p[1] = p[0];                        // some with two equal channels
      if (x % 11 == 0) p[2] = p[1] = p[0];                // greys
      if (y % 9 == 4) p[2] = -0.03f * float(1 + x % 3);   // negatives pass through
      p[3] = (x + y) % 5 == 0 ? 0.5f : 1.0f;
    }
  return px;
}

img::Image imageOf(const std::vector<float>& px) {
  auto bm = img::Bitmap::allocate(kW, kH, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  // Rows are copied one at a time through rowAs, so the bitmap may have padding at the end of its
  // rows.
  for (int y = 0; y < kH; ++y) std::copy_n(&px[size_t(y) * kW * 4], kW * 4, bm->rowAs<float>(y));
  return img::Image::fromBitmap(*bm);
}

std::vector<float> render(const img::Image& im, const color::ColorSpacePtr& working = linearProPhotoColorSpace()) {
  // With the default working space, picture, working space and output are all linear ProPhoto, so
  // conversions add no error to the comparison. Another working space can be passed to bring them
  // into play.
  const auto ctx = makeCIContext(working);
  return renderFloatRGBA(im, linearProPhotoColorSpace(), {0, 0, double(kW), double(kH)}, *ctx);
}

Table uniformTable(int hue, int sat, int val, float dh, float ds, float dv, bool sRGB) {
  Table t{hue, sat, val, {}, sRGB};
  // All cells are equal, so interpolation gives the same shift and scales for every pixel,
  // wherever it falls in the table.
  for (int i = 0; i < hue * sat * val; ++i) t.data.insert(t.data.end(), {dh, ds, dv});
  return t;
}

// The table's cells in the layout the kernel reads, straight from the data (no image involved).
std::vector<float> cellsOf(const Table& t) {
  std::vector<float> c;
  // Each cell grows from three floats to four, the fourth being filler. This is why callers pass
  // sat * 4 floats as the row length.
  for (size_t i = 0; i < t.data.size(); i += 3) c.insert(c.end(), {t.data[i], t.data[i + 1], t.data[i + 2], 1});
  return c;
}

// The transform worked pixel by pixel: the oracle of the image-layer run.
std::vector<float> reference(const std::vector<float>& in, const CameraProfileTransform& t) {
  float m[9];
  for (int i = 0; i < 9; ++i) m[i] = float(t.matrix[size_t(i)]);
  std::vector<float> samples;
  if (t.curve)
    for (float v : t.curve->table) samples.insert(samples.end(), {v, 1, 1, 1});
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); i += 4) {
    float a[4], b[4];
    // The matrix is stored row by row and works on colour only; alpha is copied beside it.
    for (int r = 0; r < 3; ++r) a[r] = m[3 * r] * in[i] + m[3 * r + 1] * in[i + 1] + m[3 * r + 2] * in[i + 2];
    a[3] = in[i + 3];
    // Each stage reads a and writes b, and b is copied back as the next stage's input. A missing
    // table is skipped, which is the same as changing nothing.
    for (const auto* table : {t.hueSat ? &*t.hueSat : nullptr, t.look ? &*t.look : nullptr}) {
      if (!table) continue;
      const std::vector<float> cells = cellsOf(*table);
      dcp::tablePixel({table->hue, table->sat, table->val, table->sRGB}, cells.data(), size_t(table->sat) * 4, a, b);
      std::copy_n(b, 4, a);
    }
    if (t.curve) {
      // The first number is the count of curve samples, so the table must hold 4096 of them; the
      // slope continues the curve above 1.
      dcp::tonePixel({4096, float(t.curve->slope)}, samples.data(), a, b);
      std::copy_n(b, 4, a);
    }
    std::copy_n(a, 4, &out[i]);
  }
  return out;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want, float tol) {
  ASSERT_EQ(got.size(), want.size());
  int bad = 0;
  for (size_t i = 0; i < got.size() && bad < 5; ++i)
    if (!(std::fabs(got[i] - want[i]) <= tol * std::max(1.0f, std::fabs(want[i])))) {
      ADD_FAILURE() << "pixel " << i / 4 << " channel " << i % 4 << ": " << got[i] << " vs " << want[i];
      ++bad;
    }
}

TEST(CameraProfileApply, RealProfileOnTheImageLayerMatchesThePixelLoop) {
  const std::string path = "/usr/share/rawtherapee/dcpprofiles/Canon EOS 1300D.dcp";
  if (!fs::exists(path)) GTEST_SKIP() << "rawtherapee-data not installed";
  const CameraProfile p = CameraProfile::load(path);
  const auto t = p.transform({0.48, 1, 0.62}, std::array<double, 3>{0.5, 1, 0.6});
  // Without this check, a profile lacking one of the stages would let the comparison pass without
  // covering it.
  ASSERT_TRUE(t.hueSat && t.look && t.curve);
  const auto px = testPixels();
  const auto got = render(CameraProfileTransform::apply(imageOf(px), t));
  expectNear(got, reference(px, t), 2e-5f);
  for (float v : got) ASSERT_TRUE(std::isfinite(v));
}

TEST(CameraProfileApply, AGreyStaysGreyThroughARealProfileInAnotherWorkingSpace) {
  const std::string path = "/usr/share/rawtherapee/dcpprofiles/NIKON D850.dcp";
  if (!fs::exists(path)) GTEST_SKIP() << "rawtherapee-data not installed";
  const CameraProfile p = CameraProfile::load(path);
  const std::array<double, 3> neutral{0.45, 1, 0.7};
  const auto t = p.transform(neutral, std::nullopt);
  std::vector<float> px(size_t(kW) * kH * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    const float level = float(i / 4) / float(kW * kH) * 1.5f;  // up to 1.5: past the table's top
    px[i] = px[i + 1] = px[i + 2] = level;
    px[i + 3] = 1;
  }
  // The camera image is balanced by the neutral, so a grey object reads equal channels.
  const auto got = render(CameraProfileTransform::apply(imageOf(px), t), color::extendedLinearSRGB());
  for (size_t i = 0; i < got.size(); i += 4) {
    ASSERT_TRUE(std::isfinite(got[i]) && std::isfinite(got[i + 1]) && std::isfinite(got[i + 2]));
    const float g = got[i + 1];
    EXPECT_NEAR(got[i], g, 0.01f * g + 1e-5f) << i / 4;
    EXPECT_NEAR(got[i + 2], g, 0.01f * g + 1e-5f) << i / 4;
    if (i >= 4) {
      // Index i - 3 is the green value of the pixel before. The input levels rise from pixel to
      // pixel, so green must not fall by more than rounding.
      EXPECT_GE(g, got[i - 3] - 1e-6f);  // brighter in, not darker out
    }
  }
}

TEST(DcpTableKernel, IdentityTablesChangeNothing) {
  const auto px = testPixels();
  for (const bool sRGB : {false, true}) {
    SCOPED_TRACE(sRGB);
    // applyTable is called by itself here, so the test has to convert the picture to linear
    // ProPhoto before it and back to the working space after it.
    const img::Image out = CameraProfileTransform::applyTable(
        imageOf(px).matchedFromWorkingSpace(linearProPhotoColorSpace()), uniformTable(6, 4, 3, 0, 1, 1, sRGB));
    expectNear(render(out.matchedToWorkingSpace(linearProPhotoColorSpace())), px, 2e-5f);
  }
}

TEST(DcpTableKernel, HueShiftSaturationAndValueScales) {
  // The fields are the hue shift in degrees, the saturation scale and the value scale. For half
  // the saturation, {0.8, 0.2, 0.2} has saturation 0.6 / 0.8 = 0.75; halved to 0.375, it gives a
  // minimum of 0.8 * (1 - 0.375) = 0.5. In the last case the -0.2 is set aside, the rest is
  // halved, and -0.2 is added back to a channel that counted as 0.
  struct Case { const char* name; float dh, ds, dv; float in[3]; float want[3]; };
  const Case cases[] = {
      {"a third of a turn takes red to green", 120, 1, 1, {0.8f, 0, 0}, {0, 0.8f, 0}},
      {"half the saturation", 0, 0.5f, 1, {0.8f, 0.2f, 0.2f}, {0.8f, 0.5f, 0.5f}},
      {"half the value", 0, 1, 0.5f, {0.8f, 0.4f, 0.2f}, {0.4f, 0.2f, 0.1f}},
      {"above 1 the value is scaled back up", 0, 1, 1, {3, 1.5f, 0.75f}, {3, 1.5f, 0.75f}},
      {"saturation is held at 1", 0, 4, 1, {0.8f, 0.4f, 0.4f}, {0.8f, 0, 0}},
      {"negative components pass through", 0, 1, 0.5f, {0.6f, -0.2f, 0.3f}, {0.3f, -0.2f, 0.15f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Table t = uniformTable(8, 3, 1, c.dh, c.ds, c.dv, false);
    const std::vector<float> cells = cellsOf(t);
    const float in[4] = {c.in[0], c.in[1], c.in[2], 0.7f};
    float out[4];
    dcp::tablePixel({t.hue, t.sat, t.val, t.sRGB}, cells.data(), size_t(t.sat) * 4, in, out);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[k], c.want[k], 1e-5f) << k;
    EXPECT_EQ(out[3], 0.7f);
  }
}

TEST(DcpTableKernel, CellsAreReadFromTheRightDivisions) {
  // Value scales that differ per value division and per hue division; a value axis in sRGB.
  Table t{2, 2, 2, {}, true};
  for (int v = 0; v < 2; ++v)
    for (int h = 0; h < 2; ++h)
      for (int s = 0; s < 2; ++s) t.data.insert(t.data.end(), {0, 1, 1 + 0.1f * float(v) + 0.02f * float(h) + 0.004f * float(s)});
  const std::vector<float> cells = cellsOf(t);
  const float grey[4] = {0.2f, 0.2f, 0.2f, 1};
  float out[4];
  dcp::tablePixel({2, 2, 2, true}, cells.data(), 8, grey, out);
  // Grey: hue 0, saturation 0; value blends divisions 0 and 1 by the sRGB-encoded level.
  const float enc = dcp::srgbEncode(0.2f);
  // The encoded level is about 0.4845, so the scale is about 1.0485. With one value step between
  // the divisions, the level itself is the blend weight; a read from the second hue or saturation
  // division would add to it.
  const float scale = 1 + 0.1f * enc;
  EXPECT_NEAR(out[0], dcp::srgbDecode(std::min(enc * scale, 1.0f)), 1e-6f);
  EXPECT_EQ(out[0], out[1]);
  EXPECT_EQ(out[1], out[2]);

  // The image the kernel samples holds the same cells, division row 0 at the bottom.
  const auto im = t.makeImage();
  const auto ctx = makeCIContext(linearProPhotoColorSpace());
  // A null colour space asks for the raw numbers, which is what allows the exact comparison below.
  const auto rgba = renderFloatRGBA(im, nullptr, im.extent(), *ctx);
  ASSERT_EQ(rgba.size(), cells.size());
  // Two hue divisions times two value divisions make four rows, each of two saturation cells, or 8
  // floats.
  const int rows = 4;
  for (int r = 0; r < rows; ++r)  // rendered rows run top first
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rgba[size_t(rows - 1 - r) * 8 + i], cells[size_t(r) * 8 + i]);
}

TEST(DcpToneKernel, IdentityCurveSquareCurveAndTheLinearExtension) {
  const auto id = Curve::make({0, 0, 1, 1});
  const auto px = testPixels();
  const img::Image x = imageOf(px).matchedFromWorkingSpace(linearProPhotoColorSpace());
  expectNear(render(CameraProfileTransform::applyCurve(x, *id).matchedToWorkingSpace(linearProPhotoColorSpace())), px,
             2e-5f);

  std::vector<float> pts;
  // The points lie on y = x * x, whose slope at 1 is 2 and whose value at 0.5 is 0.25; the checks
  // below rest on these.
  for (int i = 0; i <= 16; ++i) pts.insert(pts.end(), {float(i) / 16, float(i * i) / 256});
  const auto sq = Curve::make(pts);
  ASSERT_TRUE(sq);
  EXPECT_NEAR(sq->slope, 2, 0.05);  // free ends: the last segment bends a little
  std::vector<float> samples;
  for (float v : sq->table) samples.insert(samples.end(), {v, 1, 1, 1});
  const dcp::ToneUniforms u{4096, float(sq->slope)};
  float out[4];
  const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
  dcp::tonePixel(u, samples.data(), grey, out);
  EXPECT_NEAR(out[0], 0.25f, 1e-4f);
  EXPECT_EQ(out[0], out[2]);
  const float bright[4] = {2, 1, 0.5f, 1};  // max above 1: extended with the end slope
  dcp::tonePixel(u, samples.data(), bright, out);
  EXPECT_NEAR(out[0], 1 + float(sq->slope), 1e-4f);
  EXPECT_NEAR(out[2], 0.25f, 1e-4f);
  // The largest and smallest channels go through the curve, and the middle one keeps its relative
  // place between them. It lies a third of the way from 0.5 to 2, so it ends a third of the way
  // from 0.25 to about 3, near 1.17.
  EXPECT_NEAR(out[1], 0.25f + (1 - 0.5f) * (out[0] - 0.25f) / 1.5f, 1e-4f);  // hue kept: in between
  const float neg[4] = {-0.1f, 0.5f, 0.5f, 0.3f};
  dcp::tonePixel(u, samples.data(), neg, out);
  EXPECT_NEAR(out[0], -0.1f + 0.25f * 0, 1e-4f);  // min is 0 there: the curve's 0 plus the negative part
  EXPECT_NEAR(out[1], 0.25f, 1e-4f);
  EXPECT_EQ(out[3], 0.3f);
}

TEST(CameraProfileApply, AnEmptyImageCannotBeTransformed) {
  CameraProfileTransform t;
  try {
    // The transform has no tables and no curve, so the error must come from the empty image.
    CameraProfileTransform::apply(img::Image(), t);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), kDcpApplyFailed);
  }
}

// Kernels compile once per process, so the failure is seen in a fresh one.
TEST(CameraProfileApplyDeathTest, AKernelThatDoesNotCompileGivesTheApplyError) {
  // This style runs the test binary again for each death test, so the child has not compiled the
  // kernels yet and the forced failure takes effect.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The transform in the child has both a table and a curve, so both kernels are needed and either
  // one failing must be noticed.
  for (const char* name : {"kvDcpTable", "kvDcpTone"}) {
    EXPECT_EXIT(
        {
          img::failKernelCompilationForTesting(name, true);
          CameraProfileTransform t;
          t.hueSat = uniformTable(2, 2, 1, 0, 1, 1, false);
          t.curve = Curve::make({0, 0, 1, 1});
          try {
            CameraProfileTransform::apply(imageOf(testPixels()), t);
          } catch (const EngineError& e) {
            // The exit code tells the outcomes apart: 0 for the expected message, 2 for another
            // message, and 1 further down if nothing was thrown.
            std::exit(std::string(e.what()) == kDcpApplyFailed ? 0 : 2);
          }
          std::exit(1);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

}  // namespace
}  // namespace kv
