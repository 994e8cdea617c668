/*
 * Sends JSON commands to an in-process engine and checks the files that finishing produces: size,
 * bit depth, metadata, watermark and size limit. One part finishes an existing picture through
 * __adjust_file, the other finishes during an export, which first needs a chart to be made, loaded
 * and analysed in the same session. Replies are checked together with what is on disk, since a
 * failed command must leave neither a destination file nor a work file. ImageMagick and exiftool
 * are used only where they are installed.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/ExportWorkFiles.hpp"
#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

namespace fs = std::filesystem;
using namespace kv;
using J = nlohmann::json;

namespace {

// A folder that was never made counts as empty. The error_code overloads don't throw, and is_empty
// returns false on an error, so a folder that can't be listed counts as not empty.
bool workFolderEmpty() {
  std::error_code ec;
  return !fs::exists(exportProcessFolder(), ec) || fs::is_empty(exportProcessFolder(), ec);
}

// 16-bit sRGB picture with a bright left half, made by ImageMagick when it is there (so the reader
// meets a file we did not write), else by our own writer.
std::string picture(const kvtest::ScratchFolder& s, const std::string& name, int w, int h) {
  const std::string path = s / name;
  const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) +
                          " gradient:'#c08040'-'#204080' -depth 16 '" + path + "' 2> /dev/null";
  // The shell returns a non-zero status when convert is absent or fails, and either case falls
  // through to the picture built below.
  if (std::system(cmd.c_str()) == 0 && fs::exists(path)) return path;
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA16, color::srgb());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The row is addressed in 16-bit units, four to a pixel, so pixel x starts at element 4 * x.
      uint16_t* p = b->rowAs<uint16_t>(y) + 4 * x;
      // Over 200 rows red falls from 50000 to 10200 and blue rises from 10000 to 39850, so all
      // values stay within 16 bits; alpha is fully opaque.
      p[0] = uint16_t(50000 - 40000 * y / h), p[1] = 30000, p[2] = uint16_t(10000 + 30000 * y / h), p[3] = 65535;
    }
  EXPECT_TRUE(imageio::writeImage(path, *b, imageio::typeForPath(path)));
  return path;
}

}  // namespace

TEST(AdjustFileCommand, FinishesAnExistingFile) {
  const kvtest::ScratchFolder s("kv-finishcmd");
  kvtest::EngineSession e;
  const std::string src = picture(s, "src.png", 300, 200);
  // A null finish means the request has no such key, and a null note means the reply must have
  // none.
  struct Case {
    const char* name;
    const char* dst;
    J finish;
    int64_t w, h;
    int depth;
    J note;
  };
  // The source is 300 by 200. A long edge of 100 gives a height of 66.67, expected as 66, so sides
  // round down. 0.015 megapixels is 15000 pixels, which at 3:2 is 150 by 100. Where no bitDepth is
  // given, the JPEG files come out with 8 bits and the PNG files keep 16.
  const Case cases[] = {
      {"no finish rewrites into the destination type", "out/plain.jpg", nullptr, 300, 200, 8, nullptr},
      {"long edge and 8 bits", "out/small.tif", {{"longEdge", 100}, {"bitDepth", 8}}, 100, 66, 8, nullptr},
      {"megapixels, 16 bits", "out/mp.png", {{"megapixels", 0.015}, {"sharpen", "glossy"}}, 150, 100, 16, nullptr},
      {"a limit no quality meets", "out/limit.jpg", {{"limitKb", 1}}, 300, 200, 8, "最低品質仍超過 1 KB"},
      {"a limit on PNG does nothing", "out/limit.png", {{"limitKb", 1}}, 300, 200, 16, nullptr},
      {"a watermark", "out/marked.png", {{"watermark", {{"text", "底片 Film"}}}}, 300, 200, 16, nullptr},
      {"metadata", "out/meta.jpg", {{"meta", {{"artist", "Ana"}, {"description", "河岸"}}}, {"ppi", 240}}, 300, 200, 8,
       nullptr},
  };
  for (const auto& c : cases) {
    J params = {{"src", src}, {"path", s / c.dst}};
    if (!c.finish.is_null()) params["finish"] = c.finish;
    const J r = e.send({{"id", 1}, {"cmd", "__adjust_file"}, {"params", params}});
    ASSERT_TRUE(r["ok"]) << c.name << ": " << r;
    EXPECT_EQ(r["result"]["path"], s / c.dst) << c.name;
    EXPECT_EQ(r["result"]["width"], c.w) << c.name;
    EXPECT_EQ(r["result"]["height"], c.h) << c.name;
    // An absent note reads as null here, so a note that turns up unexpectedly fails the case too.
    EXPECT_EQ(r["result"].value("note", J()), c.note) << c.name;
    const auto props = imageio::readProperties(s / c.dst);
    ASSERT_TRUE(props) << c.name;
    EXPECT_EQ(props->pixelWidth, c.w) << c.name;
    EXPECT_EQ(props->depth, c.depth) << c.name;
    // The software tag is expected in each case, even the one that asks for no finishing.
    ASSERT_TRUE(props->tiff && props->tiff->software) << c.name;
    EXPECT_EQ(*props->tiff->software, "korvalinde") << c.name;
  }
  if (std::system("command -v exiftool > /dev/null") == 0) {
    // With -s3 only the values are printed, in the order asked, and -f prints a dash for a missing
    // tag, so a lost tag shows up on its own line and doesn't shift the others. The artist is
    // expected in both Artist and By-line, and the 240 ppi in both the TIFF and the JFIF fields.
    const std::string cmd = "exiftool -s3 -f -IFD0:Software -IFD0:Artist -IPTC:By-line -IPTC:Caption-Abstract "
                            "-IFD0:XResolution -JFIF:XResolution '" + s / "out/meta.jpg" + "'";
    std::string out;
    if (FILE* f = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
      pclose(f);
    }
    EXPECT_EQ(out, "korvalinde\nAna\nAna\n河岸\n240\n240\n");
  }
  // The watermark changed pixels in the bottom-right corner only.
  const auto plain = imageio::ImageSource::open(s / "out/limit.png")->decode(0);
  // limit.png can serve as the unmarked picture because its limit had no effect and both files
  // were made from the same source.
  const auto marked = imageio::ImageSource::open(s / "out/marked.png")->decode(0);
  int changedRight = 0, changedLeft = 0;
  // A 16-bit RGBA pixel takes 8 bytes. Every changed pixel outside the bottom-right quarter is
  // counted in changedLeft, also one at the top right.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x)
      if (std::memcmp(plain->row(y) + 8 * x, marked->row(y) + 8 * x, 8) != 0) (x > 150 && y > 100 ? changedRight : changedLeft)++;
  EXPECT_GT(changedRight, 100);
  EXPECT_EQ(changedLeft, 0);
}

TEST(AdjustFileCommand, RefusesWhatIsNoPicture) {
  const kvtest::ScratchFolder s("kv-finishcmd");
  kvtest::EngineSession e;
  std::ofstream(s / "notes.jpg") << "text, not a picture";
  // One source exists but holds text and the other doesn't exist; both must give the same message
  // with the full path.
  for (const std::string& src : {s / "notes.jpg", s / "missing.png"}) {
    const J r = e.send({{"id", 2}, {"cmd", "__adjust_file"}, {"params", {{"src", src}, {"path", s / "new/out.jpg"}}}});
    EXPECT_EQ(r["error"], "cannot read " + src);
  }
  EXPECT_FALSE(fs::exists(s / "new")) << "no folder is made before the source is known to be a picture";
  const std::string src = picture(s, "ok.png", 20, 10);
  // The source is readable this time, so the command gets as far as making the folder and fails
  // only on the .gif type.
  const J r = e.send({{"id", 3}, {"cmd", "__adjust_file"}, {"params", {{"src", src}, {"path", s / "new/out.gif"}}}});
  EXPECT_EQ(r["error"], "存不進 " + s / "new/out.gif");
  EXPECT_TRUE(fs::is_empty(s / "new")) << "the folder is made, nothing is left in it";
  // Masks that take no part (hidden) leave the file as no masks would.
  const J hidden = {{{"components", {{{"kind", "radial"}}}}, {"adjust", {{"exposure", 1}}}, {"hidden", true}}};
  const J m = e.send({{"id", 4}, {"cmd", "__adjust_file"},
                      {"params", {{"src", src}, {"path", s / "new/m.tif"}, {"masks", hidden}, {"quality", 0.2}}}});
  EXPECT_TRUE(m["ok"]) << m;
}

TEST(ExportFinishing, WorkFileLivesOnlyDuringTheExport) {
  const kvtest::ScratchFolder s("kv-finishcmd");
  kvtest::EngineSession e;
  // The order matters: the exports below reuse the last analysis, which needs a loaded image, and
  // the first load of a session gets handle 1.
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  ASSERT_TRUE(e.send({{"id", 2}, {"cmd", "load"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  const J analyzed = e.send({{"id", 3}, {"cmd", "analyze"},
                             {"params", {{"handle", 1},
                                         {"filmBaseRegion", {{"x", 0}, {"y", 0}, {"w", 0.1}, {"h", 1}}},
                                         {"photoRegion", {{"x", 0.1}, {"y", 0}, {"w", 0.9}, {"h", 1}}}}}});
  ASSERT_TRUE(analyzed["ok"]) << analyzed;
  // The extra keys are merged into the request's params. Size and depth are not looked at when ok
  // is false.
  struct Case {
    const char* name;
    const char* dst;
    J extra;
    bool ok;
    int64_t w, h;
    int depth;
  };
  // The chart is 1200 by 800, so a long edge of 600 gives 600 by 400. The tiny case has to stay
  // last, because its error message is read from e.lines after the loop.
  const Case cases[] = {
      {"8 bits", "e/eight.png", {{"finish", {{"bitDepth", 8}}}}, true, 1200, 800, 8},
      {"long edge, sharpening, watermark, limit", "e/small.jpg",
       {{"finish", {{"longEdge", 600}, {"sharpen", "screen"}, {"watermark", {{"text", "底片"}}}, {"limitKb", 500}}},
        {"quality", 0.8}},
       true, 600, 400, 8},
      {"monochrome", "e/grey.tif", {{"monochrome", true}}, true, 1200, 800, 16},
      {"a destination type nobody writes", "e/out.gif", {{"finish", {{"bitDepth", 8}}}}, false, 0, 0, 0},
      {"a bad colour space after the work file is named", "e/bad.tif",
       {{"finish", {{"ppi", 300}}}, {"colorSpace", "srgb"}}, false, 0, 0, 0},
      {"a failure inside the finishing", "e/tiny.tif", {{"finish", {{"longEdge", 0.2}}}}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    J params = {{"handle", 1}, {"path", s / c.dst}};
    params.update(c.extra);
    e.lines.clear();
    e.engine.handle(J({{"id", 5}, {"cmd", "__export_with_last_analysis"}, {"params", params}}).dump());
    // This refers into e.lines, so it is valid only until the next request clears or extends that
    // vector.
    const J& reply = e.lines.back();
    // Checked before the outcome is known, so failed exports are held to the same rule as
    // successful ones.
    EXPECT_TRUE(workFolderEmpty()) << c.name << ": no work file is left";
    EXPECT_EQ(reply["ok"].get<bool>(), c.ok) << c.name << ": " << reply;
    if (!c.ok) {
      EXPECT_FALSE(fs::exists(s / c.dst)) << c.name;
      continue;
    }
    // Four progress lines and the reply; the finish step is the fourth line, just ahead of the
    // reply.
    ASSERT_EQ(e.lines.size(), 5u) << c.name;
    EXPECT_EQ(e.lines[3]["progress"], "finish") << c.name;
    EXPECT_EQ(reply["result"]["width"], c.w) << c.name;
    EXPECT_EQ(reply["result"]["height"], c.h) << c.name;
    const auto props = imageio::readProperties(s / c.dst);
    ASSERT_TRUE(props) << c.name;
    EXPECT_EQ(props->pixelWidth, c.w) << c.name;
    EXPECT_EQ(props->depth, c.depth) << c.name;
  }
  // The lines are still those of the tiny case. A long edge of 0.2 shrinks 1200 by 800 to 0.2 by
  // 0.13, and both sides round down to 0.
  EXPECT_EQ(e.lines.back()["error"], "cannot allocate 0\u00D70");
  // A negative's film holes make an export finish (the whitening itself may leave the image as it is).
  const J defaults = e.send({{"id", 7}, {"cmd", "defaults"}, {"params", J::object()}})["result"];
  // The plain export command is given its conversion, edits and film base in the request. There is
  // no finish key, so the holes alone must bring about the finish step.
  const J holes = e.send({{"id", 8}, {"cmd", "export"},
                          {"params", {{"handle", 1}, {"path", s / "e/holes.tif"}, {"conversion", defaults["conversion"]},
                                      {"edits", defaults["edits"]}, {"filmBase", analyzed["result"]["filmBase"]},
                                      {"holes", {{"strength", 50}}}}}});
  ASSERT_TRUE(holes["ok"]) << holes;
  ASSERT_EQ(e.lines.size(), 5u);
  EXPECT_EQ(e.lines[3]["progress"], "finish");
  EXPECT_TRUE(workFolderEmpty());
  // Without finishing the file is written directly: no "finish" progress, no work file.
  e.lines.clear();
  // One line fewer than above: three progress lines and the reply.
  e.engine.handle(J({{"id", 6}, {"cmd", "__export_with_last_analysis"}, {"params", {{"handle", 1}, {"path", s / "e/direct.tif"}}}}).dump());
  ASSERT_EQ(e.lines.size(), 4u);
  EXPECT_TRUE(e.lines.back()["ok"]);
  EXPECT_FALSE(e.lines.back()["result"].contains("note"));
}
