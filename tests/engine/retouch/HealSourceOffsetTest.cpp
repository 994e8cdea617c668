#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/retouch/InpaintCore.hpp"

using namespace kv;

namespace {

// Four quadrants of different colours with a checker texture, so a match is only found in the stroke's
// own quadrant.
std::vector<float> quadrants(int w, int h) {
  const float colours[4][3] = {{0.6f, 0.2f, 0.1f}, {0.1f, 0.5f, 0.2f}, {0.2f, 0.2f, 0.7f}, {0.5f, 0.5f, 0.5f}};
  std::vector<float> px(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int q = (x >= w / 2) + 2 * (y >= h / 2);
      const float t = ((x / 3 + y / 3) % 2) ? 1.1f : 0.9f;
      for (int c = 0; c < 3; ++c) px[(size_t(y) * w + x) * 4 + c] = colours[q][c] * t;
      px[(size_t(y) * w + x) * 4 + 3] = 1;
    }
  return px;
}

std::vector<uint8_t> square(int w, int h, int x0, int y0, int side) {
  std::vector<uint8_t> m(size_t(w) * h, 0);
  for (int y = y0; y < y0 + side; ++y)
    for (int x = x0; x < x0 + side; ++x)
      if (x >= 0 && x < w && y >= 0 && y < h) m[size_t(y) * w + x] = 255;
  return m;
}

}  // namespace

TEST(FindHealSourceOffset, StaysInTheSameColourAndHonoursAvoidance) {
  const int w = 160, h = 120;
  const auto px = quadrants(w, h);
  struct Case {
    const char* name;
    int x0, y0;
  };
  for (const Case c : {Case{"inside", 30, 25}, Case{"touching the left border", 0, 20}, Case{"top right", 120, 0}}) {
    const auto cov = square(w, h, c.x0, c.y0, 8);
    int32_t dx = 0, dy = 0;
    ASSERT_EQ(findHealSourceOffset(px.data(), size_t(w) * 4, cov.data(), w, h, 3, 60, 0, 0, 0, &dx, &dy), 1) << c.name;
    EXPECT_FALSE(dx == 0 && dy == 0);
    // The moved square and its ring stay inside the image and in the same quadrant.
    const int qx = c.x0 >= w / 2, qy = c.y0 >= h / 2;
    for (int y = c.y0 - 3; y < c.y0 + 11; ++y)
      for (int x = c.x0 - 3; x < c.x0 + 11; ++x) {
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        EXPECT_EQ((x + dx) >= w / 2, qx) << c.name;
        EXPECT_EQ((y + dy) >= h / 2, qy) << c.name;
      }
    // Told to avoid that answer, the search answers something at least the avoid radius away.
    int32_t ax = 0, ay = 0;
    ASSERT_EQ(findHealSourceOffset(px.data(), size_t(w) * 4, cov.data(), w, h, 3, 60, dx, dy, 5, &ax, &ay), 1);
    EXPECT_GE(std::hypot(ax - dx, ay - dy), 5.0) << c.name;
  }
}

TEST(FindHealSourceOffset, NothingToFind) {
  const int w = 40, h = 30;
  const auto px = quadrants(w, h);
  int32_t dx = 123, dy = 456;
  const std::vector<uint8_t> none(size_t(w) * h, 0);
  EXPECT_EQ(findHealSourceOffset(px.data(), size_t(w) * 4, none.data(), w, h, 3, 20, 0, 0, 0, &dx, &dy), 0);
  // A mask over the whole image leaves no place for the moved box.
  const std::vector<uint8_t> all(size_t(w) * h, 255);
  EXPECT_EQ(findHealSourceOffset(px.data(), size_t(w) * 4, all.data(), w, h, 3, 20, 0, 0, 0, &dx, &dy), 0);
  EXPECT_EQ(dx, 123);
  EXPECT_EQ(dy, 456);
}
