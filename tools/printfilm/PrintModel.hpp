#pragma once
// A neutral negative printed onto one stock and projected with one daylight white, seen from the
// engine's working space: linear ProPhoto in, linear ProPhoto out.
#include "tools/printfilm/Colorimetry.hpp"
#include "tools/printfilm/PrintStock.hpp"

namespace kv::printfilm {

class PrintModel {
 public:
  PrintModel(const PrintStock& stock, double projectionKelvin);
  Vec3 operator()(const Vec3& linearProPhoto) const;

  Vec3 aimDensity() const { return aim_; }
  Vec3 printerLights() const { return lights_; }
  double negativeGamma() const { return negativeGamma_; }

 private:
  Vec3 printDensities(const Vec3& in) const;
  Vec3 viewedXYZ(const Vec3& statusA) const;

  const PrintStock& stock_;
  Mat3 statusAOfDyes_{}, dyesOfStatusA_{};
  Vec3 aim_{}, lights_{};
  double negativeGamma_ = 0;
  std::vector<double> light_;
  double lightNorm_ = 1, exposureGain_ = 1;
  Mat3 toProPhoto_{};
};

}  // namespace kv::printfilm
