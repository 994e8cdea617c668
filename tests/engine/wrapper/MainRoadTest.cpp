/*
 * Takes an in-process engine through its main sequence of commands: make or find a picture, load
 * it, analyse it, then render or export it. The steps share state inside the engine, since a load
 * hands out the handle that later commands name, and the commands ending in __with_last_analysis
 * or _with_last_analysis rely on an earlier analyze. Besides the synthetic chart there are real
 * files from the test data, a list of requests that must fail with exact messages, and crops that
 * must not grow past the size asked for.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/ExportWorkFiles.hpp"

#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/TestData.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

namespace fs = std::filesystem;
using namespace kv;
using J = nlohmann::json;

namespace {

using Session = kvtest::EngineSession;

struct Scratch : kvtest::ScratchFolder {
  Scratch() : ScratchFolder("kv-road") {}
};

// Regions are fractions of the picture. On the 1200-pixel-wide chart the base covers columns 0 to
// 120 and the photo the rest, so the two don't overlap.
const J kBaseRegion = {{"x", 0}, {"y", 0}, {"w", 0.1}, {"h", 1}};
const J kPhotoRegion = {{"x", 0.1}, {"y", 0}, {"w", 0.9}, {"h", 1}};

std::string shared(const char* name) { return kvtest::testDataPath(name); }

}  // namespace

TEST(MainRoad, SyntheticChartFromLoadToExport) {
  Scratch s;
  Session e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  // The cache written by this load is what the load at the end of the test depends on.
  const J load = e.send({{"id", 2}, {"cmd", "load"},
                            {"params", {{"path", s / "chart.tif"}, {"previewPath", s / "p/preview.jpg"},
                                        {"cachePath", s / "chart.kvic"}}}});
  ASSERT_TRUE(load["ok"]) << load;
  EXPECT_EQ(load["result"]["handle"], 1);
  EXPECT_EQ(load["result"]["width"], 1200);
  EXPECT_EQ(load["result"]["decodeMode"], "standardImage");
  EXPECT_TRUE(load["result"]["cacheWritten"]);
  EXPECT_TRUE(fs::exists(s / "p/preview.jpg"));

  const J analyze = e.send({{"id", 3}, {"cmd", "analyze"},
                               {"params", {{"handle", 1}, {"filmBaseRegion", kBaseRegion}, {"photoRegion", kPhotoRegion}}}});
  ASSERT_TRUE(analyze["ok"]) << analyze;
  const J fb = analyze["result"]["filmBase"];
  // The chart is synthetic, so its film base is known beforehand and can be held to a tolerance of
  // 0.001.
  EXPECT_NEAR(fb["red"].get<double>(), 0.19, 1e-3);
  EXPECT_NEAR(fb["green"].get<double>(), 0.104, 1e-3);
  EXPECT_NEAR(fb["blue"].get<double>(), 0.051, 1e-3);
  EXPECT_NEAR(fb["whiteDensityGreen"].get<double>(), 2.0, 0.05);

  const J render = e.send({{"id", 4}, {"cmd", "__render_with_last_analysis"},
                              {"params", {{"handle", 1}, {"path", s / "r/preview.png"}, {"maxDimension", 600}}}});
  ASSERT_TRUE(render["ok"]) << render;
  // The longer side becomes the maximum and the other follows: 1200 by 800 at 600 gives 600 by
  // 400.
  EXPECT_EQ(render["result"]["width"], 600);
  EXPECT_EQ(render["result"]["height"], 400);
  // Negative zero is included because it compares equal to 0, so it must be refused as well.
  for (const J bad : {J(0), J(-600), J(-0.0)}) {
    const J r = e.send({{"id", 4}, {"cmd", "__render_with_last_analysis"},
                        {"params", {{"handle", 1}, {"path", s / "r/bad.png"}, {"maxDimension", bad}}}});
    EXPECT_FALSE(r["ok"]) << bad;
  }
  const J zero = e.send({{"id", 4}, {"cmd", "__render_with_last_analysis"},
                         {"params", {{"handle", 1}, {"path", s / "r/bad.png"}, {"maxDimension", 0}}}});
  EXPECT_EQ(zero["error"], "maxDimension must be a finite number above 0");

  struct Case { const char* name; int depth; };
  // The bit depth follows the destination type, as no depth is asked for: 8 for JPEG, 16 for TIFF
  // and PNG.
  for (const auto& c : {Case{"out16.tif", 16}, Case{"out8.jpg", 8}, Case{"out16.png", 16}}) {
    e.lines.clear();
    e.engine.handle(J({{"id", 5}, {"cmd", "__export_with_last_analysis"},
                          {"params", {{"handle", 1}, {"path", s / c.name}, {"colorSpace", "sRGB"}}}})
                        .dump());
    // Three progress lines, then the reply. Their order is checked because it tells a caller how
    // far the export has come.
    ASSERT_EQ(e.lines.size(), 4u);
    EXPECT_EQ(e.lines[0]["progress"], "decode");
    EXPECT_EQ(e.lines[1]["progress"], "retouch");
    EXPECT_EQ(e.lines[2]["progress"], "convert");
    ASSERT_TRUE(e.lines[3]["ok"]) << e.lines[3];
    EXPECT_EQ(e.lines[3]["result"]["width"], 1200);
    const auto props = imageio::readProperties(s / c.name);
    ASSERT_TRUE(props);
    EXPECT_EQ(props->depth, c.depth) << c.name;
  }
  // Nothing is left in the export work folder.
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(exportProcessFolder(), ec) || fs::is_empty(exportProcessFolder(), ec));

  // A second load of the same file comes from the cache, even once the source is gone.
  fs::remove(s / "chart.tif");
  // The request still names the removed source. The reply has to admit that it is missing, and the
  // load gets a new handle although the picture was loaded before.
  const J again = e.send({{"id", 6}, {"cmd", "load"},
                             {"params", {{"path", s / "chart.tif"}, {"cachePath", s / "chart.kvic"}}}});
  ASSERT_TRUE(again["ok"]) << again;
  EXPECT_TRUE(again["result"]["fromCache"]);
  EXPECT_TRUE(again["result"]["sourceMissing"]);
  EXPECT_EQ(again["result"]["handle"], 2);
}

TEST(MainRoad, RealFilesLoad) {
  Session e;
  const J scan = e.send({{"id", 1}, {"cmd", "load"}, {"params", {{"path", shared("negative-scan-street.jpg")}}}});
  ASSERT_TRUE(scan["ok"]) << scan;
  EXPECT_EQ(scan["result"]["decodeMode"], "standardImage");
  // No regions are given here, so the engine has to find the film base by itself.
  const J analyzed = e.send({{"id", 2}, {"cmd", "analyze"}, {"params", {{"handle", 1}}}});
  ASSERT_TRUE(analyzed["ok"]) << analyzed;
  EXPECT_GT(analyzed["result"]["filmBase"]["red"].get<double>(), analyzed["result"]["filmBase"]["blue"].get<double>())
      << "an orange mask is red-heavy";
  const J dng = e.send({{"id", 3}, {"cmd", "load"}, {"params", {{"path", shared("colorchart-canon550d.dng")}}}});
  ASSERT_TRUE(dng["ok"]) << dng;
  EXPECT_EQ(dng["result"]["decodeMode"], "appleRAW");
  const std::string dcp = "/usr/share/rawtherapee/dcpprofiles/Canon EOS 550D.dcp";
  // The profile belongs to an installed RawTherapee, so this part runs only where that file
  // exists.
  if (fs::exists(dcp)) {
    const J profiled = e.send({{"id", 4}, {"cmd", "load"},
                                  {"params", {{"path", shared("colorchart-canon550d.dng")}, {"cameraProfile", dcp}}}});
    ASSERT_TRUE(profiled["ok"]) << profiled;
    EXPECT_EQ(profiled["result"]["cameraProfile"], "applied");
    // This is the third successful load of the session, after the scan and the plain DNG, hence
    // handle 3.
    const J white = e.send({{"id", 5}, {"cmd", "analyze"}, {"params", {{"handle", 3}}}});
    ASSERT_TRUE(white["ok"]) << white;
    EXPECT_EQ(white["result"]["filmBase"]["cameraWhite"].size(), 3u) << "estimated from the camera-native preview";
  }
}

TEST(MainRoad, Failures) {
  Scratch s;
  Session e;
  struct Case { J request; std::string error; };
  std::ofstream(s / "broken.jpg") << "not a jpeg at all";
  // Two cases also fix the order of checks: a rotation of 45 is refused before the missing file is
  // noticed, and the missing analysis is reported before handle 1, which was never loaded.
  const Case cases[] = {
      {{{"id", 1}, {"cmd", "unload"}, {"params", {{"handle", 9}}}}, "unknown handle 9"},
      {{{"id", 2}, {"cmd", "analyze"}, {"params", {{"handle", 9}}}}, "unknown handle 9"},
      {{{"id", 3}, {"cmd", "load"}, {"params", {{"path", s / "missing.tif"}}}}, "找不到原檔：" + (s / "missing.tif")},
      {{{"id", 4}, {"cmd", "load"}, {"params", {{"path", s / "missing.tif"}, {"rotate", 45}}}},
       "rotate must be 0 | 90 | 180 | 270"},
      {{{"id", 5}, {"cmd", "__render_with_last_analysis"}, {"params", {{"handle", 1}, {"path", s / "x.png"}}}},
       "no previous analysis"},
  };
  for (const auto& c : cases) {
    const J r = e.send(c.request);
    EXPECT_FALSE(r["ok"]) << c.request;
    EXPECT_EQ(r["error"], c.error) << c.request;
  }
  // This file exists but can't be decoded. The message gives only its name, whereas the one for a
  // missing file gives the full path.
  const J broken = e.send({{"id", 6}, {"cmd", "load"}, {"params", {{"path", s / "broken.jpg"}}}});
  EXPECT_FALSE(broken["ok"]);
  EXPECT_EQ(broken["error"], "无法打开图像：broken.jpg");
  // A failed load takes no handle number.
  ASSERT_TRUE(e.send({{"id", 7}, {"cmd", "synth"}, {"params", {{"path", s / "c.tif"}}}})["ok"]);
  // -90 is accepted although the message above lists only 0 to 270. The chart's 1200 by 800 then
  // has a width of 800.
  const J ok = e.send({{"id", 8}, {"cmd", "load"}, {"params", {{"path", s / "c.tif"}, {"rotate", -90}}}});
  ASSERT_TRUE(ok["ok"]) << ok;
  EXPECT_EQ(ok["result"]["handle"], 1);
  EXPECT_EQ(ok["result"]["width"], 800) << "a quarter turn exchanges the sides";
  EXPECT_TRUE(e.send({{"id", 9}, {"cmd", "unload"}, {"params", {{"handle", 1}}}})["ok"]);
  // Unloading is not repeatable: the handle is unknown as soon as the first unload has succeeded.
  EXPECT_EQ(e.send({{"id", 10}, {"cmd", "unload"}, {"params", {{"handle", 1}}}})["error"], "unknown handle 1");
}


TEST(MainRoad, ACroppedRenderStaysWithinItsMaximum) {
  Scratch s;
  Session e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  ASSERT_TRUE(e.send({{"id", 2}, {"cmd", "load"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  ASSERT_TRUE(e.send({{"id", 3}, {"cmd", "analyze"},
                      {"params", {{"handle", 1}, {"filmBaseRegion", kBaseRegion}, {"photoRegion", kPhotoRegion}}}})["ok"]);
  const J defaults = e.send({{"id", 4}, {"cmd", "defaults"}})["result"];
  // A copy of the default conversion with only the film type changed, so the second render below
  // treats the same picture as a positive.
  J slide = defaults["conversion"];
  slide["negativeType"] = "彩色正片 / 反转片";
  // Crops whose edges fall between pixels, at the sizes of the interactive and the full image.
  const J crops[] = {{{"x", 0.1234}, {"y", 0.0517}, {"w", 0.5}, {"h", 0.6}},
                     {{"x", 0.0003}, {"y", 0.3331}, {"w", 0.9996}, {"h", 0.3333}}};
  // On the full chart the first crop runs from column 148.08 to 748.08, which is 600 wide.
  // Rounding both edges outwards would give 148 to 749, or 601 pixels, one more than the largest
  // maximum below.
  for (const J& crop : crops) {
    // 65.5 stands for a maximum that is no whole number; the longer side is then expected to be
    // 65.
    for (const double maxDim : {64.0, 65.5, 600.0}) {
      SCOPED_TRACE(crop.dump() + " at " + std::to_string(maxDim));
      const J negative = e.send({{"id", 5}, {"cmd", "__render_with_last_analysis"},
                                 {"params", {{"handle", 1}, {"path", s / "neg.png"}, {"maxDimension", maxDim},
                                             {"cropRegion", crop}}}});
      const J positive = e.send({{"id", 6}, {"cmd", "render"},
                                 {"params", {{"handle", 1}, {"path", s / "pos.png"}, {"maxDimension", maxDim},
                                             {"cropRegion", crop}, {"conversion", slide}, {"edits", defaults["edits"]},
                                             {"positiveAnalysis", defaults["positiveAnalysis"]}}}});
      // Both kinds of render are held to the same size, since the same crop and maximum were given
      // to each.
      for (const J& r : {negative, positive}) {
        ASSERT_TRUE(r["ok"]) << r;
        const int w = r["result"]["width"], h = r["result"]["height"];
        // Stricter than staying within the maximum: the longer side must reach it exactly, so a
        // picture one pixel short fails too.
        EXPECT_EQ(std::max(w, h), int(maxDim)) << r;
      }
    }
  }
}
