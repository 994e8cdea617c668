// The matrix that turns LibRaw's white-balanced 16-bit camera values into linear working-space
// values. Camera colour is read the DNG way: XYZ → camera matrix (with analog balance and camera
// calibration), the as-shot neutral's XYZ adapted to D50 with Bradford, then the working space.
// So the neutral gives equal channels, and sensor white in the brightest channel gives 1.
#pragma once

#include <array>

#include "engine/platform/color/ColorSpace.hpp"

namespace kv::raw {

// The colour facts LibRaw holds after processing, copied out as plain numbers.
struct CameraColorFacts {
  int colors = 3;                          // channels of LibRaw's processed image in use (1, 3, 4)
  std::array<double, 4> appliedMul{};      // multipliers LibRaw applied, as left in pre_mul
  bool isDng = false;
  // DNG: two calibrations; an all-zero matrix is absent. illuminant is the EXIF light source code.
  struct DngCalibration {
    int illuminant = 0;
    std::array<double, 9> colorMatrix{};   // XYZ → camera, row-major, 3 × 3
    std::array<double, 9> calibration{};   // camera calibration, all zero when absent
  } dng[2];
  std::array<double, 3> analogBalance{};   // all zero when absent
  std::array<double, 9> camXyz{};          // non-DNG: LibRaw's XYZ → camera table, all zero when absent
  std::array<double, 12> rgbCam{};         // LibRaw's camera → sRGB, 3 × 4, used when the above fail
};

// out[i] = Σ m[i][c] · in[c] over LibRaw's four 16-bit channels (unused channels have 0 columns).
using RawToWorking = std::array<float, 12>;

// `gain` multiplies the result (exposure). The working space must be linear and have a matrix.
RawToWorking rawToWorkingMatrix(const CameraColorFacts& facts, const color::ColorSpace& workingSpace,
                                double gain);

}  // namespace kv::raw
