/*
 * Turns a slider value into a tone response by interpolating between measured rows. curve()
 * gathers the slider's rows, adds an identity row at 0, sorts them and blends the two around the
 * value that chooseSegment picks. interpolate() uses the same search on plain pairs, while
 * segment() is a clamped search that returns the left index.
 */
#include "engine/retouch/LRCalibration.hpp"

#include <algorithm>

namespace kv::LRCalibration {

const std::array<double, 12>& gridBreakpoints() {
  static const std::array<double, 12> b = {-11, -8, -6, -4.5, -3.5, -2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 4};
  return b;
}

double sliderWeight(const std::string&) {
  // Every slider that takes a curve row is measured at full weight.
  return 1;
}

const Pairs* toneRange(const std::string& slider) {
  static const Pairs highlights = {{-1, 0.35}, {-0.5, 0.4}, {0.5, 0.6}, {1, 0.6}};
  static const Pairs shadows = {{-1, 0.4}, {-0.5, 0.4}, {0.5, 0.45}, {1, 0.5}};
  if (slider == "highlights") return &highlights;
  if (slider == "shadows") return &shadows;
  return nullptr;
}

// Takes the first key not below x, but never key 0, so there is a key on the left. For keys -50,
// 0, 100, x = 25 gives index 2 and t = 0.25, and x = 150 gives index 2 and t = 1.5.
Segment chooseSegment(const double* k, size_t n, double x) {
  size_t j = n - 1;
  for (size_t i = 0; i < n; ++i)
    if (x <= k[i]) {
      j = i;
      break;
    }
  const size_t i = std::min(n - 1, std::max<size_t>(j, 1));
  return {i, (x - k[i - 1]) / (k[i] - k[i - 1])};
}

void sortCurvesByValue(std::vector<std::pair<double, Channels>>& c) {
  std::stable_sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

double interpolate(const Pairs& pairs, double x) {
  std::vector<double> keys(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) keys[i] = pairs[i].first;
  const Segment s = chooseSegment(keys.data(), keys.size(), x);
  const double y0 = pairs[s.index - 1].second, y1 = pairs[s.index].second;
  return y0 + s.t * (y1 - y0);
}

// The loop stops at n - 2 so that b[i + 1] exists. With gridBreakpoints, x = 0 within -11..4 gives
// index 7 and fraction 0.5.
std::pair<size_t, double> segment(const double* b, size_t n, double x, double lo, double hi) {
  const double xc = std::min(hi, std::max(x, lo));
  size_t i = 0;
  while (i + 2 < n && xc > b[i + 1]) ++i;
  return {i, (xc - b[i]) / (b[i + 1] - b[i])};
}

std::optional<Channels> curve(const std::string& slider, double x) {
  const auto& all = curves();
  const auto it = all.find(slider);
  if (x == 0 || it == all.end() || it->second.empty()) return std::nullopt;
  std::vector<std::pair<double, Channels>> candidates;
  // Output equals input at value 0, so small values fade in from no change. It also guarantees the
  // two keys chooseSegment needs.
  Channels identity;
  for (auto& row : identity)
    for (size_t i = 0; i < 21; ++i) row[i] = 5.0 * double(i);
  candidates.emplace_back(0.0, identity);
  for (const Curve& c : it->second) candidates.emplace_back(c.value, Channels{c.r, c.g, c.b});
  sortCurvesByValue(candidates);
  std::vector<double> keys;
  for (const auto& c : candidates) keys.push_back(c.first);
  const Segment s = chooseSegment(keys.data(), keys.size(), x);
  const Channels& lo = candidates[s.index - 1].second;
  const Channels& hi = candidates[s.index].second;
  Channels out;
  for (size_t ch = 0; ch < 3; ++ch) {
    double running = 0;
    for (size_t i = 0; i < 21; ++i) {
      const double y = std::clamp(lo[ch][i] + s.t * (hi[ch][i] - lo[ch][i]), 0.0, 100.0);
      // Extrapolation can make a row dip; the running maximum turns 40, 38, 45 into 40, 40, 45.
      running = std::max(running, y);
      out[ch][i] = running;
    }
  }
  return out;
}

}  // namespace kv::LRCalibration
