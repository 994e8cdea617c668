#include "engine/platform/raw/RawColor.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kv::raw {
namespace {

using color::Mat3;

bool allZero(const double* v, int n) {
  return std::all_of(v, v + n, [](double x) { return x == 0; });
}

bool allFinite(const Mat3& m) {
  return std::all_of(m.begin(), m.end(), [](double x) { return std::isfinite(x); });
}

// Daylight-like calibrations suit film over a light box; D65 first.
int illuminantRank(int code) {
  switch (code) {
    case 21: return 3;                          // D65
    case 20: case 22: case 23: return 2;        // D55, D75, D50
    case 1: case 4: case 9: case 10: case 11: return 1;  // daylight, flash, fine, cloudy, shade
    default: return 0;
  }
}

// XYZ → camera of the chosen calibration, or nothing.
std::optional<Mat3> cameraFromXYZ(const CameraColorFacts& f) {
  if (!f.isDng) {
    if (allZero(f.camXyz.data(), 9)) return std::nullopt;
    return f.camXyz;
  }
  int pick = -1;
  for (int i = 0; i < 2; ++i) {
    if (allZero(f.dng[i].colorMatrix.data(), 9)) continue;
    // Ties go to the second matrix, by convention the higher colour temperature.
    if (pick < 0 || illuminantRank(f.dng[i].illuminant) >= illuminantRank(f.dng[pick].illuminant)) pick = i;
  }
  if (pick < 0) return std::nullopt;
  Mat3 m = f.dng[pick].colorMatrix;
  if (!allZero(f.dng[pick].calibration.data(), 9)) m = color::multiply(f.dng[pick].calibration, m);
  if (!allZero(f.analogBalance.data(), 3)) {
    const Mat3 ab{f.analogBalance[0], 0, 0, 0, f.analogBalance[1], 0, 0, 0, f.analogBalance[2]};
    m = color::multiply(ab, m);
  }
  return m;
}

RawToWorking fromMat3(const Mat3& m, const std::array<double, 3>& columnScale) {
  RawToWorking out{};
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) out[i * 4 + c] = float(m[i * 3 + c] * columnScale[c]);
  return out;
}

}  // namespace

RawToWorking rawToWorkingMatrix(const CameraColorFacts& f, const color::ColorSpace& ws, double gain) {
  // The space's own white (ProPhoto's sits 0.04 % off the ICC D50 in Z): neutral lands on 1, 1, 1.
  const auto wsWhite = color::apply(ws.toXYZ(), {1.0, 1.0, 1.0});
  const color::XYZ white{wsWhite[0], wsWhite[1], wsWhite[2]};
  const int colors = std::clamp(f.colors, 1, 4);
  std::array<double, 4> mul{1, 1, 1, 1};
  for (int c = 0; c < colors; ++c)
    if (std::isfinite(f.appliedMul[c]) && f.appliedMul[c] > 0) mul[c] = f.appliedMul[c];

  // LibRaw's 16-bit value v of channel c is camera value · mul[c] · 65535 (1 = sensor white).
  if (colors == 1) {
    RawToWorking out{};
    for (int i = 0; i < 3; ++i) out[i * 4] = float(gain / (65535.0 * mul[0]));
    return out;
  }

  if (colors == 3) {
    if (auto cm = cameraFromXYZ(f)) {
      const Mat3 xyzFromCamera = color::inverse(*cm);
      // The neutral is the camera value that LibRaw's multipliers make equal in every channel.
      const double minMul = std::min({mul[0], mul[1], mul[2]});
      const std::array<double, 3> neutral{minMul / mul[0], minMul / mul[1], minMul / mul[2]};
      const auto w = color::apply(xyzFromCamera, neutral);
      if (allFinite(xyzFromCamera) && std::isfinite(w[1]) && w[1] > 0 && w[0] > 0 && w[2] > 0) {
        const double k = 1.0 / w[1];
        const Mat3 adapt = color::bradford({w[0] * k, 1.0, w[2] * k}, white);
        const Mat3 m = color::multiply(ws.fromXYZ(), color::multiply(adapt, xyzFromCamera));
        const std::array<double, 3> scale{gain * k / (65535.0 * mul[0]), gain * k / (65535.0 * mul[1]),
                                          gain * k / (65535.0 * mul[2])};
        if (allFinite(m)) return fromMat3(m, scale);
      }
    }
  }

  // LibRaw's own camera → sRGB matrix works on the white-balanced values, white at 1.
  const double minMul = *std::min_element(mul.begin(), mul.begin() + colors);
  const Mat3 fromSRGB = color::multiply(
      ws.fromXYZ(), color::multiply(color::bradford({0.9642, 1.0, 0.8249}, white), color::linearSRGB()->toXYZ()));
  RawToWorking out{};
  const bool haveRgbCam = !allZero(f.rgbCam.data(), 12);
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < colors; ++c) {
      double v = 0;
      for (int j = 0; j < 3; ++j) {
        const double rc = haveRgbCam ? f.rgbCam[j * 4 + c] : (j == c ? 1.0 : 0.0);
        v += fromSRGB[i * 3 + j] * rc;
      }
      out[i * 4 + c] = float(v * gain / (65535.0 * minMul));
    }
  return out;
}

}  // namespace kv::raw
