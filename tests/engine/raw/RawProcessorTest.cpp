#include "engine/platform/raw/RawProcessor.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "tests/engine/raw/TestDng.hpp"

#include "tests/engine/TestData.hpp"

namespace kv::raw {
namespace {

// LibRaw's processed 16-bit image, with the threaded loops or with LibRaw's own.
std::vector<uint16_t> processed(const std::string& path, bool threaded, int highlight, int chunkWidth = 0,
                                int chunkHeight = 0) {
  auto lr = std::make_unique<RawProcessor>();
  lr->threadedLoops = threaded;
  lr->demosaicChunkWidth = chunkWidth, lr->demosaicChunkHeight = chunkHeight;
  lr->freeRawBeforeDemosaic = threaded;  // as the filter runs it
  if (lr->open_file(path.c_str()) != 0) return {};
  auto& p = lr->imgdata.params;
  p.use_camera_wb = 1, p.output_color = 0, p.no_auto_bright = 1, p.highlight = highlight;
  p.adjust_maximum_thr = 0;
  if (lr->unpack() != 0 || lr->dcraw_process() != 0) return {};
  const auto& s = lr->imgdata.sizes;
  std::vector<uint16_t> out(size_t(s.iwidth) * s.iheight * 4);
  std::memcpy(out.data(), lr->imgdata.image, out.size() * 2);
  return out;
}

TEST(RawProcessor, ThreadedLoopsGiveLibRawsImageBitForBit) {
  test::TempDir dir;
  std::vector<std::string> paths;
  const std::string camera = kvtest::testDataPath("colorchart-canon550d.dng");
  ASSERT_TRUE(kvtest::testDataExists(camera));
  paths.push_back(camera);
  std::mt19937 rng(11);
  for (uint32_t black : {0u, 300u}) {
    test::TestDng d;
    d.width = 70, d.height = 50, d.black = black, d.white = 4095;
    d.asShotNeutral = {0.55, 1.0, 0.75};
    d.cfa.resize(size_t(d.width) * d.height);
    for (auto& s : d.cfa) s = uint16_t(rng() % 4200);  // some above white, some below black
    paths.push_back(dir.path("random" + std::to_string(black) + ".dng"));
    test::writeFile(paths.back(), test::dngBytes(d));
  }
  for (const auto& path : paths)
    for (int highlight : {0, 1}) {
      const auto reference = processed(path, false, highlight);
      ASSERT_FALSE(reference.empty()) << path;
      EXPECT_TRUE(processed(path, true, highlight) == reference) << path << " highlight " << highlight;
    }
}

// The one-piece read of plain 16-bit DNG data against LibRaw's row by row: one strip, strips end to
// end (one shorter at the bottom), and strips with gaps between them, which only LibRaw reads.
TEST(RawProcessor, PlainDngReadGivesLibRawsImageBitForBit) {
  test::TempDir dir;
  std::mt19937 rng(9);
  const int layouts[][2] = {{0, 0}, {7, 0}, {7, 6}, {1, 2}};
  for (const auto& l : layouts) {
    test::TestDng d;
    d.width = 45, d.height = 33, d.black = 100, d.white = 65535;
    d.rowsPerStrip = l[0], d.stripGap = uint32_t(l[1]);
    d.cfa.resize(size_t(d.width) * d.height);
    for (auto& s : d.cfa) s = uint16_t(rng());
    const std::string path = dir.path("strips" + std::to_string(l[0]) + "-" + std::to_string(l[1]) + ".dng");
    test::writeFile(path, test::dngBytes(d));
    const auto reference = processed(path, false, 1);
    ASSERT_FALSE(reference.empty()) << path;
    EXPECT_TRUE(processed(path, true, 1) == reference) << path;
  }
}

// The demosaic in chunks against LibRaw's on the whole image: chunks smaller than their margins,
// sides that are no multiple of the chunk, chunks of one row of AHD tiles and of several.
TEST(RawProcessor, ChunkedDemosaicGivesLibRawsImageBitForBit) {
  test::TempDir dir;
  std::vector<std::string> paths{kvtest::testDataPath("colorchart-canon550d.dng")};
  ASSERT_TRUE(kvtest::testDataExists(paths[0]));
  std::mt19937 rng(5);
  test::TestDng d;
  d.width = 203, d.height = 131, d.black = 64, d.white = 4095;
  d.asShotNeutral = {0.6, 1.0, 0.8};
  d.cfa.resize(size_t(d.width) * d.height);
  for (auto& s : d.cfa) s = uint16_t(rng() % 4096);
  paths.push_back(dir.path("random.dng"));
  test::writeFile(paths.back(), test::dngBytes(d));
  const int chunks[][2] = {{8, 8}, {16, 24}, {40, 64}, {64, 8}, {600, 200}, {0, 0}};
  for (const auto& path : paths) {
    const auto reference = processed(path, false, 1);
    ASSERT_FALSE(reference.empty()) << path;
    for (const auto& c : chunks)
      EXPECT_TRUE(processed(path, true, 1, c[0], c[1]) == reference) << path << " chunks " << c[0] << " x " << c[1];
  }
}

}  // namespace
}  // namespace kv::raw
