// Sources that change between "load" and "export", and paths that are no regular files: an
// error reply or a correct export, never a crash, a black file or a request that never ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/wrapper/Engine.hpp"
#include "tests/engine/ScratchFolder.hpp"
#include "tests/engine/wrapper/EngineSession.hpp"

namespace fs = std::filesystem;
using namespace kv;
using J = nlohmann::json;

namespace {

using Session = kvtest::EngineSession;
using Scratch = kvtest::ScratchFolder;


// A file that cannot be opened gives an empty string.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // Truncating keeps the same file and swaps its content, unlike a rename. The temporary stream
  // closes at the end of the statement, so the bytes are written out before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Whether the exported picture holds anything but black.
bool notBlack(const std::string& path) {
  const auto source = imageio::ImageSource::open(path);
  // An unreadable export counts as black, so the caller's check fails.
  if (!source) return false;
  const auto b = source->decode(0);
  if (!b) return false;
  // A pixel takes 8 bytes. Bytes 0 to 5 are colour, while 6 and 7 are alpha, which is not zero in
  // an opaque black picture and would hide the fault looked for.
  for (int y = 0; y < b->height; ++y)
    for (size_t i = 0; i < b->rowBytes; ++i)
      if ((i % 8) < 6 && b->row(y)[i] != 0) return true;  // RGBA16: colour bytes only
  return false;
}

}  // namespace

TEST(ChangedSources, AreRefusedAtExportAndTheEngineGoesOn) {
  // A plain load of this TIFF decodes it whole for its preview and keeps that decode: the export is
  // the picture as loaded, whatever became of the file. A load from the preview cache holds no
  // full decode, so the changed file is refused.
  struct Case {
    const char* name;
    // Gets the path of the loaded file and that of a second chart, and runs after the load but
    // before analysis, preview and export.
    std::function<void(const std::string& source, const std::string& other)> change;
    bool exportOk;  // the file is the one that was loaded after all
  };
  const Case cases[] = {
      {"shortened in place", [](const std::string& src, const std::string&) { fs::resize_file(src, fs::file_size(src) / 3); }, false},
      {"overwritten in place with another picture",
       [](const std::string& src, const std::string& other) { writeBytes(src, bytesOf(other)); }, false},
      {"replaced by rename", [](const std::string& src, const std::string& other) {
         // The copy is made beside the source, so the rename stays on one file system and puts a
         // different file under the old path in a single step.
         fs::copy_file(other, src + ".new");
         fs::rename(src + ".new", src);
       }, false},
      {"deleted", [](const std::string& src, const std::string&) { fs::remove(src); }, false},
      {"left alone", [](const std::string&, const std::string&) {}, true},
  };
  // Each change is tried on both kinds of load, because the expected outcome depends on the pair:
  // only a changed file loaded from the cache is refused.
  for (const bool fromCache : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fromCache ? ", loaded from the cache" : ""));
      // A new folder and session for each case keep caches and handles apart. The session is
      // declared second and so is destroyed first, while its folder still exists.
      Scratch s;
      Session e;
      ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
      ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "other.tif"}}}})["ok"]);
      // This load reads the TIFF and leaves the cache entry that the second load below relies on.
      const J load0 = e.send({{"id", 2}, {"cmd", "load"},
                              {"params", {{"path", s / "chart.tif"}, {"cachePath", s / "chart.kvic"},
                                          {"previewMaxDimension", 300}}}});
      ASSERT_TRUE(load0["ok"]) << load0;
      int64_t handle = load0["result"]["handle"];
      if (fromCache) {
        const J again = e.send({{"id", 3}, {"cmd", "load"},
                                {"params", {{"path", s / "chart.tif"}, {"cachePath", s / "chart.kvic"},
                                            {"previewMaxDimension", 300}}}});
        // Without a real cache hit the case would repeat the plain load, so the test stops here.
        ASSERT_TRUE(again["result"]["fromCache"]) << again;
        handle = again["result"]["handle"];
      }
      // Render and export both need film base, conversion and edits; the engine's own defaults
      // serve for both.
      const J defaults = e.send({{"id", 4}, {"cmd", "defaults"}})["result"];
      c.change(s / "chart.tif", s / "other.tif");
      // Previews work on the interactive image the load holds; the analysis also reads the full
      // image, which a load from the cache has to take from the changed file.
      const J analyzed = e.send({{"id", 7}, {"cmd", "analyze"}, {"params", {{"handle", handle}}}});
      if (c.exportOk || !fromCache) EXPECT_TRUE(analyzed["ok"]) << analyzed;
      else EXPECT_TRUE(analyzed["error"].is_string()) << analyzed;
      // The preview must work in every case, even with the source deleted: 200 pixels fit within
      // the 300 the load kept.
      const J preview = e.send({{"id", 8}, {"cmd", "render"},
                                {"params", {{"handle", handle}, {"path", s / "preview.png"}, {"maxDimension", 200},
                                            {"filmBase", defaults["filmBase"]}, {"conversion", defaults["conversion"]},
                                            {"edits", defaults["edits"]}}}});
      ASSERT_TRUE(preview["ok"]) << preview;
      const auto previewProps = imageio::readProperties(s / "preview.png");
      ASSERT_TRUE(previewProps);
      // The chart is wider than high, so the limit of 200 applies to the width.
      EXPECT_EQ(previewProps->pixelWidth, 200);
      const J exported = e.send({{"id", 5}, {"cmd", "export"},
                                 {"params", {{"handle", handle}, {"path", s / "out.tif"},
                                             {"filmBase", defaults["filmBase"]}, {"conversion", defaults["conversion"]},
                                             {"edits", defaults["edits"]}}}});
      if (c.exportOk || !fromCache) {
        ASSERT_TRUE(exported["ok"]) << exported;
        EXPECT_EQ(exported["result"]["width"], 1200);
        EXPECT_TRUE(notBlack(s / "out.tif"));
      } else {
        // The whole reply is compared, so an extra field would fail as well. The message, which
        // says the image cannot be opened, gives the file name without its folder.
        EXPECT_EQ(exported, J::parse(R"({"error":"无法打开图像：chart.tif","id":5,"ok":false})"));
        // A refused export must not leave an output file behind.
        EXPECT_FALSE(fs::exists(s / "out.tif"));
      }
      // The same session must still answer after a refusal.
      EXPECT_TRUE(e.send({{"id", 6}, {"cmd", "ping"}})["ok"]);
    }
  }
}

// Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does so
// here, so a plain open in the engine would hang the test.
TEST(ChangedSources, PathsThatAreNoRegularFilesNeverBlock) {
  Scratch s;
  Session e;
  ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
  for (const char* name : {"fifo.raf", "fifo.tif", "fifo.dng", "fifo.kvic", "flat.kvic"})
    ASSERT_EQ(mkfifo((s.dir / name).c_str(), 0600), 0);
  fs::create_directory(s.dir / "folder.tif");
  struct Case {
    const char* name;
    J params;
    // A string is matched against the error if the load fails and against flatField if it
    // succeeds. Null stands for a load that succeeds, with flatField left unchecked.
    J want;  // the reply's error, or the load result's flatField
  };
  // An unusable source fails the load, and the RAF has a longer message of its own. An unusable
  // cache or flat field does not: the picture still loads, and a bad flat field is reported as
  // "unreadable".
  const Case cases[] = {
      {"a FIFO as a RAF source", {{"path", s / "fifo.raf"}}, "无法解码 FUJIFILM 的 RAF，也未找到可用的内嵌预览。请检查文件是否完整，更新 macOS 相机支持，或使用富士软件先导出 16 位 TIFF。"},
      {"a FIFO as a TIFF source", {{"path", s / "fifo.tif"}}, "无法打开图像：fifo.tif"},
      {"a FIFO as a DNG source", {{"path", s / "fifo.dng"}}, "无法打开图像：fifo.dng"},
      {"a folder as a source", {{"path", s / "folder.tif"}}, "无法打开图像：folder.tif"},
      {"a FIFO as the cache", {{"path", s / "chart.tif"}, {"cachePath", s / "fifo.kvic"}}, nullptr},
      {"a FIFO as the flat field", {{"path", s / "chart.tif"}, {"flatField", s / "fifo.tif"}}, "unreadable"},
      {"a FIFO as the flat field's cache",
       {{"path", s / "chart.tif"}, {"flatField", s / "chart.tif"}, {"flatCachePath", s / "flat.kvic"}}, "applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const J r = e.send({{"id", 2}, {"cmd", "load"}, {"params", c.params}});
    // A case that ends the wrong way fails too: a source that loads after all has no flatField
    // equal to its error text, and a flat-field case that is refused has an error other than
    // "applied" or "unreadable".
    if (c.want.is_string() && !r["ok"].get<bool>()) {
      EXPECT_EQ(r["error"], c.want);
    } else {
      ASSERT_TRUE(r["ok"]) << r;
      if (c.want.is_string()) EXPECT_EQ(r["result"]["flatField"], c.want);
      // Holds for the FIFO given as the cache as well: it must not pass for a hit.
      EXPECT_FALSE(r["result"]["fromCache"]);
    }
    EXPECT_TRUE(e.send({{"id", 3}, {"cmd", "ping"}})["ok"]);
  }
}

namespace {

// The cache file with one header value changed, the rest as written.
void tamperHeader(const std::string& cache, const char* key, const J& value) {
  // The layout used here is 4 leading bytes, a 4-byte header length, the JSON header and then the
  // remaining data.
  std::string bytes = bytesOf(cache);
  // This guards the fixed offsets below. It leaves only this function, not the calling test.
  ASSERT_GT(bytes.size(), 8u);
  uint32_t length = 0;
  // The length is little-endian: bytes 44, 1, 0, 0 give 44 + 256 = 300. The cast to uint8_t keeps
  // bytes above 127 from turning negative and filling the upper bits.
  for (int i = 0; i < 4; ++i) length |= uint32_t(uint8_t(bytes[4 + i])) << (8 * i);
  // The ordered type keeps the keys in their written order, so the chosen value is the only
  // intended change.
  nlohmann::ordered_json header = nlohmann::ordered_json::parse(bytes.substr(8, length));
  header[key] = value;
  const std::string text = header.dump();
  std::string out = bytes.substr(0, 4);
  // The new text may differ in length, as when 1200 becomes -1200, so the length is written anew.
  // A stale one would break the parsing before the value is ever looked at.
  for (int i = 0; i < 4; ++i) out += char((text.size() >> (8 * i)) & 255);
  // The remaining data starts after the old header, hence the old length here.
  writeBytes(cache, out + text + bytes.substr(8 + length));
}

}  // namespace

TEST(ChangedSources, TamperedCacheEntriesAreMissesAndReplaced) {
  struct Case {
    const char* key;
    J value;
  };
  // All of these are valid JSON numbers, so the header still parses and only a check of the values
  // can reject them: negative, zero, far beyond an integer, and a negative fraction.
  const Case cases[] = {{"fullWidth", -1200}, {"fullHeight", 0}, {"originX", 1e300}, {"originY", -7.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Scratch s;
    Session e;
    ASSERT_TRUE(e.send({{"id", 1}, {"cmd", "synth"}, {"params", {{"path", s / "chart.tif"}}}})["ok"]);
    // The three loads share these parameters, so they all address the same entry: the first writes
    // it, the second must reject it and the third must find it again.
    const J params = {{"path", s / "chart.tif"}, {"cachePath", s / "chart.kvic"}, {"previewMaxDimension", 300}};
    ASSERT_TRUE(e.send({{"id", 2}, {"cmd", "load"}, {"params", params}})["result"]["cacheWritten"]);
    tamperHeader(s / "chart.kvic", c.key, c.value);
    // A bad entry must not fail the load. The source is read again and the entry written afresh,
    // so the reply has the real width and not the altered one.
    const J missed = e.send({{"id", 3}, {"cmd", "load"}, {"params", params}});
    ASSERT_TRUE(missed["ok"]) << missed;
    EXPECT_FALSE(missed["result"]["fromCache"]);
    EXPECT_TRUE(missed["result"]["cacheWritten"]);
    EXPECT_EQ(missed["result"]["width"], 1200);
    // Only a hit here proves that the rejected entry was replaced by a usable one.
    const J hit = e.send({{"id", 4}, {"cmd", "load"}, {"params", params}});
    EXPECT_TRUE(hit["result"]["fromCache"]) << hit;
    // The reply gives the full size of the chart, although the preview was limited to 300.
    EXPECT_EQ(hit["result"]["width"], 1200);
    EXPECT_EQ(hit["result"]["height"], 800);
    // The entry renders.
    const J defaults = e.send({{"id", 5}, {"cmd", "defaults"}})["result"];
    // Right numbers in the header do not prove that the stored picture is usable, so one is
    // rendered from the cached handle.
    const J render = e.send({{"id", 6}, {"cmd", "render"},
                             {"params", {{"handle", hit["result"]["handle"]}, {"path", s / "r.png"}, {"maxDimension", 100},
                                         {"filmBase", defaults["filmBase"]}, {"conversion", defaults["conversion"]},
                                         {"edits", defaults["edits"]}}}});
    EXPECT_TRUE(render["ok"]) << render;
  }
}
