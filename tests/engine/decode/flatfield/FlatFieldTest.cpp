/*
 * Builds synthetic photos of an evenly lit surface, asks makeGain for a small map of brightness
 * factors, and checks what that map does to scans through apply. makeImage paints each picture
 * from a function of relative position, render turns pictures and maps back into floats, and the
 * tests compare patch means or single map cells with values worked out from the same function.
 * Gain maps are relative to the brightness at the centre, so the centre of a scan should keep its
 * level while the rest is lifted or lowered to match. Refusals come in two forms: makeGain returns
 * nothing for a photo it can't measure, while apply throws EngineError.
 */
#include "engine/decode/flatfield/FlatField.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

using Fn = std::function<void(double x, double y, float* rgb)>;  // x, y in 0..1, y from the top

// Samples fn at pixel centres, so for w = 600 the first column sees x = 0.00083 and the last
// 0.99917, never exactly 0 or 1. Alpha is written after fn has run, which lets the fixtures fill
// three floats and still give an opaque picture.
img::Image makeImage(int w, int h, const Fn& fn) {
  auto bm = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int y = 0; y < h; ++y) {
    float* row = bm->rowAs<float>(y);
    for (int x = 0; x < w; ++x) {
      fn((x + 0.5) / w, (y + 0.5) / h, row + 4 * x);
      row[4 * x + 3] = 1.0f;
    }
  }
  return img::Image::fromBitmap(*bm);
}

// Photos are read back in linear ProPhoto, the space makeImage gives its bitmaps, so the numbers
// stay comparable with the fixture. Gain maps are read with a null space because their cells are
// factors, not colours.
std::vector<float> render(const img::Image& image, const color::ColorSpacePtr& space) {
  return renderFloatRGBA(image, space, image.extent(), *FlatField::context());
}

// Light falling off towards the corners, a little more in red than in blue, as a lens does.
void vignette(double x, double y, float* rgb) {
  const double r2 = ((x - 0.5) * (x - 0.5) + (y - 0.5) * (y - 0.5)) / 0.5;  // 1 at the corners
  const double fall[3] = {0.45, 0.4, 0.35};
  // At the centre r2 is 0 and each channel is 0.8. At a corner r2 is 1, so red falls to 0.8 * (1 -
  // 0.45 * 0.7) = 0.548 and blue to 0.604, which means one shared gain for the three channels
  // could not even out both.
  for (int c = 0; c < 3; ++c) rgb[c] = float(0.8 * (1 - fall[c] * r2 * (1 - 0.3 * r2)));
}

// Mean of channel c over a square of `side` pixels whose top-left corner is (x0, y0).
double patchMean(const std::vector<float>& px, int w, int x0, int y0, int side, int c) {
  // There is no bounds check: the whole square must lie inside the picture, and w must be the
  // width the pixels were rendered at.
  double s = 0;
  for (int y = y0; y < y0 + side; ++y)
    for (int x = x0; x < x0 + side; ++x) s += px[(size_t(y) * w + x) * 4 + c];
  return s / (side * side);
}

TEST(FlatFieldGain, EvensOutAVignettedScan) {
  const int w = 600, h = 400;
  const img::Image flat = makeImage(w, h, vignette);
  // The scan: a film frame of even density seen through the same light.
  const img::Image scan = makeImage(w, h, [](double x, double y, float* rgb) {
    // Light and film multiply, so dividing out the light should leave the film colour times the
    // centre level of 0.8.
    vignette(x, y, rgb);
    const float film[3] = {0.6f, 0.35f, 0.2f};
    for (int c = 0; c < 3; ++c) rgb[c] *= film[c];
  });
  const auto gain = FlatField::makeGain(flat);
  ASSERT_TRUE(gain);
  EXPECT_DOUBLE_EQ(gain->aspect, 1.5);

  const img::Image corrected = FlatField::apply(gain->image, scan);
  EXPECT_EQ(corrected.extent(), scan.extent());
  const auto before = render(scan, linearProPhotoColorSpace());
  const auto after = render(corrected, linearProPhotoColorSpace());
  const int s = 12, m = 6;  // patches of 12 px, 6 px in from the border
  const int corners[4][2] = {{m, m}, {w - m - s, m}, {m, h - m - s}, {w - m - s, h - m - s}};
  for (int c = 0; c < 3; ++c) {
    const double centre = patchMean(after, w, w / 2 - s / 2, h / 2 - s / 2, s, c);
    // The centre's gain is 1, so the expected values are the film colour under the centre light:
    // 0.48, 0.28 and 0.16.
    const double film = c == 0 ? 0.6 * 0.8 : c == 1 ? 0.35 * 0.8 : 0.2 * 0.8;
    EXPECT_NEAR(centre, film, film * 0.01) << "channel " << c;
    for (const auto& k : corners) {
      const double was = patchMean(before, w, k[0], k[1], s, c);
      const double now = patchMean(after, w, k[0], k[1], s, c);
      // Without this check the test could pass on a fixture that was even from the start. Blue is
      // the tightest case: in the corner patches it is at about 0.77 of the centre.
      EXPECT_LT(was, centre * 0.8) << "the fixture has no vignette";
      EXPECT_NEAR(now / centre, 1.0, 0.02) << "channel " << c << " corner " << k[0] << "," << k[1];
    }
  }
  // Alpha is the scan's own.
  for (size_t i = 3; i < after.size(); i += 4 * 997) EXPECT_FLOAT_EQ(after[i], 1.0f);
}

struct MapSizeCase {
  const char* name;
  double w, h;
  int wantW, wantH;  // 0: no gain
};
// The longer side of the map is 96 cells and the shorter one follows the aspect, with a floor of
// 4. A 6000 by 4000 photo gives 96 * 4000 / 6000 = 64 rows, while 5000 by 100 would give 1.92 and
// is raised to 4. A photo smaller than the map is still accepted, but a side below 8 is refused.
const MapSizeCase kMapSizes[] = {
    {"landscape camera frame", 6000, 4000, 96, 64},
    {"long strip keeps four rows", 5000, 100, 96, 4},
    {"portrait", 400, 600, 64, 96},
    {"halves round away from zero", 192, 65, 96, 33},  // 32.5
    {"smallest accepted", 8, 8, 96, 96},
    {"too narrow", 7, 100, 0, 0},
    {"too low", 100, 7.5, 0, 0},
};

TEST(FlatFieldGain, MapSize) {
  for (const auto& k : kMapSizes) {
    SCOPED_TRACE(k.name);
    // A constant image has no edges until it is cropped, and a crop can carry the fractional
    // height of 7.5 that a bitmap can't.
    const img::Image flat = img::Image::constant(0.5f, 0.5f, 0.5f, 1).cropped({0, 0, k.w, k.h});
    const auto gain = FlatField::makeGain(flat);
    if (k.wantW == 0) {
      EXPECT_FALSE(gain);
      continue;
    }
    ASSERT_TRUE(gain);
    EXPECT_EQ(gain->image.extent(), img::Rect(0, 0, k.wantW, k.wantH));
    EXPECT_DOUBLE_EQ(gain->aspect, k.w / k.h);
    // An even photo needs no correction, so each float must be 1, alpha included.
    for (float v : render(gain->image, nullptr)) EXPECT_NEAR(v, 1.0f, 1e-4);
  }
}

TEST(FlatFieldGain, ClampsBetweenHalfAndFour) {
  // Bands across a 960-wide photo, each wider than the blur reaches (about 6 map columns).
  const img::Image flat = makeImage(960, 320, [](double x, double, float* rgb) {
    // Against the centre level of 0.5 the bands ask for gains of 10, 2, 1 and 0.33. The first is
    // held at 4 and the last at 0.5, while the two in between come through as they are.
    const float v = x < 0.1 ? 0.05f : x < 0.3 ? 0.25f : x < 0.7 ? 0.5f : 1.5f;
    rgb[0] = rgb[1] = rgb[2] = v;
  });
  const auto gain = FlatField::makeGain(flat);
  ASSERT_TRUE(gain);
  ASSERT_EQ(gain->image.extent(), img::Rect(0, 0, 96, 32));
  const auto px = render(gain->image, nullptr);
  struct Column { const char* name; int x; float want; };
  const Column kColumns[] = {
      {"ten times darker", 3, 4.0f},
      {"half as bright", 19, 2.0f},
      {"centre", 55, 1.0f},
      {"three times brighter", 88, 0.5f},
  };
  // The bands meet at map columns 9.6, 28.8 and 67.2. Columns 3, 19, 55 and 88 keep more than 6
  // columns away from these, so the blur doesn't mix a neighbour into the value. Row 16 is halfway
  // down the 32 rows.
  for (const auto& col : kColumns)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(px[(16 * 96 + col.x) * 4 + c], c == 3 ? 1.0f : col.want, 2e-3) << col.name << " channel " << c;
}

TEST(FlatFieldGain, DarkCentreGivesNone) {
  // Bright edges do not help when the centre has no light in one channel.
  const img::Image flat = makeImage(200, 200, [](double x, double y, float* rgb) {
    const bool centre = std::fabs(x - 0.5) < 0.3 && std::fabs(y - 0.5) < 0.3;
    rgb[0] = 0.7f;
    // One unlit channel is enough to refuse the map, although red and blue are well exposed,
    // because each channel needs its own centre level as the reference.
    rgb[1] = centre ? 0.00005f : 0.7f;
    rgb[2] = 0.7f;
  });
  EXPECT_FALSE(FlatField::makeGain(flat));
  EXPECT_FALSE(FlatField::makeGain(img::Image::constant(0, 0, 0, 1).cropped({0, 0, 300, 200})));
  EXPECT_FALSE(FlatField::makeGain(img::Image()));
  EXPECT_FALSE(FlatField::makeGain(img::Image::constant(1, 1, 1, 1)));  // no edges to measure
}

TEST(FlatFieldGain, NotANumberLeavesThePixelAlone) {
  const img::Image flat = makeImage(96, 96, [](double x, double, float* rgb) {
    rgb[0] = rgb[1] = rgb[2] = 0.5f;
    // The bad values fill the ten leftmost columns of red only. The centre stays readable, so a
    // map is still expected, and its cells must be finite even where the photo is not a number.
    if (x < 0.1) rgb[0] = std::nanf("");
  });
  const auto gain = FlatField::makeGain(flat);
  ASSERT_TRUE(gain);
  for (float v : render(gain->image, nullptr)) EXPECT_TRUE(std::isfinite(v));
}

TEST(FlatFieldApply, StretchesTheMapOverAnImageAwayFromTheOrigin) {
  const img::Image flat = makeImage(300, 200, vignette);
  const auto gain = FlatField::makeGain(flat);
  ASSERT_TRUE(gain);
  // A larger scan of the same aspect whose extent does not start at 0, 0.
  const img::Image scan = makeImage(900, 600, vignette).translated(40, -25);
  const img::Image corrected = FlatField::apply(gain->image, scan);
  EXPECT_EQ(corrected.extent(), scan.extent());
  const auto px = render(corrected, linearProPhotoColorSpace());
  for (int c = 0; c < 3; ++c) {
    // render starts at the corner of the image's own extent, so patch positions count from 0 here
    // despite the shift by 40, -25. The centre patch begins at 450 - 6 = 444 and 300 - 6 = 294.
    const double centre = patchMean(px, 900, 444, 294, 12, c);
    EXPECT_NEAR(centre, 0.8, 0.008);
    EXPECT_NEAR(patchMean(px, 900, 10, 10, 12, c) / centre, 1.0, 0.02);
    // The patch at the opposite corner ends 10 pixels from both edges: 900 - 12 - 10 = 878 and 600
    // - 12 - 10 = 578. A map placed at the origin instead of over the scan would miss one of the
    // two corners.
    EXPECT_NEAR(patchMean(px, 900, 878, 578, 12, c) / centre, 1.0, 0.02);
  }
}

TEST(FlatFieldApply, FailsWithTheUsersTextAndLeavesTheImage) {
  const auto gain = FlatField::makeGain(makeImage(64, 64, vignette));
  ASSERT_TRUE(gain);
  const img::Image scan = makeImage(64, 64, vignette);

  // The forced failure is keyed by kernel name and lasts until it is switched off. It is cleared
  // right after the one compile so that the later calls, and the last check of this test, get a
  // working kernel.
  img::failKernelCompilationForTesting("kvFlatField", true);
  const auto missing = FlatField::compileKernel();
  img::failKernelCompilationForTesting("kvFlatField", false);
  EXPECT_FALSE(missing);
  try {
    FlatField::applyWithKernel(missing, gain->image, scan);
    ADD_FAILURE() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.description(), "平場校正做不出來");
  }
  // An empty scan, an empty map and a scan without edges all throw instead of handing back a
  // picture that was not corrected.
  EXPECT_THROW(FlatField::apply(gain->image, img::Image()), EngineError);
  EXPECT_THROW(FlatField::apply(img::Image(), scan), EngineError);
  EXPECT_THROW(FlatField::apply(gain->image, img::Image::constant(1, 1, 1, 1)), EngineError);
  EXPECT_TRUE(FlatField::compileKernel());
}

TEST(FlatFieldStatus, Labels) {
  using S = FlatField::Status;
  // Each status must survive the trip to text and back. Reading is exact: a capital letter or an
  // empty string gives no status, not a default one.
  for (S s : {S::applied, S::sizeMismatch, S::unreadable}) EXPECT_EQ(FlatField::statusFromLabel(FlatField::label(s)), s);
  EXPECT_EQ(FlatField::label(S::sizeMismatch), "sizeMismatch");
  EXPECT_FALSE(FlatField::statusFromLabel("Applied"));
  EXPECT_FALSE(FlatField::statusFromLabel(""));
}

}  // namespace
}  // namespace kv
