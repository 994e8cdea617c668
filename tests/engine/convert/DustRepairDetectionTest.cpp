/*
 * Pins down which pixels the dust detector accepts and what it writes to its map. Each test paints
 * marks on a flat grey frame, runs the detector and compares the counts and map bytes. The cases
 * sit in pairs on either side of a limit (contrast, alpha, width, member count, marks per tile),
 * so a limit moved by one shows up.
 */
#include "engine/convert/DustRepairDetection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace kv {
namespace {

// Tightly packed RGBA rows, opaque and of one grey, 100 unless told otherwise; a mark of value v
// therefore has an excess of |v - 100|. Coordinates are not checked.
struct Frame {
  int w, h;
  std::vector<uint8_t> px;
  Frame(int w_, int h_, uint8_t grey = 100) : w(w_), h(h_), px(size_t(w_) * h_ * 4) {
    for (size_t i = 0; i < px.size(); i += 4) px[i] = px[i + 1] = px[i + 2] = grey, px[i + 3] = 255;
  }
  uint8_t* at(int x, int y) { return px.data() + (size_t(y) * w + x) * 4; }
  void set(int x, int y, int v, int alpha = 255) {
    uint8_t* p = at(x, y);
    p[0] = p[1] = p[2] = uint8_t(v);
    p[3] = uint8_t(alpha);
  }
};

struct Found {
  DustDetection result;
  std::vector<uint8_t> map;
  uint8_t operator()(int x, int y, int w) const { return map[size_t(y) * w + x]; }
};

Found detect(Frame& f, DustGeometry g = {}) {
  Found out;
  // The map starts at zero, so a byte other than zero was put there by the detector.
  out.map.assign(size_t(f.w) * f.h, 0);
  const DustScanWindow all{0, f.w, 0, f.h};
  out.result = detectDust(f.px.data(), size_t(f.w) * 4, f.w, f.h, g, all, out.map.data());
  return out;
}

// The bytes fit 166 + trunc((excess - 48) * 89 / 207): for 60 that is 166 + trunc(5.16) = 171, and
// for 255 it is 166 + 89 = 255.
TEST(DustCandidateByte, SpansTheRangeOfExcesses) {
  EXPECT_EQ(dustCandidateByte(48), 166);
  EXPECT_EQ(dustCandidateByte(60), 171);
  EXPECT_EQ(dustCandidateByte(255), 255);
}

struct SpeckCase {
  const char* name;
  std::vector<std::pair<int, int>> pixels;  // offsets from (20, 20)
  int value, alpha;
  int specks;
};

class DustSpeckTest : public testing::TestWithParam<SpeckCase> {};

TEST_P(DustSpeckTest, AcceptsOnlySmallIsolatedSpecks) {
  const SpeckCase& c = GetParam();
  Frame f(48, 40);
  for (auto [dx, dy] : c.pixels) f.set(20 + dx, 20 + dy, c.value, c.alpha);
  const Found r = detect(f);
  EXPECT_EQ(r.result.specks, c.specks);
  // Every painted pixel is checked: an accepted speck is marked in full, a refused one leaves no
  // trace.
  for (auto [dx, dy] : c.pixels) EXPECT_EQ(r(20 + dx, 20 + dy, f.w) != 0, c.specks > 0) << dx << "," << dy;
}

// On grey 100, values 148 and 147 straddle the contrast limit of 48. The diagonal case shows that
// pixels touching only at corners form one speck.
const SpeckCase kSpecks[] = {
    {"brighter by 48", {{0, 0}}, 148, 255, 1},
    {"darker by 60", {{0, 0}}, 40, 255, 1},
    {"brighter by 47 only", {{0, 0}}, 147, 255, 0},
    {"translucent pixel", {{0, 0}}, 200, 249, 0},
    {"five wide", {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}}, 220, 255, 1},
    {"six wide", {{-2, 0}, {-1, 0}, {0, 0}, {1, 0}, {2, 0}, {3, 0}}, 220, 255, 0},
    {"diagonal of five", {{-2, -2}, {-1, -1}, {0, 0}, {1, 1}, {2, 2}}, 220, 255, 1},
};
INSTANTIATE_TEST_SUITE_P(Cases, DustSpeckTest, testing::ValuesIn(kSpecks), [](const auto& i) {
  std::string n = i.param.name;
  // GoogleTest allows only letters, digits and underscores in a case name, so the blanks are
  // replaced.
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(DustDetection, SpeckTakesTheMeanOfItsCandidateBytes) {
  Frame f(40, 40);
  f.set(20, 20, 255);  // excess 155: byte 166 + trunc((13795 - 4272) / 207) = 212
  const Found r = detect(f);
  ASSERT_EQ(r.result.specks, 1);
  EXPECT_EQ(r(20, 20, f.w), 212);
  EXPECT_EQ(r.result.pixels, 1);
}

TEST(DustDetection, TranslucentRingPixelStopsTheCandidate) {
  Frame f(40, 40);
  f.set(20, 20, 200);
  // This pixel lies two columns and two rows from the speck and differs from its surroundings in
  // alpha alone.
  f.at(22, 22)[3] = 249;
  EXPECT_EQ(detect(f).result.candidates, 0);
}

TEST(DustDetection, LineAcrossTheFrameIsLeftAlone) {
  Frame f(120, 40);
  for (int x = 0; x < f.w; ++x) f.set(x, 20, 220);
  const Found r = detect(f);
  // The line does yield candidates, so it is the later grouping that turns it down and not the
  // contrast test.
  EXPECT_GT(r.result.candidates, 0);
  EXPECT_EQ(r.result.specks, 0);
  for (uint8_t b : r.map) ASSERT_EQ(b, 0);
}

TEST(DustDetection, MemberLimitRejectsTheWholeSpeck) {
  DustGeometry g;
  g.boxLimit = 100;  // only the member count decides here
  for (int n : {16, 17}) {
    Frame f(64, 64);
    // Both coordinates come to 10 + i, so the members form one diagonal chain: 16 of them end at
    // (25, 25), 17 at (26, 26). The longer chain must vanish whole instead of being cut to 16.
    for (int i = 0; i < n; ++i) f.set(10 + 2 * (i / 2) + (i % 2), 10 + 2 * (i / 2) + (i % 2), 220);
    const Found r = detect(f, g);
    EXPECT_EQ(r.result.specks, n == 16 ? 1 : 0) << n;
    long set = 0;
    for (uint8_t b : r.map) set += b != 0;
    EXPECT_EQ(set, n == 16 ? 16 : 0) << n;
  }
}

TEST(DustDetection, BusyTileRepairsNothingInIt) {
  for (int n : {18, 19}) {
    Frame f(128, 64);
    // Marks stand 6 pixels apart, eight to a row, so each is a speck of its own.
    for (int i = 0; i < n; ++i) f.set(8 + 6 * (i % 8), 8 + 6 * (i / 8), 220);
    f.set(100, 30, 220);  // the next tile stays calm
    const Found r = detect(f);
    EXPECT_EQ(r.result.candidates, n + 1);
    // With 18 marks all of them and the one in the next tile count, making 19; one more mark and
    // only the neighbour is left. The candidate count above includes the refused ones either way.
    EXPECT_EQ(r.result.specks, n == 18 ? 19 : 1) << n;
    EXPECT_NE(r(100, 30, f.w), 0);
  }
}

TEST(DustDetection, NothingOutsideTheWindowOrNearTheEdge) {
  Frame f(40, 40);
  f.set(1, 20, 220);   // within the ring radius of the edge
  f.set(10, 20, 220);  // left of the window
  f.set(25, 20, 220);
  std::vector<uint8_t> map(size_t(f.w) * f.h, 0);
  const DustDetection r = detectDust(f.px.data(), size_t(f.w) * 4, f.w, f.h, {}, {11, 40, 0, 40}, map.data());
  EXPECT_EQ(r.candidates, 1);
  // The map is addressed in frame coordinates, row 20 and column 25, although the window starts at
  // column 11.
  EXPECT_NE(map[20 * 40 + 25], 0);
}

}  // namespace
}  // namespace kv
