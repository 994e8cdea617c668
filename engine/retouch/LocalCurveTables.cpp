// The calibration as the kernel reads it: curve rows, the shadow gain grid and the response tables.
#include <algorithm>
#include <cmath>
#include <string>

#include "engine/retouch/LocalAdjuster.hpp"

namespace kv {

namespace {

// A row is 256 curve samples followed by four identical weight pixels, so slider n's data starts
// at pixel 260 * n.
constexpr int kRowPixels = 260;
constexpr int kGridSide = 64;

// Lays the floats out as an image one pixel high, four floats to a pixel. The length must be a
// multiple of 4, because the width is rounded down while the copy takes every float. A failed
// allocation gives an empty image, which curveTable checks for.
img::Image floatRowImage(const std::vector<float>& rgba) {
  const int w = int(rgba.size() / 4);
  auto b = img::Bitmap::allocateUninitialized(w, 1, img::PixelFormat::RGBAf, nullptr);
  if (!b) return {};
  std::copy(rgba.begin(), rgba.end(), b->rowAs<float>(0));
  return img::Image::fromBitmap(*b);
}

}  // namespace

// Appends one row for each slider that is set and has a curve, in the order of the list below. A
// skipped slider leaves no gap, so a row's index does not tell which slider it came from. Clarity
// gets no row, and neither does dehaze above 0.
std::vector<float> LocalAdjuster::curveRows(const LocalAdjust& a) {
  const std::pair<const char*, const std::optional<double>*> sliders[] = {
      {"temp", &a.temp},         {"tint", &a.tint},       {"exposure", &a.exposure}, {"contrast", &a.contrast},
      {"highlights", &a.highlights}, {"shadows", &a.shadows}, {"whites", &a.whites},     {"blacks", &a.blacks},
      {"clarity", &a.clarity},   {"dehaze", &a.dehaze}};
  std::vector<float> out;
  for (const auto& [name, value] : sliders) {
    const std::string slider = name;
    if (!*value || slider == "clarity" || (slider == "dehaze" && **value > 0)) continue;
    const auto c = LRCalibration::curve(slider, **value);
    if (!c) continue;
    const size_t base = out.size();
    out.resize(base + 4 * kRowPixels);
    float* row = out.data() + base;
    for (int j = 0; j < 256; ++j) {
      // The curve has 21 nodes, 5 apart on a 0 to 100 scale, and m is the position among them.
      // Sample 51 gives m = 4, which is node 4 itself. At j = 255, m is 20, so k is held at 19 and
      // t becomes 1, which reads the last node without going past it.
      const double m = double(j) / 255 * 100 / 5;
      const int k = std::min(int(std::floor(m)), 19);
      const double t = m - k;
      for (int ch = 0; ch < 3; ++ch) row[4 * j + ch] = float(((*c)[ch][k] + t * ((*c)[ch][k + 1] - (*c)[ch][k])) / 100);
      row[4 * j + 3] = 1;
    }
    float weights[4];
    // Sliders with a tone range store a looked-up amount in the second weight, taken at value /
    // 100, so -40 is looked up at -0.4; the third weight is 1 for shadows alone. The others repeat
    // one slider weight in three channels.
    if (const auto* tone = LRCalibration::toneRange(slider)) {
      const float y = float(LRCalibration::interpolate(*tone, **value / 100));
      weights[0] = 3, weights[1] = y, weights[2] = slider == "shadows" ? 1.0f : 0.0f, weights[3] = 1;
    } else {
      const float w = float(LRCalibration::sliderWeight(slider));
      weights[0] = weights[1] = weights[2] = w, weights[3] = 1;
    }
    for (int j = 256; j < kRowPixels; ++j) std::copy(weights, weights + 4, row + 4 * j);
  }
  return out;
}

// The row count comes from the float count: three rows are 3120 floats, and 3120 / 1040 = 3. No
// active slider and a failed allocation both give the same empty table.
LocalAdjuster::CurveTable LocalAdjuster::curveTable(const LocalAdjust& a) {
  const std::vector<float> rows = curveRows(a);
  if (rows.empty()) return {};
  img::Image image = floatRowImage(rows);
  if (image.isEmpty()) return {};
  return {image, int(rows.size() / (4 * kRowPixels))};
}

// Blends the two calibrated grids on either side of x. An all-zero grid is added at key 0, so
// amounts next to 0 blend towards no gain. Zero and NaN return nothing.
std::optional<LRCalibration::Grid> LocalAdjuster::shadowGrid(double x) {
  if (x == 0 || std::isnan(x)) return std::nullopt;
  std::vector<std::pair<double, const LRCalibration::Grid*>> grids;
  static const LRCalibration::Grid zero{};
  grids.emplace_back(0.0, &zero);
  for (const auto& g : LRCalibration::shadowGrids()) grids.emplace_back(g.value, &g.gains);
  // The zero grid was put in first whatever its rank, so sorting is what makes neighbouring keys
  // enclose x. The keys are copied out afterwards to keep both lists in step.
  std::stable_sort(grids.begin(), grids.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> keys;
  for (const auto& g : grids) keys.push_back(g.first);
  const auto s = LRCalibration::chooseSegment(keys.data(), keys.size(), x);
  const auto& lo = *grids[s.index - 1].second;
  const auto& hi = *grids[s.index].second;
  LRCalibration::Grid out;
  for (size_t r = 0; r < 12; ++r)
    for (size_t c = 0; c < 12; ++c) out[r][c] = lo[r][c] + s.t * (hi[r][c] - lo[r][c]);
  return out;
}

// Resamples the 12 x 12 grid to 64 x 64 even steps from -11 to 4, with a running over grid columns
// and i over grid rows. Index 0 is -11, 21 is -6 and 63 is 4.
std::vector<float> LocalAdjuster::shadowGridPixels(const LRCalibration::Grid& G) {
  const auto& b = LRCalibration::gridBreakpoints();
  std::vector<float> px(size_t(kGridSide) * kGridSide * 4, 0.0f);
  for (int a = 0; a < kGridSide; ++a) {
    const double v = a * 15.0 / 63 - 11;
    const auto [c, fc] = LRCalibration::segment(b.data(), b.size(), v, -11, 4);
    for (int i = 0; i < kGridSide; ++i) {
      const double u = std::clamp(i * 15.0 / 63 - 11, -11.0, 4.0);
      const auto [r, fr] = LRCalibration::segment(b.data(), b.size(), u, -11, 4);
      // Bilinear mix of four neighbours. With fr = 0.25 and fc = 0.5 the weights are 0.375, 0.125,
      // 0.375 and 0.125. Row r + 1 and column c + 1 are read, so both indices must stay at 10 or
      // below.
      const double value = (1 - fc) * ((1 - fr) * G[r][c] + fr * G[r + 1][c]) +
                           fc * ((1 - fr) * G[r][c + 1] + fr * G[r + 1][c + 1]);
      float* p = px.data() + 4 * (size_t(a) * kGridSide + i);
      p[0] = float(value), p[3] = 1;
    }
  }
  return px;
}

// The 64 x 64 grid also becomes a single row of 4096 pixels, with cell (i, a) at x = 64 * a + i.
img::Image LocalAdjuster::shadowGridImage(const LRCalibration::Grid& G) { return floatRowImage(shadowGridPixels(G)); }

// The two sides are not mirror images: 50 pairs with 31, but -50 with -26.
double LocalAdjuster::textureTable(double x) {
  static const LRCalibration::Pairs t = {{-100, -52}, {-50, -26}, {0, 0}, {50, 31}, {100, 48}};
  return LRCalibration::interpolate(t, x);
}
// The knots at -50 and 0 both hold 0, so the negative side departs from 0 only below -50.
double LocalAdjuster::sharpnessTable(double x) {
  static const LRCalibration::Pairs t = {{-100, -50}, {-50, 0}, {0, 0}, {50, 36}, {100, 64}};
  return LRCalibration::interpolate(t, x);
}
double LocalAdjuster::dehazeStrengthTable(double x) {
  static const LRCalibration::Pairs t = {{0, 0}, {0.5, 0.5}, {1, 0.85}};
  return LRCalibration::interpolate(t, x);
}
// The knot at 0 holds 1, not 0 as in the other tables here.
double LocalAdjuster::saturationTable(double x) {
  static const LRCalibration::Pairs t = {{0, 1}, {0.5, 1.4}, {1, 2.25}};
  return LRCalibration::interpolate(t, x);
}
// Only the knot below zero differs from 0; those from 0 to 1 all hold 0.
double LocalAdjuster::dehazeSaturationTable(double x) {
  static const LRCalibration::Pairs t = {{-0.5, -0.3}, {0, 0}, {0.5, 0}, {1, 0}};
  return LRCalibration::interpolate(t, x);
}

}  // namespace kv
