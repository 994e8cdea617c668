// Noise reduction and film-hole whitening through the render command, on the real negative scan.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/platform/imageio/ImageReader.hpp"
#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

#include "tests/engine/TestData.hpp"

using namespace kv;
using J = nlohmann::json;

namespace {

using Session = kvtest::EngineSession;

// Fails the test if the file does not open or has another pixel format, because the callers read
// the rows as 8-bit or 16-bit values on the strength of it. It uses EXPECT because gtest's ASSERT
// macros need a function returning void, and hands back an empty bitmap when there is nothing to
// decode.
img::Bitmap readImage(const std::string& path, img::PixelFormat format) {
  const auto src = imageio::ImageSource::open(path);
  EXPECT_TRUE(src) << path;
  auto b = src ? src->decode() : std::nullopt;
  EXPECT_TRUE(b && b->format == format) << path;
  return b ? *b : img::Bitmap{};
}

// The scan opened and analysed, and render parameters made from the defaults, with the
// conversion's own sprocket handling off so the holes show what the whitening does.
struct StreetScan {
  // Declared before the session, so it is destroyed after it and the folder outlives the engine
  // that uses its files.
  kvtest::ScratchFolder s{"kv-retouch"};
  Session e;
  J base;
  StreetScan() {
    const J load = e.send({{"id", 1}, {"cmd", "load"},
                           {"params", {{"path", kvtest::testDataPath("negative-scan-street.jpg")},
                                       {"previewPath", s / "preview.jpg"}, {"cachePath", s / "scan.kvic"}}}});
    EXPECT_TRUE(load["ok"]) << load;
    // Given to the analysis and to each render alike. It spans x 0.08 to 0.93 and y 0.05 to 0.91;
    // the tests compare pixels a little inside that.
    const J photo = {{"x", 0.08}, {"y", 0.05}, {"w", 0.85}, {"h", 0.86}};
    // The film base is measured in a thin band just above the photo region: it ends at y 0.045,
    // where the photo starts at 0.05.
    const J analyze = e.send({{"id", 2}, {"cmd", "analyze"},
                              {"params", {{"handle", 1}, {"filmBaseRegion", {{"x", 0.3}, {"y", 0.035}, {"w", 0.3}, {"h", 0.01}}},
                                          {"photoRegion", photo}}}});
    EXPECT_TRUE(analyze["ok"]) << analyze;
    const J defaults = e.send({{"id", 3}, {"cmd", "defaults"}})["result"];
    // Only the film base comes from the analysis. Conversion and edits are the engine's defaults,
    // so the renders do not depend on what else the analysis proposes.
    base = {{"handle", 1}, {"filmBase", analyze["result"]["filmBase"]}, {"conversion", defaults["conversion"]},
            {"edits", defaults["edits"]}, {"photoRegion", photo}, {"maxDimension", 1200}};
    base["conversion"]["whiteSprocketHoles"] = false;
  }
  // Works on a copy of the base parameters, so one render's extras do not reach the next. update
  // replaces whole top-level keys: an extra {"maxDimension", null} takes the place of the 1200,
  // and a nested object is swapped, not merged.
  img::Bitmap render(const char* name, const J& extra, const char* cmd = "render",
                     img::PixelFormat format = img::PixelFormat::RGBA8) {
    J p = base;
    p["path"] = s / name;
    p.update(extra);
    const J r = e.send({{"id", 4}, {"cmd", cmd}, {"params", p}});
    EXPECT_TRUE(r["ok"]) << r;
    return readImage(s / name, format);
  }
};

// For RGBA8 bitmaps only: four bytes to a pixel. The 16-bit exports are read through rowAs
// instead.
const uint8_t* px(const img::Bitmap& b, int x, int y) { return b.row(y) + 4 * x; }

TEST(RetouchRender, SprocketHolesOfTheRealScanComeOutWhiteAndThePictureStays) {
  StreetScan scan;
  const img::Bitmap plain = scan.render("plain.png", J::object());
  const img::Bitmap holes = scan.render("holes.png", {{"holes", {{"strength", 100}, {"feather", 0}}}});
  ASSERT_EQ(plain.width, 1200);
  ASSERT_EQ(holes.width, plain.width);
  ASSERT_EQ(holes.height, plain.height);
  // Hole centres in the 1200-pixel preview, top and bottom rows of the strip (looked up on the
  // rendered image): black in the positive, white once whitened.
  for (const auto& [x, y] : {std::pair{127, 16}, std::pair{265, 15}, std::pair{536, 15}, std::pair{948, 15},
                             std::pair{126, 748}, std::pair{948, 747}}) {
    // The unretouched render is checked as well: a hole that was already bright would make the
    // whitening look as if it worked.
    const uint8_t *a = px(plain, x, y), *b = px(holes, x, y);
    EXPECT_LT(std::max({a[0], a[1], a[2]}), 30) << x << "," << y;
    EXPECT_GT(std::min({b[0], b[1], b[2]}), 200) << x << "," << y;
  }
  // The picture inside the photo region is untouched, byte for byte.
  long changed = 0;
  // The bounds sit slightly inside the photo region, so rounding at its border does not matter. At
  // 1200 pixels wide the columns run from 108 to 1103, and all four channels are compared.
  for (int y = int(0.07 * holes.height); y < int(0.9 * holes.height); ++y)
    for (int x = int(0.09 * holes.width); x < int(0.92 * holes.width); ++x)
      changed += !std::equal(px(plain, x, y), px(plain, x, y) + 4, px(holes, x, y));
  EXPECT_EQ(changed, 0);
}

TEST(RetouchRender, AnExportWhitensTheHolesThroughFinishing) {
  StreetScan scan;
  // A null limit replaces the 1200 of the base parameters, so the export keeps the scan's full
  // width of 3600.
  const J full = {{"maxDimension", nullptr}};
  const img::Bitmap plain = scan.render("plain.tif", full, "export", img::PixelFormat::RGBA16);
  J holesAsked = full;
  holesAsked["holes"] = {{"strength", 100}};
  const img::Bitmap holes = scan.render("holes.tif", holesAsked, "export", img::PixelFormat::RGBA16);
  ASSERT_EQ(holes.width, 3600);
  ASSERT_EQ(plain.width, holes.width);
  // The 1200-pixel preview's hole centres, three times further out.
  for (const auto& [x, y] : {std::pair{381, 48}, std::pair{1608, 45}, std::pair{2844, 2241}}) {
    // The offset counts 16-bit values, four to a pixel, not bytes.
    const uint16_t *a = plain.rowAs<uint16_t>(y) + 4 * x, *b = holes.rowAs<uint16_t>(y) + 4 * x;
    // On the 8-bit scale 8000 is about 31 and 60000 about 233, close to the limits used for the
    // preview.
    EXPECT_LT(std::max({a[0], a[1], a[2]}), 8000) << x << "," << y;
    EXPECT_GT(std::min({b[0], b[1], b[2]}), 60000) << x << "," << y;
  }
  long changed = 0;
  // One comparison covers a whole row of the photo here, so changed counts rows and not pixels.
  for (int y = int(0.07 * holes.height); y < int(0.9 * holes.height); ++y)
    changed += !std::equal(plain.rowAs<uint16_t>(y) + 4 * int(0.09 * holes.width),
                           plain.rowAs<uint16_t>(y) + 4 * int(0.92 * holes.width),
                           holes.rowAs<uint16_t>(y) + 4 * int(0.09 * holes.width));
  EXPECT_EQ(changed, 0);
}

TEST(RetouchRender, NoiseReductionRendersAndLeavesLevelsAlone) {
  StreetScan scan;
  const img::Bitmap plain = scan.render("plain.png", J::object());
  // Noise reduction asked for with both amounts at zero must change nothing, which is checked
  // below to the byte.
  const img::Bitmap zero = scan.render("zero.png", {{"noise", {{"luminance", 0}, {"color", 0}}}});
  const img::Bitmap reduced = scan.render("reduced.png", {{"noise", {{"luminance", 80}, {"color", 80}}}});
  EXPECT_TRUE(std::equal(plain.data.get(), plain.data.get() + plain.rowBytes * size_t(plain.height), zero.data.get()));
  // Smoother: neighbouring pixels differ less; the same overall level.
  double dPlain = 0, dReduced = 0, mPlain = 0, mReduced = 0;
  // The box lies inside the photo, clear of the holes and the film edge. Both renders are summed
  // over the same pixels, so the totals can be compared without dividing by their number.
  for (int y = 100; y < 700; ++y)
    for (int x = 150; x < 1050; ++x)
      for (int c = 0; c < 3; ++c) {
        dPlain += std::abs(px(plain, x + 1, y)[c] - px(plain, x, y)[c]);
        dReduced += std::abs(px(reduced, x + 1, y)[c] - px(reduced, x, y)[c]);
        mPlain += px(plain, x, y)[c], mReduced += px(reduced, x, y)[c];
      }
  // Differences between neighbours must fall by at least a fifth. The level may move by 2 percent
  // at most, so darkening the picture cannot pass for smoothing.
  EXPECT_LT(dReduced, dPlain * 0.8);
  EXPECT_NEAR(mReduced, mPlain, mPlain * 0.02);
}

}  // namespace
