#include "tether/vendors/mock/MockFrame.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "JpegSupport.hpp"

using kvt::mock::kFrameHeight;
using kvt::mock::kFrameWidth;
using kvt::mock::MockFrameRenderer;

namespace {

// Pixel (x, y) with y from the bottom, as the picture is laid out.
std::array<int, 3> at(const std::vector<uint8_t>& px, int x, int y) {
  const size_t o = (static_cast<size_t>(kFrameHeight - 1 - y) * kFrameWidth + x) * 3;
  return {px[o], px[o + 1], px[o + 2]};
}

}  // namespace

TEST(MockFrame, ShapesColoursAndTheLightBar) {
  MockFrameRenderer r;
  const auto& px = r.draw(10);  // bar at x = 70 .. 109
  struct Case {
    const char* what;
    int x, y;
    std::array<int, 3> want;
  } cases[] = {
      {"background", 5, 5, {31, 26, 23}},
      {"film strip", 300, 150, {199, 107, 41}},
      {"first frame", 200, 300, {77, 41, 20}},
      {"third frame", 849, 469, {77, 41, 20}},
      {"strip between frames", 350, 300, {199, 107, 41}},
      {"bar over background", 70, 600, {87, 77, 62}},  // 0.25 * (255, 229.5, 178.5) + 0.75 * background
      {"bar's last column", 109, 5, {87, 77, 62}},
      {"just right of the bar", 110, 5, {31, 26, 23}},
  };
  for (const auto& c : cases) EXPECT_EQ(at(px, c.x, c.y), c.want) << c.what;
}

TEST(MockFrame, RedrawingOnlyTheBarEqualsAFreshDrawing) {
  MockFrameRenderer incremental;
  for (int64_t seq : {1, 2, 3, 50, 136, 137, 138, 275, 1000000007}) {  // 136: the bar is clipped at 952
    const auto got = incremental.draw(seq);
    MockFrameRenderer fresh;
    EXPECT_EQ(got, fresh.draw(seq)) << "seq " << seq;
  }
  MockFrameRenderer r;
  const auto& px = r.draw(136);
  EXPECT_EQ(at(px, 959, 5), (std::array<int, 3>{87, 77, 62}));
  EXPECT_EQ(at(px, 0, 5), (std::array<int, 3>{31, 26, 23}));  // no wrap within one frame
}

TEST(MockFrame, TheJPEGDecodesAtTheFrameSize) {
  auto jpeg = kvt::mock::mockFrameJPEG(3);
  ASSERT_TRUE(jpeg);
  kvtest::Decoded d;
  ASSERT_TRUE(kvtest::decodeJPEG(*jpeg, d));
  EXPECT_EQ(d.width, 960);
  EXPECT_EQ(d.height, 640);
  // Lossy, but close: the strip's orange in the middle of a flat area.
  const size_t o = (static_cast<size_t>(640 - 1 - 150) * 960 + 95) * 3;
  EXPECT_NEAR(d.pixels[o], 199, 4);
  EXPECT_NEAR(d.pixels[o + 1], 107, 4);
  EXPECT_NEAR(d.pixels[o + 2], 41, 4);
}
