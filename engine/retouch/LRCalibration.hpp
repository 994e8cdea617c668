// The measured responses of the local sliders and the lookups over them. A slider acts through
// its measured L* curve, interpolated for the requested value; tables are built on first use.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv::LRCalibration {

using CurveRow = std::array<double, 21>;  // output L* at input L* 0, 5, ..., 100
using Channels = std::array<CurveRow, 3>;  // red, green, blue

struct Curve {
  double value = 0;  // slider value the response was measured at
  CurveRow r, g, b;
};

// Gains in stops: row = the pixel's own log2 luminance, column = its surroundings', both at
// gridBreakpoints relative to the scene median.
using Grid = std::array<std::array<double, 12>, 12>;
struct ShadowGrid {
  double value = 0;
  Grid gains;
};

using Pairs = std::vector<std::pair<double, double>>;

const std::map<std::string, std::vector<Curve>>& curves();
const std::vector<ShadowGrid>& shadowGrids();
const std::array<double, 12>& gridBreakpoints();
double sliderWeight(const std::string& slider);          // 1 unless listed otherwise
const Pairs* toneRange(const std::string& slider);        // "highlights" and "shadows"; else null

// The segment of ascending keys k0..k(n-1) (n ≥ 2) that holds x: it runs from key index - 1 to
// key index, and t is x's place along it (outside the keys it extrapolates the outer segment).
struct Segment {
  size_t index = 1;
  double t = 0;
};
Segment chooseSegment(const double* keys, size_t n, double x);

void sortCurvesByValue(std::vector<std::pair<double, Channels>>& curves);  // stable, ascending
double interpolate(const Pairs& pairs, double x);  // piecewise linear, extrapolated at both ends

// Breakpoint segment of x clamped to lo..hi: index i with fraction (x - b[i]) / (b[i+1] - b[i]).
std::pair<size_t, double> segment(const double* breakpoints, size_t n, double x, double lo, double hi);

// The slider's response at `value`, clamped to 0..100 and never falling; none for 0 or a slider
// without measured curves.
std::optional<Channels> curve(const std::string& slider, double value);

}  // namespace kv::LRCalibration
