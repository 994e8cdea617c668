// The colour transform of a DNG camera profile for one camera neutral: a 3x3 matrix from balanced
// camera colour to linear ProPhoto (D50), the hue/saturation map blended for the neutral's colour
// temperature, the look table and the tone curve. The maths is 64-bit; tables and kernels are 32-bit.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

struct CameraProfileTransform {
  struct HSVTable {
    int hue = 0, sat = 0, val = 0;
    std::vector<float> data;  // per value, per hue, per saturation division: hue shift (degrees), sat and value scales
    bool sRGB = false;        // the value axis is indexed by sRGB-encoded value

    // sat wide, hue·val high, nearest-sampled, no colour management; row vi·hue + hi from the bottom.
    img::Image makeImage() const;
  };
  struct ToneCurve {
    std::vector<float> table;  // 4096 entries: the curve at i / 4095
    double slope = 1;          // used above 1

    // Nothing when there are fewer than two points or x does not strictly increase.
    static std::optional<ToneCurve> make(const std::vector<float>& points);
    img::Image makeImage() const;  // 4096 x 1, (table[i], 1, 1, 1)
  };

  color::Mat3 matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::optional<HSVTable> hueSat;
  std::optional<HSVTable> look;
  std::optional<ToneCurve> curve;

  // `image` in the context's working space; the result too. Throws EngineError.
  static img::Image apply(const img::Image& image, const CameraProfileTransform& transform);
  static img::Image applyTable(const img::Image& image, const HSVTable& table);
  static img::Image applyCurve(const img::Image& image, const ToneCurve& curve);
};

inline constexpr color::XY kD50White{0.3457, 0.3585};

// Kelvin of an EXIF light-source code; 0 for codes without a defined temperature.
double illuminantTemperature(int64_t code);
// Robertson's method over the CIE 1960 isotemperature lines.
double correlatedColorTemperature(color::XY xy);
// Von Kries adaptation in Bradford cone space from white a to white b, ratios held to 0.1…10.
color::Mat3 bradfordAdaptation(color::XY a, color::XY b);
const color::Mat3& xyzToProPhoto();

// Cubic spline with free ends: slopes at the knots, and the value at x.
std::vector<double> splineSlopes(const std::vector<double>& x, const std::vector<double>& y);
double splineEvaluate(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& s,
                      double at);

}  // namespace kv
