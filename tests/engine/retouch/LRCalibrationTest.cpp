/*
 * Checks the slider calibration in three steps: tone curves interpolated from measured ones,
 * lookup tables read between their entries, and the packed data that LocalAdjuster builds for its
 * curves and shadow grids. Curves have 21 points per channel, at inputs 0, 5, … 100. Many expected
 * values are computed here from the measured curves and so follow them, while the literal numbers
 * pin single table results and need editing when the calibration changes.
 */
#include <gtest/gtest.h>

#include "engine/retouch/LRCalibration.hpp"
#include "engine/retouch/LocalAdjuster.hpp"

using namespace kv;
namespace cal = kv::LRCalibration;

namespace {

// Finds a curve by exact comparison, so the value must be one that was measured; at() throws for
// an unknown slider and the last line for an unknown value. The result refers into the table and
// is not a copy.
const cal::Curve& measured(const std::string& slider, double value) {
  for (const auto& c : cal::curves().at(slider))
    if (c.value == value) return c;
  throw std::runtime_error("no such curve");
}

double identity(size_t i) { return 5.0 * double(i); }

}  // namespace

TEST(LRCalibration, CurveInterpolationTable) {
  struct Case {
    const char* name;
    const char* slider;
    double value;
    std::function<double(size_t ch, size_t i)> want;  // before clamping and the running maximum
  };
  const auto& t50 = measured("temp", 50);
  const auto& tm50 = measured("temp", -50);
  const auto& e1 = measured("exposure", 1);
  const auto& e2 = measured("exposure", 2);
  const auto row = [](const cal::Curve& c, size_t ch) { return ch == 0 ? c.r : ch == 1 ? c.g : c.b; };
  // The weights follow from distance along the slider. Temp 25 lies half way from the identity at
  // 0 to the curve at 50. Temp -75 is 1.5 times the step from 0 to -50: identity + 1.5 · (curve -
  // identity) = 1.5 · curve - 0.5 · identity.
  const Case cases[] = {
      {"a measured value gives its curve", "temp", 50, [&](size_t ch, size_t i) { return row(t50, ch)[i]; }},
      {"halfway to the first measurement", "temp", 25,
       [&](size_t ch, size_t i) { return (identity(i) + row(t50, ch)[i]) / 2; }},
      {"beyond the lowest measurement extrapolates the outer segment", "temp", -75,
       [&](size_t ch, size_t i) { return 1.5 * row(tm50, ch)[i] - 0.5 * identity(i); }},
      {"exposure 3 extrapolates 1 to 2", "exposure", 3,
       [&](size_t ch, size_t i) { return row(e1, ch)[i] + 2 * (row(e2, ch)[i] - row(e1, ch)[i]); }},
  };
  for (const auto& c : cases) {
    const auto got = cal::curve(c.slider, c.value);
    ASSERT_TRUE(got) << c.name;
    for (size_t ch = 0; ch < 3; ++ch) {
      double running = 0;
      for (size_t i = 0; i < 21; ++i) {
        // Clamping comes first, then the running maximum. Wanted values 12, 11, 14 are expected as
        // 12, 12, 14, so a dip in the interpolation turns into a flat stretch.
        running = std::max(running, std::clamp(c.want(ch, i), 0.0, 100.0));
        EXPECT_NEAR((*got)[ch][i], running, 1e-9) << c.name << " ch " << ch << " i " << i;
      }
    }
  }
}

TEST(LRCalibration, CurvesNeverFallNorLeaveTheScale) {
  EXPECT_FALSE(cal::curve("temp", 0));
  EXPECT_FALSE(cal::curve("saturation", 50));
  EXPECT_FALSE(cal::curve("nonsense", 10));
  const auto blacks = cal::curve("blacks", -100);
  ASSERT_TRUE(blacks);
  for (size_t i = 0; i <= 5; ++i) EXPECT_EQ((*blacks)[1][i], 0.0) << i;  // black up to input L* 25
  for (const auto& [slider, list] : cal::curves())
    for (double v : {-250.0, -100.0, -37.0, 12.0, 100.0, 300.0}) {
      const auto c = cal::curve(slider, v);
      ASSERT_TRUE(c);
      for (const auto& ch : *c)
        for (size_t i = 0; i < 21; ++i) {
          EXPECT_GE(ch[i], 0);
          EXPECT_LE(ch[i], 100);
          if (i) EXPECT_GE(ch[i], ch[i - 1]) << slider << " " << v;
        }
    }
  const auto e3 = cal::curve("exposure", 3);
  for (size_t i = 16; i < 21; ++i) EXPECT_EQ((*e3)[0][i], 100.0);
}

TEST(LRCalibration, LookupsAndSegments) {
  EXPECT_NEAR(LocalAdjuster::textureTable(25), 15.5, 1e-12);
  EXPECT_NEAR(LocalAdjuster::textureTable(150), 65, 1e-12);
  EXPECT_NEAR(LocalAdjuster::sharpnessTable(-75), -25, 1e-12);
  EXPECT_NEAR(LocalAdjuster::dehazeStrengthTable(0.75), 0.675, 1e-12);
  EXPECT_NEAR(LocalAdjuster::saturationTable(1), 2.25, 1e-12);
  EXPECT_NEAR(LocalAdjuster::dehazeSaturationTable(-0.5), -0.3, 1e-12);
  EXPECT_NEAR(cal::interpolate(*cal::toneRange("highlights"), -0.3), 0.44, 1e-12);
  const auto& b = cal::gridBreakpoints();
  struct Case {
    double x;
    size_t index;
    double fraction;
  };
  // x is held to -11 … 4 first, so -20 gives the same as -11 and 9 the same as 4. The upper end is
  // index 10 with fraction 1, not index 11 with 0, which keeps the entry after the index readable.
  for (const Case c : {Case{-20, 0, 0}, Case{-11, 0, 0}, Case{-7, 1, 0.5}, Case{4, 10, 1}, Case{9, 10, 1}, Case{-1, 6, 0.5}}) {
    const auto [i, f] = cal::segment(b.data(), b.size(), c.x, -11, 4);
    EXPECT_EQ(i, c.index) << c.x;
    EXPECT_NEAR(f, c.fraction, 1e-12) << c.x;
  }
  std::vector<std::pair<double, cal::Channels>> v = {{50, {}}, {-50, {}}, {0, {}}, {-50, {}}};
  v[1].second[0][0] = 1, v[3].second[0][0] = 2;
  cal::sortCurvesByValue(v);
  EXPECT_EQ(v[0].first, -50);
  EXPECT_EQ(v[0].second[0][0], 1);  // equal values keep their order
  EXPECT_EQ(v[1].second[0][0], 2);
}

TEST(LocalCurveTable, RowsFollowTheSliders) {
  struct Case {
    const char* name;
    LocalAdjust adjust;
    int rows;
  };
  LocalAdjust clarity, dehazeUp, dehazeDown, several, zero;
  clarity.clarity = 40;
  dehazeUp.dehaze = 30;
  dehazeDown.dehaze = -50;
  several.exposure = 1, several.temp = 20, several.saturation = 50, several.highlights = -30;
  zero.exposure = 0;
  for (const Case& c : {Case{"clarity alone", clarity, 0}, Case{"positive dehaze", dehazeUp, 0},
                        Case{"negative dehaze", dehazeDown, 1}, Case{"three curve sliders", several, 3},
                        Case{"a zero slider", zero, 0}}) {
    // A slider set to 0 adds no row, and neither does saturation, which is why four sliders give
    // three rows. Without rows there is no image at all.
    const auto t = LocalAdjuster::curveTable(c.adjust);
    EXPECT_EQ(t.rows, c.rows) << c.name;
    EXPECT_EQ(t.image.has_value(), c.rows > 0) << c.name;
    if (t.image) EXPECT_EQ(t.image->extent().width, 260.0 * c.rows) << c.name;
  }
  // Order: temp, then exposure, then highlights with its tone weights.
  const auto rows = LocalAdjuster::curveRows(several);
  ASSERT_EQ(rows.size(), size_t(3 * 260 * 4));
  const auto temp = *cal::curve("temp", 20), exposure = *cal::curve("exposure", 1);
  // Sample 128 of 255 falls at 10.04 of the 20 curve steps, so the expected value mixes points 10
  // and 11 with weight 0.04. The rows hold 0 to 1, hence the division by 100.
  const double m = 128.0 / 255 * 20, t = m - 10;
  EXPECT_NEAR(rows[4 * 128 + 0], (temp[0][10] + t * (temp[0][11] - temp[0][10])) / 100, 1e-6);
  EXPECT_NEAR(rows[4 * (260 + 255) + 1], exposure[1][20] / 100, 1e-6);
  EXPECT_EQ(rows[4 * (260 + 256) + 0], 1.0f);
  // Entry 259 is the last of the 260 in the third row. Its 0.44 is the highlights tone range at
  // -0.3, the slider's -30 divided by 100.
  const float* w = rows.data() + 4 * (2 * 260 + 259);
  EXPECT_EQ(w[0], 3.0f);
  EXPECT_NEAR(w[1], 0.44, 1e-6);
  EXPECT_EQ(w[2], 0.0f);
}

TEST(LocalCurveTable, ShadowGrids) {
  EXPECT_FALSE(LocalAdjuster::shadowGrid(0));
  const auto g50 = *LocalAdjuster::shadowGrid(-50), g100 = *LocalAdjuster::shadowGrid(-100);
  const auto g25 = *LocalAdjuster::shadowGrid(25), gp50 = *LocalAdjuster::shadowGrid(50);
  for (size_t r = 0; r < 12; ++r)
    for (size_t c = 0; c < 12; ++c) {
      EXPECT_NEAR(g100[r][c], 2 * g50[r][c], 1e-12);
      EXPECT_NEAR(g25[r][c], gp50[r][c] / 2, 1e-12);
    }
  EXPECT_NEAR(gp50[0][0], 2.496, 1e-12);
  const auto px = LocalAdjuster::shadowGridPixels(gp50);
  ASSERT_EQ(px.size(), size_t(64 * 64 * 4));
  EXPECT_NEAR(px[0], 2.496, 1e-6);                       // both axes at -11
  EXPECT_NEAR(px[4 * (63 * 64 + 63)], gp50[11][11], 1e-6);  // both at 4
  // The column follows the first grid index and the row the second, so the end of the first pixel
  // row is [11][0]. Swapped axes would still pass the two corner checks above.
  EXPECT_NEAR(px[4 * 63], gp50[11][0], 1e-6);             // own 4, surroundings -11
  EXPECT_EQ(px[3], 1.0f);
  EXPECT_EQ(LocalAdjuster::shadowGridImage(gp50).extent().width, 4096.0);
}
