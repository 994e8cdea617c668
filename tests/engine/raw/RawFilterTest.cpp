/*
 * Checks RAW decoding from file to finished bitmap, mostly on small synthetic DNGs. A test fills
 * in a TestDng, writes it to a temporary folder, decodes it and probes a few pixels, so the
 * expected colour follows from the sensor samples it chose. Size, crop and orientation are tested
 * with a bright block whose corner shows how the picture was turned. The last test decodes a real
 * camera file and compares its average colour with LibRaw's own rendering.
 */
#include "engine/platform/raw/RawFilter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>

#include <libraw/libraw.h>

#include "tests/engine/raw/RawTestSupport.hpp"
#include "tests/engine/raw/TestDng.hpp"

#include "tests/engine/TestData.hpp"

namespace kv::raw {
namespace {

using test::pixelAt;
using test::proPhoto;
using test::TestDng;

// Sensor samples for camera values (r, g, b) on the 0..1 scale of black to white, RGGB.
std::vector<uint16_t> flatMosaic(const TestDng& d, double r, double g, double b) {
  // Size, black and white must be set on d before the call, because the samples are scaled with
  // them.
  std::vector<uint16_t> cfa(size_t(d.width) * d.height);
  const double span = double(d.white) - d.black;
  for (int y = 0; y < d.height; ++y)
    for (int x = 0; x < d.width; ++x) {
      // Even rows alternate red and green, odd rows green and blue.
      const double v = (y % 2 == 0) ? (x % 2 == 0 ? r : g) : (x % 2 == 0 ? g : b);
      // With black 256 and white 16000, a camera value of 0.5 becomes 256 + 0.5 * 15744 = 8128.
      cfa[size_t(y) * d.width + x] = uint16_t(std::lround(d.black + v * span));
    }
  return cfa;
}

// Full floats keep half-float rounding out of the comparison; the default output is half float.
RawDecodeOptions floatOut() {
  RawDecodeOptions o;
  o.format = img::PixelFormat::RGBAf;
  return o;
}

RawDecodeOptions turned(int exif) {
  RawDecodeOptions o;
  o.orientation = exif;
  return o;
}

// Returns a value, so it cannot use ASSERT, which leaves the function with a bare return. A failed
// decode is recorded and yields an empty result, so callers that read pixels should check the size
// first where that matters.
RawDecoded decodeOrFail(const std::string& path, const RawDecodeOptions& o = {}) {
  auto r = decodeRaw(path, proPhoto(), o);
  EXPECT_TRUE(r.ok()) << path << ": " << r.failure.message;
  return r.ok() ? std::move(*r.value) : RawDecoded{};
}

struct GreyCase {
  const char* name;
  double level;  // green's camera value; red and blue sit at the neutral's ratios
};
const GreyCase kGreys[] = {
    {"dark grey is not brightened", 0.05},
    {"mid grey", 0.5},
    {"bright grey keeps the file's white level", 0.85},
};

TEST(RawFilter, AsShotNeutralGivesEqualChannelsAtTheLinearLevel) {
  test::TempDir dir;
  for (const auto& c : kGreys) {
    TestDng d;
    d.width = 32, d.height = 24, d.black = 256, d.white = 16000;
    d.asShotNeutral = {0.5, 1.0, 0.8};
    // The samples keep the ratios of the neutral, so white balance must cancel them. At level 0.5
    // the camera values are 0.25, 0.5 and 0.4, and all three channels come out at 0.5.
    d.cfa = flatMosaic(d, 0.5 * c.level, c.level, 0.8 * c.level);
    const std::string path = dir.path("grey.dng");
    test::writeFile(path, test::dngBytes(d));
    const RawDecoded out = decodeOrFail(path, floatOut());
    // Stops here if decoding failed, before a pixel is read from an empty bitmap.
    ASSERT_EQ(out.bitmap.width, 32) << c.name;
    const auto p = pixelAt(out.bitmap, 11, 7);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], c.level, 2e-3) << c.name << " channel " << ch;
    EXPECT_EQ(p[3], 1.0f);
    EXPECT_EQ(out.bitmap.colorSpace, proPhoto());
  }
}

TEST(RawFilter, CameraDeclaredAsProPhotoComesOutUnchanged) {
  test::TempDir dir;
  TestDng d;
  d.width = 32, d.height = 24, d.white = 16383;
  // The three values differ, so a swapped channel or an unwanted colour conversion would show.
  d.cfa = flatMosaic(d, 0.6, 0.3, 0.1);
  const std::string path = dir.path("colour.dng");
  test::writeFile(path, test::dngBytes(d));
  const auto p = pixelAt(decodeOrFail(path).bitmap, 12, 8);
  EXPECT_NEAR(p[0], 0.6, 2e-3);
  EXPECT_NEAR(p[1], 0.3, 2e-3);
  EXPECT_NEAR(p[2], 0.1, 2e-3);
}

TEST(RawFilter, WhiteBalanceDoesNotClipSaturatedChannels) {
  // Every photosite at the white level: the red and blue multipliers push those channels above
  // the green, which must stay twice the value of a mosaic at half the level.
  test::TempDir dir;
  std::array<float, 4> full{}, half{};
  for (double level : {1.0, 0.5}) {
    TestDng d;
    d.width = 32, d.height = 24, d.black = 128, d.white = 15000;
    // Relative to green, this neutral asks for a gain of 2 on red and about 1.43 on blue.
    d.asShotNeutral = {0.5, 1.0, 0.7};
    d.cfa = flatMosaic(d, level, level, level);
    const std::string path = dir.path("sat.dng");
    test::writeFile(path, test::dngBytes(d));
    (level == 1.0 ? full : half) = pixelAt(decodeOrFail(path, floatOut()).bitmap, 12, 8);
  }
  // Clipping at 1 would break the doubling: balanced red is about 1 at half level and 2 at full
  // level, and a clipped decoder would return 1 for both.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(full[c], 2 * half[c], 2e-3 * full[c]) << "channel " << c;
  // Makes sure the test really reaches values above 1; the doubling alone would also hold for a
  // picture scaled down as a whole.
  EXPECT_GT(std::max(full[0], full[2]), 1.2f);
}

TEST(RawFilter, ExposureIsAnExactGain) {
  test::TempDir dir;
  TestDng d;
  d.width = 32, d.height = 24;
  d.cfa = flatMosaic(d, 0.4, 0.4, 0.4);
  const std::string path = dir.path("ev.dng");
  test::writeFile(path, test::dngBytes(d));
  const auto base = pixelAt(decodeOrFail(path).bitmap, 8, 6);
  RawDecodeOptions brighter;
  brighter.exposure = 1;
  brighter.baselineExposure = 0.5;
  const auto up = pixelAt(decodeOrFail(path, brighter).bitmap, 8, 6);
  // The two exposures add up in stops, 1 + 0.5, for a gain of 2^1.5 or about 2.83.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(up[c], base[c] * std::exp2(1.5), 3e-3);
}

// A mosaic, dark but for a bright block in its top left corner.
TestDng markedDng(int w, int h, int markX, int markY) {
  TestDng d;
  d.width = w, d.height = h, d.white = 4095;
  d.cfa.assign(size_t(w) * h, 200);
  // The block must fit inside the frame, as the indices are not checked. Its 8 × 8 photosites
  // cover all three colours wherever it starts.
  for (int y = markY; y < markY + 8; ++y)
    for (int x = markX; x < markX + 8; ++x) d.cfa[size_t(y) * w + x] = 3800;
  return d;
}

enum class Corner { topLeft, topRight, bottomRight, bottomLeft };

// Probes green three pixels in from each corner, which lies inside the 8 × 8 block and clear of
// the picture's edge. The brightest probe wins, and the earlier one is kept on a tie.
Corner brightCorner(const img::Bitmap& b) {
  const int w = b.width, h = b.height;
  const std::pair<Corner, std::pair<int, int>> probes[] = {
      {Corner::topLeft, {3, 3}},
      {Corner::topRight, {w - 4, 3}},
      {Corner::bottomRight, {w - 4, h - 4}},
      {Corner::bottomLeft, {3, h - 4}},
  };
  Corner best = Corner::topLeft;
  float bestValue = -1;
  for (const auto& [corner, xy] : probes) {
    const float v = pixelAt(b, xy.first, xy.second)[1];
    if (v > bestValue) bestValue = v, best = corner;
  }
  return best;
}

struct OrientationCase {
  int exif;
  Corner corner;  // where the file's top left corner ends up
  bool swapped;
};
// Values 5 to 8 exchange the sides. Value 6 is a quarter turn clockwise: the top left corner goes
// to the top right and 40 × 30 becomes 30 × 40.
const OrientationCase kOrientations[] = {
    {1, Corner::topLeft, false},  {2, Corner::topRight, false}, {3, Corner::bottomRight, false},
    {4, Corner::bottomLeft, false}, {5, Corner::topLeft, true}, {6, Corner::topRight, true},
    {7, Corner::bottomRight, true}, {8, Corner::bottomLeft, true},
};

TEST(RawFilter, DecodesUprightAndReportsTheOrientationApplied) {
  test::TempDir dir;
  for (const auto& c : kOrientations) {
    TestDng d = markedDng(40, 30, 0, 0);
    d.orientation = c.exif;
    const std::string path = dir.path("o.dng");
    test::writeFile(path, test::dngBytes(d));
    const RawDecoded out = decodeOrFail(path);
    EXPECT_EQ(out.appliedOrientation, c.exif);
    EXPECT_EQ(out.info.orientation, c.exif);
    EXPECT_EQ(out.bitmap.width, c.swapped ? 30 : 40) << "orientation " << c.exif;
    EXPECT_EQ(out.bitmap.height, c.swapped ? 40 : 30) << "orientation " << c.exif;
    EXPECT_EQ(brightCorner(out.bitmap), c.corner) << "orientation " << c.exif;
  }
}

TEST(RawFilter, OrientationOverrideReplacesTheFilesOwn) {
  test::TempDir dir;
  TestDng d = markedDng(40, 30, 0, 0);
  d.orientation = 3;
  const std::string path = dir.path("override.dng");
  test::writeFile(path, test::dngBytes(d));
  // The override takes the place of the stored 3 and is not added to it; applying both would put
  // the mark at the bottom left.
  RawDecoded out = decodeOrFail(path, turned(6));
  EXPECT_EQ(out.appliedOrientation, 6);
  EXPECT_EQ(out.info.orientation, 3);
  EXPECT_EQ(brightCorner(out.bitmap), Corner::topRight);
  out = decodeOrFail(path, turned(1));
  EXPECT_EQ(out.appliedOrientation, 1);
  EXPECT_EQ(brightCorner(out.bitmap), Corner::topLeft);
}

TEST(RawFilter, DefaultCropIsHonouredBeforeTurning) {
  test::TempDir dir;
  TestDng d = markedDng(40, 30, 6, 4);
  // Given as x, y, width and height. The crop starts exactly at the mark, so the mark is in the
  // corner only if the crop is taken in stored coordinates, before the turn.
  d.defaultCrop = std::array<uint32_t, 4>{6, 4, 28, 22};
  d.orientation = 8;
  const std::string path = dir.path("crop.dng");
  test::writeFile(path, test::dngBytes(d));
  const auto info = readRawInfo(path);
  ASSERT_TRUE(info.ok());
  // The header reports the cropped size before turning, 28 × 22, while the decoded bitmap is 22 ×
  // 28.
  EXPECT_EQ(info.value->nativeWidth, 28);
  EXPECT_EQ(info.value->nativeHeight, 22);
  const RawDecoded out = decodeOrFail(path);
  EXPECT_EQ(out.bitmap.width, 22);
  EXPECT_EQ(out.bitmap.height, 28);
  EXPECT_EQ(brightCorner(out.bitmap), Corner::bottomLeft);
}

TEST(RawFilter, CropOutsideTheImageIsIgnored) {
  test::TempDir dir;
  TestDng d = markedDng(40, 30, 0, 0);
  // 20 + 30 passes the width of 40 and 10 + 24 the height of 30. The whole crop is dropped;
  // trimming it to fit would give 20 × 20.
  d.defaultCrop = std::array<uint32_t, 4>{20, 10, 30, 24};
  const std::string path = dir.path("badcrop.dng");
  test::writeFile(path, test::dngBytes(d));
  const RawDecoded out = decodeOrFail(path);
  EXPECT_EQ(out.bitmap.width, 40);
  EXPECT_EQ(out.bitmap.height, 30);
  EXPECT_EQ(out.info.nativeWidth, 40);
}

TEST(RawFilter, InfoNamesTheCameraAndOffersNoLensCorrection) {
  test::TempDir dir;
  TestDng d = markedDng(40, 30, 0, 0);
  d.orientation = 6;
  const std::string path = dir.path("info.dng");
  test::writeFile(path, test::dngBytes(d));
  const auto info = readRawInfo(path);
  ASSERT_TRUE(info.ok()) << info.failure.message;
  // The sides are not exchanged for orientation 6: the native size describes the stored picture,
  // and the caller applies the turn.
  EXPECT_EQ(info.value->nativeWidth, 40);
  EXPECT_EQ(info.value->nativeHeight, 30);
  EXPECT_EQ(info.value->orientation, 6);
  EXPECT_FALSE(info.value->make.empty());
  EXPECT_FALSE(info.value->model.empty());
  EXPECT_FALSE(info.value->lensCorrectionSupported);
}

// Returns sums, not averages, because callers use ratios between channels and the pixel count
// cancels. On failure the sums are zero, the ratios become NaN, and the comparison fails instead
// of passing by accident.
std::array<double, 3> libRawProPhotoMeans(const std::string& path) {
  // A LibRaw object is large, so it is kept off the stack.
  auto lr = std::make_unique<LibRaw>();
  std::array<double, 3> sum{};
  if (lr->open_file(path.c_str()) != 0) return sum;
  auto& p = lr->imgdata.params;
  // Camera white balance, ProPhoto output, no automatic brightening and unclipped highlights, set
  // before processing so that they take effect.
  p.use_camera_wb = 1, p.output_color = 4, p.no_auto_bright = 1, p.highlight = 1;
  // A gamma of 1 with a toe slope of 1 keeps the output linear, like the bitmap it is compared
  // with.
  p.gamm[0] = p.gamm[1] = 1;
  // Zero keeps LibRaw from lowering the white level to suit the picture's own maximum.
  p.adjust_maximum_thr = 0;
  if (lr->unpack() != 0 || lr->dcraw_process() != 0) return sum;
  const auto& s = lr->imgdata.sizes;
  for (size_t i = 0; i < size_t(s.iwidth) * s.iheight; ++i)
    for (int c = 0; c < 3; ++c) sum[c] += lr->imgdata.image[i][c];
  return sum;
}

const std::string kCameraDng = kvtest::testDataPath("colorchart-canon550d.dng");

TEST(RawFilter, RealCameraDngDecodesAtItsNativeSize) {
  // A missing sample file ends the test here with a clear cause.
  ASSERT_TRUE(kvtest::testDataExists(kCameraDng));
  const auto info = readRawInfo(kCameraDng);
  ASSERT_TRUE(info.ok()) << info.failure.message;
  EXPECT_EQ(info.value->make, "Canon");
  EXPECT_NE(info.value->model.find("X4"), std::string::npos);
  EXPECT_EQ(info.value->nativeWidth, 1734);
  EXPECT_EQ(info.value->nativeHeight, 1156);

  const RawDecoded out = decodeOrFail(kCameraDng);
  ASSERT_EQ(out.bitmap.width, 1734);
  ASSERT_EQ(out.bitmap.height, 1156);
  EXPECT_EQ(out.bitmap.format, img::PixelFormat::RGBAh);
  EXPECT_EQ(out.appliedOrientation, 1);
  const img::Rect extent = out.image().extent();
  EXPECT_EQ(extent.width, 1734);
  EXPECT_EQ(extent.height, 1156);
  double sum[3] = {0, 0, 0};
  float maxValue = 0;
  for (int y = 0; y < out.bitmap.height; ++y)
    for (int x = 0; x < out.bitmap.width; ++x) {
      const auto p = pixelAt(out.bitmap, x, y);
      for (int c = 0; c < 3; ++c) {
        // Needed on each value, because std::max below keeps the old maximum when it meets a NaN.
        // Being an ASSERT, it stops at the first bad value instead of reporting up to two million
        // pixels.
        ASSERT_TRUE(std::isfinite(p[c]));
        sum[c] += p[c];
        maxValue = std::max(maxValue, p[c]);
      }
    }
  const double n = double(out.bitmap.width) * out.bitmap.height;
  for (int c = 0; c < 3; ++c) {
    // Wide limits that catch a nearly black or washed-out picture; the colour is judged by the
    // ratios further down.
    EXPECT_GT(sum[c] / n, 0.02) << "channel " << c;
    EXPECT_LT(sum[c] / n, 0.8) << "channel " << c;
  }
  // LibRaw's own (16-bit, D65-anchored) ProPhoto rendering of the same file as the reference for
  // the colour: the mean chromaticities must agree closely.
  const auto reference = libRawProPhotoMeans(kCameraDng);
  // Dividing by green cancels the scale, since LibRaw's samples are 16-bit and these are floats
  // around 1. The tolerance is 4 percent of the reference ratio.
  EXPECT_NEAR(sum[0] / sum[1], reference[0] / reference[1], 0.04 * reference[0] / reference[1]);
  EXPECT_NEAR(sum[2] / sum[1], reference[2] / reference[1], 0.04 * reference[2] / reference[1]);
  EXPECT_LT(maxValue, 4.0f);
}

}  // namespace
}  // namespace kv::raw
