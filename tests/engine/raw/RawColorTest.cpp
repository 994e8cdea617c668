/*
 * Checks the matrix that takes white-balanced camera values to the linear working space. Each case
 * supplies different colour facts, so that the matrix is derived by another route, and all must
 * send the camera's neutral at sensor white to (1, 1, 1). A last test checks that the gain scales
 * the matrix evenly.
 */
#include "engine/platform/raw/RawColor.hpp"

#include <gtest/gtest.h>

#include "tests/engine/raw/RawTestSupport.hpp"

namespace kv::raw {
namespace {

CameraColorFacts dngFacts(std::array<double, 9> colorMatrix) {
  CameraColorFacts f;
  f.isDng = true;
  f.appliedMul = {1.0, 0.5, 0.625, 0.5};
  f.dng[0].illuminant = 21;
  f.dng[0].colorMatrix = colorMatrix;
  f.rgbCam = {1.6, -0.4, -0.2, 0, -0.2, 1.4, -0.2, 0, 0.0, -0.5, 1.5, 0};  // rows sum to 1
  return f;
}

const std::array<double, 9> kCanonLike{0.6461, -0.1164, -0.0857, -0.3825, 1.1597, 0.2534, -0.0416, 0.154, 0.6039};

struct NeutralCase {
  const char* name;
  CameraColorFacts facts;
};

TEST(RawColor, WhiteBalancedWhiteBecomesWorkingWhiteOnEveryRoad) {
  // The second row is twice the first, so the determinant is 0 and the matrix cannot be inverted.
  CameraColorFacts singular = dngFacts({1, 2, 3, 2, 4, 6, 0, 0, 1});
  CameraColorFacts noMatrix = dngFacts({});
  CameraColorFacts nonDng = dngFacts({});
  nonDng.isDng = false;
  nonDng.camXyz = kCanonLike;
  CameraColorFacts secondCalibration = dngFacts({});
  secondCalibration.dng[1].illuminant = 17;  // standard light A
  secondCalibration.dng[1].colorMatrix = kCanonLike;
  CameraColorFacts withBalance = dngFacts(kCanonLike);
  withBalance.analogBalance = {1.1, 1.0, 0.9};
  withBalance.dng[0].calibration = {1.02, 0, 0, 0, 1, 0, 0, 0, 0.97};
  CameraColorFacts mono;
  mono.colors = 1;
  // With one colour just the first multiplier counts; the zeros after it must not enter the
  // minimum.
  mono.appliedMul = {0.8, 0, 0, 0};
  const NeutralCase cases[] = {
      {"DNG colour matrix", dngFacts(kCanonLike)},
      {"DNG matrix with analog balance and calibration", withBalance},
      {"the only calibration present", secondCalibration},
      {"non-DNG camera table", nonDng},
      {"singular matrix falls back to LibRaw's own", singular},
      {"no matrix falls back to LibRaw's own", noMatrix},
      {"monochrome", mono},
  };
  for (const auto& c : cases) {
    const RawToWorking m = rawToWorkingMatrix(c.facts, *test::proPhoto(), 1.0);
    double minMul = 1e9;
    // Clamping the colour count to 1..3 leaves out the fourth multiplier. The DNG cases give
    // min(1, 0.5, 0.625) = 0.5 and so an input of 32767.5; the monochrome case gives 0.8 and
    // 52428.
    for (int k = 0; k < std::max(1, std::min(c.facts.colors, 3)); ++k) minMul = std::min(minMul, c.facts.appliedMul[k]);
    const float v = float(65535 * minMul);  // what LibRaw makes of the neutral at sensor white
    // A monochrome source fills the first channel alone, so the first column must produce all
    // three outputs.
    const float in[4] = {v, c.facts.colors == 1 ? 0.f : v, c.facts.colors == 1 ? 0.f : v, 0};
    for (int i = 0; i < 3; ++i) {
      const float out = m[i * 4] * in[0] + m[i * 4 + 1] * in[1] + m[i * 4 + 2] * in[2] + m[i * 4 + 3] * in[3];
      EXPECT_NEAR(out, 1.0f, 1e-4) << c.name << " channel " << i;
    }
    EXPECT_EQ(m[3], 0.0f) << c.name;  // LibRaw's fourth channel is never read for three colours
  }
}

TEST(RawColor, GainScalesTheMatrix) {
  const auto f = dngFacts(kCanonLike);
  const RawToWorking one = rawToWorkingMatrix(f, *test::proPhoto(), 1.0);
  const RawToWorking four = rawToWorkingMatrix(f, *test::proPhoto(), 4.0);
  // The tolerance is relative, with a tiny constant added so that entries equal to zero can still
  // match.
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(four[i], 4 * one[i], 1e-6 * std::abs(one[i]) + 1e-12);
}

}  // namespace
}  // namespace kv::raw
