/*
 * Renders a synthetic chart with and without local masks and compares the resulting files. Chart
 * brings an engine to the state that rendering needs, and each test then makes a reference picture
 * and one or more variants through the same render call, so any difference comes from the masks.
 * The comparison is by bytes where a mask must do nothing, by the centre of the brightened area
 * where its place matters, and by colour for the overlay.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/retouch/MaskGeometry.hpp"
#include "engine/wrapper/Engine.hpp"
#include "tests/engine/wrapper/EngineProcess.hpp"
#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

namespace fs = std::filesystem;
using namespace kv;
using J = nlohmann::json;

namespace {

// A loaded and analysed synthetic chart; renders go through the last analysis.
struct Chart {
  // Declared before the engine, so the folder is destroyed after it.
  kvtest::ScratchFolder s{"kv-masks"};
  kvtest::EngineSession e;
  Chart() {
    // The fatal ASSERT macros return from the function and can't be used in a constructor, so a
    // failed setup step is recorded but the test goes on.
    EXPECT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
    EXPECT_TRUE(e.send({{"id", 2}, {"cmd", "load"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
    const J base = {{"x", 0}, {"y", 0}, {"w", 0.1}, {"h", 1}}, photo = {{"x", 0.1}, {"y", 0}, {"w", 0.9}, {"h", 1}};
    EXPECT_TRUE(e.send({{"id", 3}, {"cmd", "analyze"},
                        {"params", {{"handle", 1}, {"filmBaseRegion", base}, {"photoRegion", photo}}}})["ok"]);
  }
  // Renders with `extra` params into `name`; the reply.
  J render(const std::string& name, const J& extra) {
    J params = {{"handle", 1}, {"path", s / name}, {"maxDimension", 400}};
    // Keys in extra win over the defaults, so a maxDimension of 300 given by a test replaces the
    // 400.
    params.update(extra);
    return e.send({{"id", 4}, {"cmd", "__render_with_last_analysis"}, {"params", params}});
  }
};

const J kRadial = {{"kind", "radial"}, {"center", {0.62, 0.35}}, {"rx", 0.08}, {"ry", 0.08}, {"feather", 20}};

J exposureMask(const J& extra = J::object()) {
  J m = {{"components", {kRadial}}, {"adjust", {{"exposure", 2}}}};
  // update replaces whole top-level keys: an extra "adjust" would drop the exposure and not merge
  // with it.
  m.update(extra);
  return m;
}

}  // namespace

TEST(LocalMaskRender, MasksThatDoNothingLeaveTheFileByteIdentical) {
  Chart c;
  ASSERT_TRUE(c.render("plain.png", J::object())["ok"]);
  const std::string plain = test::readFile(c.s / "plain.png");
  struct Case {
    const char* name;
    J extra;
  };
  // A list of one mask has only index 0, so overlay index 1 is just past its end. The last case
  // sends no masks at all.
  const Case cases[] = {
      {"hidden mask", {{"masks", {exposureMask({{"hidden", true}})}}}},
      {"amount zero", {{"masks", {exposureMask({{"amount", 0}})}}}},
      {"all sliders zero", {{"masks", {{{"components", {kRadial}}, {"adjust", {{"exposure", 0}, {"contrast", 0}}}}}}}},
      {"no components", {{"masks", {{{"components", J::array()}, {"adjust", {{"exposure", 1}}}}}}}},
      {"overlay index past the end", {{"masks", {exposureMask({{"hidden", true}})}}, {"maskOverlay", 1}}},
      {"overlay index below zero", {{"maskOverlay", -1}}},
  };
  for (const auto& k : cases) {
    const J r = c.render("case.png", k.extra);
    ASSERT_TRUE(r["ok"]) << k.name << r;
    // Compared inside EXPECT_TRUE, so a mismatch doesn't print two binary files.
    EXPECT_TRUE(test::readFile(c.s / "case.png") == plain) << k.name;
  }
}

// The brightened spot of a radial mask sits where the mask was drawn on the source, whether the
// preview is straightened, cropped or reduced.
TEST(LocalMaskRender, RadialMaskKeepsItsPlaceOnThePicture) {
  Chart c;
  struct Case {
    const char* name;
    double angle;
    std::optional<Rect> crop;
    double maxDimension;
  };
  const Case cases[] = {
      {"plain reduced preview", 0, std::nullopt, 300},
      {"straightened", 4, std::nullopt, 400},
      {"straightened and cropped", -3, Rect{0.3, 0.1, 0.6, 0.7}, 250},
  };
  for (const auto& k : cases) {
    J extra = {{"straightenAngle", k.angle}, {"maxDimension", k.maxDimension}};
    if (k.crop) extra["cropRegion"] = {{"x", k.crop->x}, {"y", k.crop->y}, {"w", k.crop->w}, {"h", k.crop->h}};
    // The reference has the same angle, crop and size, which leaves the mask as the only
    // difference.
    ASSERT_TRUE(c.render("base.png", extra)["ok"]) << k.name;
    extra["masks"] = {exposureMask()};
    const J r = c.render("masked.png", extra);
    ASSERT_TRUE(r["ok"]) << k.name << r;
    const auto a = imageio::ImageSource::open(c.s / "base.png")->decode();
    const auto b = imageio::ImageSource::open(c.s / "masked.png")->decode();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->width, b->width);
    // step is the number of bytes in a channel: 2 for RGBA16, otherwise 1.
    const int w = a->width, h = a->height, step = a->format == img::PixelFormat::RGBA16 ? 2 : 1;
    double sx = 0, sy = 0, sw = 0;
    for (int row = 0; row < h; ++row)
      for (int x = 0; x < w; ++x) {
        const uint8_t *p = a->row(row) + 4 * step * x, *q = b->row(row) + 4 * step * x;
        double d = 0;
        // Takes the high byte of a little-endian 16-bit channel: for channel 1 with step 2 that is
        // byte 3, and with step 1 it is byte 1. Darkened channels count as 0.
        for (int ch = 0; ch < 3; ++ch) d += std::max(0, int(q[ch * step + step - 1]) - int(p[ch * step + step - 1]));
        // Sums pixel centres weighted by their brightening. y is counted from the bottom to match
        // mapPoint, so row 0 of a 200-row picture is at 199.5.
        sx += d * (x + 0.5), sy += d * (h - row - 0.5), sw += d;
      }
    ASSERT_GT(sw, 0) << k.name;
    // The masks refer to the source: 1200 × 800 for the chart (only its shape matters here).
    const MaskGeometry g{1200, 800, k.angle, k.crop, double(w), double(h)};
    const MaskPoint want = g.mapPoint(0.62, 0.35);
    // Dividing by the total weight gives the centre of the spot, which may be off by 1.5 output
    // pixels.
    EXPECT_NEAR(sx / sw, want.x, 1.5) << k.name;
    EXPECT_NEAR(sy / sw, want.y, 1.5) << k.name;
  }
}

TEST(LocalMaskRender, OverlayTintsTheChosenMaskEvenWhenHidden) {
  Chart c;
  ASSERT_TRUE(c.render("plain.png", J::object())["ok"]);
  const J r = c.render("overlay.png", {{"masks", {exposureMask({{"hidden", true}})}}, {"maskOverlay", 0}});
  ASSERT_TRUE(r["ok"]) << r;
  const auto a = imageio::ImageSource::open(c.s / "plain.png")->decode();
  const auto b = imageio::ImageSource::open(c.s / "overlay.png")->decode();
  ASSERT_TRUE(a && b);
  // The pointers below step 4 bytes per pixel, which holds only for 8-bit RGBA.
  ASSERT_EQ(a->format, img::PixelFormat::RGBA8);
  // Inside the mask the picture leans to orange-red; far from it nothing changes.
  const int w = a->width, h = a->height;
  // The mask's centre as a pixel: at a width of 400, 0.62 falls on column 248.
  const int cx = int(0.62 * w), cy = int(0.35 * h);
  const uint8_t *p = a->row(cy) + 4 * cx, *q = b->row(cy) + 4 * cx;
  // Red minus blue has to grow by more than 40 levels, so a mere change in brightness is not
  // enough.
  EXPECT_GT(int(q[0]) - int(q[2]), int(p[0]) - int(p[2]) + 40);
  // The mask is centred at 0.35 of the height with a radius of 0.08, so the bottom row lies far
  // outside it.
  EXPECT_TRUE(std::equal(a->row(h - 1), a->row(h - 1) + 4 * w, b->row(h - 1)));
}
