/*
 * Calls the neutral, exif and synth commands directly on an Engine and checks the returned values
 * and the files written. Refused input shows up as an EngineError from neutral and synth, while
 * exif on an absent file returns empty fields. Files live in a temporary folder that is removed
 * with its guard object.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/wrapper/Engine.hpp"

using namespace kv;
namespace fs = std::filesystem;

namespace {

struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/kv-aux-XXXXXX";
    dir = mkdtemp(t);
  }
  ~Scratch() { fs::remove_all(dir); }
};

Engine quietEngine() {
  return Engine([](std::string_view) { return true; });
}

}  // namespace

TEST(NeutralCommand, TemperatureAndTint) {
  Engine e = quietEngine();
  auto r = e.neutral({{0.2, 0.2, 0.2}});
  EXPECT_EQ(r.temperature, 0);
  EXPECT_EQ(r.tint, 0);
  // Green 0.2 is the geometric mean of 0.1 and 0.4, so there is no tint, only temperature.
  r = e.neutral({{0.1, 0.2, 0.4}});
  EXPECT_DOUBLE_EQ(r.temperature, 500);
  EXPECT_DOUBLE_EQ(r.tint, 0);
  // Too few values, too many, each limit itself, since the range is open, and a NaN.
  for (const auto& bad : std::vector<std::vector<double>>{
           {0.2, 0.2}, {0.2, 0.2, 0.2, 0.2}, {0.008, 0.2, 0.2}, {0.2, 0.97, 0.2}, {NAN, 0.2, 0.2}}) {
    try {
      e.neutral({bad});
      ADD_FAILURE() << "accepted " << bad.size() << " values";
    } catch (const EngineError& err) {
      EXPECT_STREQ(err.what(), "rgb must be three finite values in (0.008, 0.97)");
    }
  }
}

TEST(ExifCommand, ExposureFromTheFileFacts) {
  Scratch s;
  Engine e = quietEngine();
  EXPECT_FALSE(e.exif({(s.dir / "missing.jpg").string()}).exposureTime);
  auto b = img::Bitmap::allocate(16, 16, img::PixelFormat::RGBA8, color::srgb());
  const auto jpg = (s.dir / "shot.jpg").string();
  ASSERT_EQ(imageio::writeImage(jpg, *b, imageio::ImageType::jpeg).status, imageio::WriteStatus::ok);
  if (std::system("command -v exiftool > /dev/null") != 0) GTEST_SKIP() << "exiftool not installed";
  // The ASSERT leaves only this lambda, so the test itself runs on after a failed call.
  const auto tag = [&](const std::string& args) {
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original " + args + " '" + jpg + "' > /dev/null").c_str()), 0);
  };
  tag("-ExposureTime=1/125 -FNumber=8 -ISO=400");
  auto r = e.exif({jpg});
  ASSERT_TRUE(r.exposure);
  // ISO times seconds over the squared f-number: 400 * 0.008 / 64 = 0.05.
  EXPECT_NEAR(*r.exposure, 400 * 0.008 / 64, 1e-9);
  EXPECT_EQ(r.iso, 400);
  tag("-ISO=");
  r = e.exif({jpg});
  EXPECT_NEAR(*r.exposure, 100 * 0.008 / 64, 1e-9) << "no ISO counts as 100";
  tag("-ExposureTime=0");
  EXPECT_FALSE(e.exif({jpg}).exposure);
}

TEST(SynthCommand, WritesTheChart) {
  Scratch s;
  Engine e = quietEngine();
  // Neither folder exists yet, so synth has to create both.
  const auto path = (s.dir / "new" / "folder" / "chart.tif").string();
  const auto r = e.synth({path});
  EXPECT_EQ(r.path, path);
  EXPECT_EQ(r.width, 1200);
  // The left tenth of the width is film base and the other nine tenths are the photo.
  EXPECT_EQ(r.photoRegion, (Rect{0.1, 0, 0.9, 1}));
  EXPECT_EQ(r.filmBaseRegion, (Rect{0, 0, 0.1, 1}));
  const auto src = imageio::ImageSource::open(path);
  ASSERT_TRUE(src);
  const auto bitmap = src->decode(0);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->format, img::PixelFormat::RGBA16);
  ASSERT_TRUE(bitmap->colorSpace);
  EXPECT_NEAR(bitmap->colorSpace->luminanceWeights()[0], 0.2880402, 1e-4) << "tagged linear ProPhoto";
  const auto value = [&](int x, int y, int c) { return bitmap->rowAs<uint16_t>(y)[4 * x + c] / 65535.0; };
  EXPECT_NEAR(value(10, 400, 0), 0.19, 1e-4);                    // film base
  EXPECT_NEAR(value(1199, 0, 1), 0.104 / 100, 2e-5);             // density 2.0
  // Rows 532 and 533 lie on either side of the border between wedge and patches, which pins its
  // position to the pixel.
  EXPECT_NEAR(value(170, 532, 2), 0.051 / std::pow(10, 0.0), 1e-4);  // wedge step 0, last wedge row
  EXPECT_NEAR(value(170, 533, 0), 0.19 / std::pow(10, 0.4), 1e-4);   // first patch row: patch 0
  EXPECT_NEAR(value(170, 533, 1), 0.104 / 10, 1e-4);
  try {
    // Folders cannot be created under /proc, not even by root.
    e.synth({"/proc/kv-cannot/chart.tif"});
    ADD_FAILURE();
  } catch (const EngineError&) {
  }
}
