/*
 * Drives the retouching commands through an engine session in the test's own process, which lets
 * the tests look into the engine's retouch cache as well as at its replies. The first test asks
 * for heal sources on a synthetic chart whose patches have known places, so an offset can be
 * judged by the patch it lands in. The others render a picture with and without a heal and compare
 * pixels inside and outside the brush. Each session loads its picture first and refers to it as
 * handle 1, and those that render analyse it before the first render.
 */
#include <gtest/gtest.h>

#include <omp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/wrapper/Engine.hpp"

#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/TestData.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

using namespace kv;
using J = nlohmann::json;
using Session = kvtest::EngineSession;

// Tests that pin the thread count put back what the process started with.
static const int kThreadsBefore = omp_get_max_threads();

namespace {

struct Scratch : kvtest::ScratchFolder {
  Scratch() : ScratchFolder("kv-retouch") {}
};

}  // namespace

namespace {

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The chart's colour patches: 180 pixels wide from column 120, below row 532 of 800.
int patchAt(double u, double v) {
  // Turns fractions of the picture into pixels of the 1200 × 800 chart and returns the patch from
  // 0 to 5, or -1 outside them. The limits 540 and 128 keep 8 pixels clear of the patches' top and
  // left edges. For u = 570/1200, x is 570 and (570 - 120) / 180 = 2.5 gives patch 2; the min
  // keeps x = 1200 in patch 5.
  const double x = u * 1200, y = v * 800;
  if (y <= 540 || x < 128) return -1;
  return std::min(int((x - 120) / 180), 5);
}

// A stroke of a single point. The point is given in fractions of the picture's width and height,
// and the callers here give the size as brush pixels over the width.
J stroke(double u, double v, double size) { return {{"size", size}, {"points", J::array({J::array({u, v})})}}; }

}  // namespace

TEST(HealSourceCommand, FindsASourceInTheSamePatchAndAvoidsWhatItIsTold) {
  Scratch s;
  Session e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  ASSERT_TRUE(e.send({{"id", 2}, {"cmd", "load"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  // Patch 2 spans x 480 to 660, so 570 is its middle. The brush is 16 pixels across, which is
  // where the 8 pixel steps in the check below come from.
  const double u = 570.0 / 1200, v = 680.0 / 800, size = 16.0 / 1200;
  const J first = e.send({{"id", 3}, {"cmd", "healSource"}, {"params", {{"handle", 1}, {"stroke", stroke(u, v, size)}}}});
  ASSERT_TRUE(first["ok"]) << first;
  ASSERT_TRUE(first["result"].contains("source")) << first;
  ASSERT_TRUE(first["result"].contains("ms"));
  // The source is an offset from the stroke, not a position: x in fractions of the width, y of the
  // height. A zero offset would heal the stroke from itself.
  const double dx = first["result"]["source"][0], dy = first["result"]["source"][1];
  EXPECT_FALSE(dx == 0 && dy == 0);
  // The stroke moved by the offset still lies inside patch 2, brush radius included.
  for (double ox : {-8.0, 8.0})
    for (double oy : {-8.0, 8.0}) EXPECT_EQ(patchAt(u + dx + ox / 1200, v + dy + oy / 800), 2) << first;

  const J avoided = e.send({{"id", 4}, {"cmd", "healSource"},
                            {"params", {{"handle", 1}, {"stroke", stroke(u, v, size)}, {"avoid", J::array({dx, dy})}}}});
  ASSERT_TRUE(avoided["ok"]) << avoided;
  ASSERT_TRUE(avoided["result"].contains("source"));
  const double ax = avoided["result"]["source"][0], ay = avoided["result"]["source"][1];
  // Scaled back to pixels on each axis before measuring, as the two fractions have different
  // units. The new source must be at least 2 pixels from the avoided one.
  EXPECT_GE(std::hypot((ax - dx) * 1200, (ay - dy) * 800), 2.0) << avoided;
  EXPECT_EQ(patchAt(u + ax, v + ay), 2) << avoided;

  // One number is no avoidance; no usable point is no source.
  const J one = e.send({{"id", 5}, {"cmd", "healSource"},
                        {"params", {{"handle", 1}, {"stroke", stroke(u, v, size)}, {"avoid", J::array({dx})}}}});
  // Equal to the very first answer, so this also needs the search to give the same result each
  // time.
  EXPECT_EQ(one["result"]["source"], first["result"]["source"]);
  // The only point has one coordinate. The command still succeeds and reports its time; it just
  // leaves out "source".
  const J pointless = e.send({{"id", 6}, {"cmd", "healSource"},
                              {"params", {{"handle", 1}, {"stroke", {{"size", 0.01}, {"points", J::array({J::array({0.5})})}}}}}});
  ASSERT_TRUE(pointless["ok"]) << pointless;
  EXPECT_FALSE(pointless["result"].contains("source"));
  EXPECT_TRUE(pointless["result"].contains("ms"));

  // Earlier strokes go through the same cache entry that interactive renders use.
  EXPECT_FALSE(e.engine.retoucher.hasEntry(1, "interactive"));
  // The searches so far had no earlier strokes and left no cache entry. This one passes a
  // "retouch" list, which has to be applied before a source can be looked for, and that creates
  // the entry.
  const J earlier = e.send({{"id", 7}, {"cmd", "healSource"},
                            {"params", {{"handle", 1}, {"retouch", J::array({stroke(0.3, 0.3, 0.01)})},
                                        {"stroke", stroke(u, v, size)}}}});
  ASSERT_TRUE(earlier["ok"]) << earlier;
  EXPECT_TRUE(e.engine.retoucher.hasEntry(1, "interactive"));
  // Unloading must drop the handle's cached retouching too, or it would outlive its picture.
  ASSERT_TRUE(e.send({{"id", 8}, {"cmd", "unload"}, {"params", {{"handle", 1}}}})["ok"]);
  EXPECT_FALSE(e.engine.retoucher.hasEntry(1, "interactive"));
}

TEST(RetouchInRenders, ASpeckIsHealedAwayAndRendersRepeatBitForBit) {
  // The fixture comes from ImageMagick: a warm film-base gradient with a small bright speck.
  Scratch s;
  const std::string speck = s / "speck.tif", clean = s / "clean.tif";
  const std::string base = "convert -size 400x300 gradient:'#c08050-#905030' -depth 16 ";
  ASSERT_EQ(std::system((base + "'" + clean + "'").c_str()), 0);
  ASSERT_EQ(std::system((base + "-fill '#ffffff' -draw 'circle 250,140 250,143' '" + speck + "'").c_str()), 0);
  // The speck is a circle of radius 3 around pixel (250, 140), whose centre lies at 250.5, 140.5.
  // A brush 16 pixels across covers it with 5 pixels to spare.
  const J strokes = J::array({stroke(250.5 / 400, 140.5 / 300, 16.0 / 400)});
  // Each call uses a new session, so nothing cached by one render can reach the next, and sets the
  // process-wide thread count, which it puts back at the end. The analysis must come before the
  // render, whose parameters carry no film base or conversion.
  auto render = [&](const std::string& file, const J& retouch, const char* out, int threads) {
    omp_set_num_threads(threads);
    Session e;
    EXPECT_TRUE(e.send({{"id", 1}, {"cmd", "load"}, {"params", {{"path", file}}}})["ok"]);
    EXPECT_TRUE(e.send({{"id", 2}, {"cmd", "analyze"}, {"params", {{"handle", 1}}}})["ok"]);
    J params = {{"handle", 1}, {"path", s / out}};
    if (!retouch.is_null()) params["retouch"] = retouch;
    const J r = e.send({{"id", 3}, {"cmd", "__render_with_last_analysis"}, {"params", params}});
    EXPECT_TRUE(r["ok"]) << r;
    omp_set_num_threads(kThreadsBefore);
    return s / out;
  };
  const std::string healed = render(speck, strokes, "healed.png", 8);
  const std::string again = render(speck, strokes, "again.png", 1);
  const std::string raw = render(speck, nullptr, "raw.png", 8);
  // One render ran on 8 threads and the other on 1, so the bytes may not depend on how the work
  // was split.
  EXPECT_EQ(readBytes(healed), readBytes(again));

  const auto sa = imageio::ImageSource::open(healed), sb = imageio::ImageSource::open(raw);
  ASSERT_TRUE(sa && sb);
  const auto ma = sa->decode(), mb = sb->decode();
  ASSERT_TRUE(ma && mb);
  ASSERT_EQ(ma->width, 400);
  // Brings both depths to the 0 to 255 scale (65535 / 257 = 255), so the limits below hold for
  // either.
  auto px = [](const img::Bitmap& m, int x, int y, int c) {
    return m.format == img::PixelFormat::RGBA16 ? m.rowAs<uint16_t>(y)[4 * x + c] / 257.0 : double(m.row(y)[4 * x + c]);
  };
  int changedFar = 0;
  double speckBefore = 0, speckAfter = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      const double d = std::hypot(x + 0.5 - 250.5, y + 0.5 - 140.5);
      for (int c = 0; c < 3; ++c) {
        // The brush reaches 8 pixels out; beyond 10 the two renders must agree exactly.
        if (d > 10 && px(*ma, x, y, c) != px(*mb, x, y, c)) ++changedFar;
        // Stays inside the speck's radius of 3, away from its softened edge.
        if (d <= 2) {
          // The gradient runs top to bottom: the pixel 8 columns right stands in for the clean value.
          speckBefore = std::max(speckBefore, std::fabs(px(*mb, x, y, c) - px(*mb, x + 8, y, c)));
          speckAfter = std::max(speckAfter, std::fabs(px(*ma, x, y, c) - px(*ma, x + 8, y, c)));
        }
      }
    }
  EXPECT_EQ(changedFar, 0);
  // Shows that the speck was plain to see without the heal; otherwise the small difference after
  // it would prove nothing.
  EXPECT_GT(speckBefore, 40);
  EXPECT_LT(speckAfter, 4);
}

TEST(RetouchInRenders, AHealOnTheRealScanTakesOnTheSky) {
  // A sign's small dark glyph stands in the sky of the street scan (full size 3600 × 2401, at x 2520,
  // y 178 to 224); a heal over it leaves sky.
  Scratch s;
  Session e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "load"}, {"params", {{"path", kvtest::testDataPath("negative-scan-street.jpg")}}}})["ok"]);
  ASSERT_TRUE(e.send({{"id", 2}, {"cmd", "analyze"}, {"params", {{"handle", 1}}}})["ok"]);
  // Two points make a vertical stroke 44 pixels wide. At a third of the size it runs along x = 840
  // from about y 59 to 75 and reaches some 7 pixels to either side, which covers the box measured
  // below.
  const J glyph = {{"size", 44.0 / 3600}, {"points", J::array({J::array({2520.0 / 3600, 178.0 / 2401}),
                                                            J::array({2520.0 / 3600, 224.0 / 2401})})}};
  // Both renders share one session and one analysis, so the heal is the only difference between
  // them.
  auto render = [&](const char* name, const J& retouch) {
    J params = {{"handle", 1}, {"path", s / name}, {"maxDimension", 1200}};
    if (!retouch.is_null()) params["retouch"] = retouch;
    const J r = e.send({{"id", 3}, {"cmd", "__render_with_last_analysis"}, {"params", params}});
    EXPECT_TRUE(r["ok"]) << r;
    return imageio::ImageSource::open(s / name)->decode();
  };
  const auto raw = render("raw.png", nullptr), healed = render("healed.png", J::array({glyph}));
  ASSERT_TRUE(raw && healed);
  ASSERT_EQ(raw->width, 1200);
  // Mean of the glyph's box against the sky just left of it, in the 1200-pixel render (a third of full size).
  auto mean = [](const img::Bitmap& m, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        for (int c = 0; c < 3; ++c)
          sum += m.format == img::PixelFormat::RGBA16 ? m.rowAs<uint16_t>(y)[4 * x + c] / 257.0 : m.row(y)[4 * x + c];
    return sum / (3.0 * (x1 - x0) * (y1 - y0));
  };
  const double skyRaw = mean(*raw, 800, 58, 825, 76), skyHealed = mean(*healed, 800, 58, 825, 76);
  // The sky box ends at x 825, outside the brush, so the heal must leave it exactly as it was.
  EXPECT_EQ(skyRaw, skyHealed);
  // The glyph has to stand out by more than 8 levels before the heal, so that coming within 3
  // afterwards means something.
  EXPECT_GT(std::fabs(mean(*raw, 836, 60, 845, 74) - skyRaw), 8);
  EXPECT_LT(std::fabs(mean(*healed, 836, 60, 845, 74) - skyHealed), 3);
}
