#include "tools/printfilm/PrintModel.hpp"

#include <algorithm>
#include <cmath>

namespace kv::printfilm {
namespace {

// Peak wavelengths of the Status A red, green and blue responses; read as narrow bands, Status A
// densities are then linear in the dye amounts.
constexpr double kStatusAPeak[3] = {645.0, 545.0, 440.0};
constexpr double kMidGrey = 0.18;
// Mid-scale contrast of the whole chain (negative gamma times print gamma): a print's extra snap
// over the already toned positive the look is applied to, without crushing it.
constexpr double kSystemContrast = 1.35;
// Darkest input treated as exposure; below it the print sits at its maximum density anyway.
constexpr double kFloor = 1e-6;
// The viewer stays adapted to one white while the lamp changes, so the set straddles neutral.
constexpr int kAdaptedWhiteHundreds = 60;

double gridValue(const std::vector<double>& v, double nm) {
  const double pos = (nm - kFirstWavelength) / kWavelengthStep;
  const int i = std::clamp(static_cast<int>(std::floor(pos)), 0, kWavelengthCount - 2);
  const double f = pos - i;
  return v[i] * (1 - f) + v[i + 1] * f;
}

Vec3 whiteOf(const std::vector<double>& spd) {
  Vec3 w{};
  for (int i = 0; i < kWavelengthCount; ++i) {
    const Vec3 o = observerAt(wavelengthAt(i));
    for (int c = 0; c < 3; ++c) w[c] += spd[i] * o[c];
  }
  const double y = w[1];
  for (double& c : w) c /= y;
  return w;
}

// Dye amounts whose sum best matches a measured neutral's spectral density (least squares).
Vec3 fitNeutral(const PrintStock& s) {
  Mat3 ata{};
  Vec3 atb{};
  for (int i = 0; i < kWavelengthCount; ++i) {
    if (std::isnan(s.midNeutral[i])) continue;
    for (int a = 0; a < 3; ++a) {
      atb[a] += s.dyes[a][i] * s.midNeutral[i];
      for (int b = 0; b < 3; ++b) ata[a][b] += s.dyes[a][i] * s.dyes[b][i];
    }
  }
  return multiply(inverse(ata), atb);
}

}  // namespace

PrintModel::PrintModel(const PrintStock& stock, double projectionKelvin) : stock_(stock) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) statusAOfDyes_[i][j] = gridValue(stock.dyes[j], kStatusAPeak[i]);
  dyesOfStatusA_ = inverse(statusAOfDyes_);

  aim_ = stock.lad ? *stock.lad : multiply(statusAOfDyes_, fitNeutral(stock));
  double slopeSum = 0;
  for (int c = 0; c < 3; ++c) {
    lights_[c] = stock.layers[c].inverse(aim_[c]);
    slopeSum += stock.layers[c].slope(lights_[c]);
  }
  negativeGamma_ = kSystemContrast / (slopeSum / 3);

  light_ = daylightSpectrum(projectionKelvin);
  double y = 0;
  for (int i = 0; i < kWavelengthCount; ++i) y += light_[i] * observerAt(wavelengthAt(i))[1];
  lightNorm_ = 1 / y;

  const Vec3 adapted = whiteOf(daylightSpectrum(daylightKelvin(kAdaptedWhiteHundreds)));
  toProPhoto_ = multiply(xyzToLinearProPhoto(), bradford(adapted, d50White()));

  // Screen brightness set so that a mid grey keeps its luminance.
  exposureGain_ = kMidGrey / viewedXYZ(printDensities({kMidGrey, kMidGrey, kMidGrey}))[1];
}

Vec3 PrintModel::printDensities(const Vec3& in) const {
  Vec3 d{};
  for (int c = 0; c < 3; ++c) {
    // Denser negative, less light on the print: the print's log exposure falls with the input.
    const double negative = negativeGamma_ * std::log10(std::max(in[c], kFloor) / kMidGrey);
    d[c] = stock_.layers[c](lights_[c] - negative);
  }
  return d;
}

Vec3 PrintModel::viewedXYZ(const Vec3& statusA) const {
  Vec3 amount = multiply(dyesOfStatusA_, statusA);
  for (double& a : amount) a = std::max(a, 0.0);
  Vec3 xyz{};
  for (int i = 0; i < kWavelengthCount; ++i) {
    const double density = amount[0] * stock_.dyes[0][i] + amount[1] * stock_.dyes[1][i] + amount[2] * stock_.dyes[2][i];
    const double power = light_[i] * std::pow(10.0, -density);
    const Vec3 o = observerAt(wavelengthAt(i));
    for (int c = 0; c < 3; ++c) xyz[c] += power * o[c];
  }
  for (double& c : xyz) c *= lightNorm_;
  return xyz;
}

Vec3 PrintModel::operator()(const Vec3& in) const {
  Vec3 xyz = viewedXYZ(printDensities(in));
  for (double& c : xyz) c *= exposureGain_;
  return multiply(toProPhoto_, xyz);
}

}  // namespace kv::printfilm
