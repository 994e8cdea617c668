/*
 * Checks the colour mathematics that turns a CameraProfile and a camera neutral into a matrix,
 * tables and a tone curve. The main method is a round trip: planck gives a known white, neutralFor
 * computes what the camera would record under it, and the code under test has to find that white
 * or turn it into grey. The temperature and weight functions have their own tests, because
 * neutralFor itself relies on illuminantWeight. Tests on installed profiles skip when these are
 * absent; the rest use two fixed matrices from twoCalibrations.
 */
#include "engine/decode/profiles/CameraProfileTransform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/decode/profiles/DcpReader.hpp"

#include "tests/engine/TestData.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using color::Mat3;
using Vec3d = std::array<double, 3>;

const char* const kRealProfiles = "/usr/share/rawtherapee/dcpprofiles";

// Planckian chromaticity (Kim et al. cubic fit), good to a few kelvin over 1667-25000 K.
color::XY planck(double t) {
  // The fit is a polynomial in 1000/T, with separate coefficients on both sides of 4000 K. At 5000
  // K, i is 0.2 and x comes out near 0.345.
  const double i = 1e3 / t, i2 = i * i, i3 = i2 * i;
  const double x = t <= 4000 ? -0.2661239 * i3 - 0.2343589 * i2 + 0.8776956 * i + 0.179910
                             : -3.0258469 * i3 + 2.1070379 * i2 + 0.2226347 * i + 0.240390;
  const double x2 = x * x, x3 = x2 * x;
  double y;
  // y is fitted from x, not from the temperature, and has one more break at 2222 K.
  if (t <= 2222) y = -1.1063814 * x3 - 1.34811020 * x2 + 2.18555832 * x - 0.20219683;
  else if (t <= 4000) y = -0.9549476 * x3 - 1.37418593 * x2 + 2.09137015 * x - 0.16748867;
  else y = 3.0817580 * x3 - 5.87338670 * x2 + 3.75112997 * x - 0.37001483;
  return {x, y};
}

// Scales the white to a luminance of 1. For x 0.3127 and y 0.3290 this gives about 0.950, 1 and
// 1.089. y must not be zero.
Vec3d xyz(color::XY w) { return {w.x / w.y, 1.0, (1 - w.x - w.y) / w.y}; }

// An empty result means that the file isn't installed, and the calling test skips.
std::optional<CameraProfile> real(const char* file) {
  const std::string path = std::string(kRealProfiles) + "/" + file;
  if (!fs::exists(path)) return std::nullopt;
  return CameraProfile::load(path);
}

// The weight belongs to the first matrix: 1 returns a, 0 returns b.
Mat3 blend(const Mat3& a, const Mat3& b, double w) {
  Mat3 r;
  for (int i = 0; i < 9; ++i) r[i] = w * a[i] + (1 - w) * b[i];
  return r;
}

void expectMatNear(const Mat3& a, const Mat3& b, double tol) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], tol) << "element " << i;
}

// The camera's response to a white, through the matrix the profile uses at that white.
Vec3d neutralFor(const CameraProfile& p, color::XY white) {
  // A profile with one matrix, or a weight of 1, uses the first matrix alone. The result isn't
  // scaled to a green of 1, so the code under test has to cope with neutrals of any size.
  const double w = p.illuminantWeight(white);
  const Mat3 m = p.colorMatrices.size() == 2 && w < 1 ? blend(p.colorMatrices[0], p.colorMatrices[1], std::max(w, 0.0))
                                                      : p.colorMatrices[0];
  return color::apply(m, xyz(white));
}

// Has colour matrices and illuminant codes but no forward matrices, tables or curve; a test adds
// what it needs.
CameraProfile twoCalibrations(int64_t code1, int64_t code2) {
  CameraProfile p;
  p.colorMatrices = {Mat3{0.77, -0.2142, -0.0096, -0.3513, 1.1072, 0.2806, -0.044, 0.1286, 0.6707},
                     Mat3{0.6939, -0.1016, -0.0866, -0.4428, 1.2473, 0.2177, -0.1175, 0.2178, 0.6162}};
  p.illuminants = {code1, code2};
  return p;
}

TEST(CorrelatedColorTemperature, FollowsThePlanckianLocusAndItsEnds) {
  for (double t : {2000.0, 2850.0, 4000.0, 5000.0, 6500.0, 10000.0}) {
    SCOPED_TRACE(t);
    // The tolerance is 0.3 percent, about 20 K at 6500 K, which leaves room for the error of the
    // fit itself.
    EXPECT_NEAR(correlatedColorTemperature(planck(t)), t, t * 0.003);
  }
  EXPECT_NEAR(correlatedColorTemperature({0.3127, 0.3290}), 6504, 10);  // D65
  EXPECT_NEAR(correlatedColorTemperature({0.44757, 0.40745}), 2856, 5);  // illuminant A
  // Colours outside the covered range get the end values, about 1667 K here and 100000 K below,
  // and no extrapolated temperature.
  EXPECT_DOUBLE_EQ(correlatedColorTemperature({0.6, 0.38}), 1e6 / 600);  // redder than every line
  EXPECT_DOUBLE_EQ(correlatedColorTemperature({0.15, 0.02}), 100000);    // bluer than the first line
}

TEST(IlluminantTemperature, CodesWithAndWithoutTemperature) {
  const struct { int64_t code; double kelvin; } cases[] = {
      {1, 5500}, {2, 4150}, {3, 2850}, {10, 6500}, {12, 6400}, {13, 5050}, {15, 3525}, {16, 2925},
      {17, 2850}, {21, 6500}, {22, 7500}, {23, 5000}, {24, 3200}, {0, 0}, {5, 0}, {8, 0}, {25, 0}, {255, 0}};
  // Zero stands for a code without a known temperature. The weight must treat it as such and not
  // divide by it.
  for (const auto& c : cases) EXPECT_EQ(illuminantTemperature(c.code), c.kelvin) << c.code;
}

TEST(IlluminantWeight, InterpolatesInReciprocalTemperatureBetweenTheCalibrations) {
  const CameraProfile p = twoCalibrations(17, 21);
  EXPECT_EQ(p.illuminantWeight(planck(2500)), 1);
  // About 2821 K, just past the warm calibration. The small margin keeps the error of the fit from
  // pushing the white back between the two.
  EXPECT_EQ(p.illuminantWeight(planck(2850 * 0.99)), 1);
  EXPECT_EQ(p.illuminantWeight(planck(8000)), 0);
  const color::XY mid = planck(4000);
  const double t = correlatedColorTemperature(mid);
  // The weight of the first calibration is linear in 1/T. At 4000 K it is (0.000250 - 0.000154) /
  // (0.000351 - 0.000154), about 0.488; counting in kelvin would give 0.685.
  EXPECT_DOUBLE_EQ(p.illuminantWeight(mid), (1 / t - 1 / 6500.0) / (1 / 2850.0 - 1 / 6500.0));
  EXPECT_NEAR(p.illuminantWeight(mid), 0.488, 0.005);
  // Listed the other way round, the weight is of the warm calibration's complement.
  EXPECT_DOUBLE_EQ(twoCalibrations(21, 17).illuminantWeight(mid), 1 - p.illuminantWeight(mid));
  // With equal temperatures the formula would divide by zero, and with an unknown one it has
  // nothing to work with. In both cases the first calibration gets all the weight.
  for (auto [a, b] : {std::pair{21, 21}, {17, 0}, {5, 21}, {17, 8}})
    EXPECT_EQ(twoCalibrations(a, b).illuminantWeight(mid), 1) << a << "," << b;
}

TEST(NeutralToXY, FindsTheWhiteOfARealDualProfileAtAndBetweenItsIlluminants) {
  const auto p = real("Canon EOS 1300D.dcp");
  if (!p) GTEST_SKIP() << "rawtherapee-data not installed";
  // The list includes whites outside the two calibrations, where the weight stays at 1 or 0, and
  // whites between them, where both matrices are mixed.
  for (double t : {2300.0, 2850.0, 3500.0, 4000.0, 5500.0, 6500.0, 9000.0}) {
    SCOPED_TRACE(t);
    const color::XY white = planck(t);
    // The white decides how the matrices are mixed, yet the mixed matrix is needed to find the
    // white. The answer must therefore agree with itself, which the round trip tests.
    const color::XY got = p->neutralToXY(neutralFor(*p, white));
    EXPECT_NEAR(got.x, white.x, 1e-6);
    EXPECT_NEAR(got.y, white.y, 1e-6);
  }
  // A neutral without any signal has no white to find, so the result is exactly D50.
  const color::XY zero = p->neutralToXY({0, 0, 0});
  EXPECT_EQ(zero.x, kD50White.x);
  EXPECT_EQ(zero.y, kD50White.y);
}

TEST(CameraProfileTransform, AtEachCalibrationItsOwnMatricesAndABlendBetween) {
  const auto p = real("Canon EOS 1300D.dcp");
  if (!p) GTEST_SKIP() << "rawtherapee-data not installed";
  ASSERT_EQ(p->forwardMatrices.size(), 2u);
  for (double t : {2400.0, 4000.0, 8000.0}) {
    SCOPED_TRACE(t);
    const Vec3d n = neutralFor(*p, planck(t));
    const double w = p->illuminantWeight(planck(t));
    // The expected matrix is worked out from the known white, while transform sees only the
    // neutral and has to recover the weight from it.
    const Mat3 f = w >= 1 ? p->forwardMatrices[0] : w <= 0 ? p->forwardMatrices[1]
                                                            : blend(p->forwardMatrices[0], p->forwardMatrices[1], w);
    // Without an as-shot neutral no balance has to be undone, so the matrix is just the forward
    // matrix followed by the step from XYZ to ProPhoto.
    expectMatNear(p->transform(n, std::nullopt).matrix, color::multiply(xyzToProPhoto(), f), 1e-6);
    // ForwardMatrix1 alone serves every weight.
    CameraProfile one = *p;
    one.forwardMatrices.resize(1);
    expectMatNear(one.transform(n, std::nullopt).matrix, color::multiply(xyzToProPhoto(), p->forwardMatrices[0]),
                  1e-6);
  }
  // Confirms that the loop really covered both ends and not three blends.
  EXPECT_EQ(p->illuminantWeight(planck(2400)), 1);
  EXPECT_EQ(p->illuminantWeight(planck(8000)), 0);
}

// A white the camera saw, balanced by the as-shot neutral, comes out grey: with forward matrices
// and without, for every installed profile, for whites across the range.
TEST(CameraProfileTransform, ANeutralStaysNeutralUnderItsOwnWhite) {
  if (!fs::is_directory(kRealProfiles)) GTEST_SKIP() << "rawtherapee-data not installed";
  int checked = 0;
  for (const auto& e : fs::directory_iterator(kRealProfiles)) {
    if (e.path().extension() != ".dcp") continue;
    CameraProfile p = CameraProfile::load(e.path().string());
    // With its forward matrices removed, the same profile has to take the other path, through the
    // inverse of its colour matrix.
    CameraProfile noForward = p;
    noForward.forwardMatrices.clear();
    for (const CameraProfile* q : {static_cast<const CameraProfile*>(&p), static_cast<const CameraProfile*>(&noForward)})
      for (double t : {2600.0, 5000.0, 7500.0}) {
        SCOPED_TRACE(e.path().filename().string() + " " + std::to_string(t) + (q->forwardMatrices.empty() ? " CM" : " FM"));
        const Vec3d n = neutralFor(*q, planck(t));
        const Vec3d asShot = {n[0] * 1.2, n[1], n[2] * 0.8};  // the image was balanced for another white
        // The neutral divided by the as-shot balance is 0.833, 1 and 1.25. The transform is given
        // both neutrals, so it can undo the old balance and bring this pixel to grey.
        const Vec3d pixel = {n[0] / asShot[0], n[1] / asShot[1], n[2] / asShot[2]};
        const Vec3d out = color::apply(q->transform(n, asShot).matrix, pixel);
        ASSERT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1]) && std::isfinite(out[2]));
        // Keeps the ratios below meaningful: dividing by a green near zero could hide a wrong
        // matrix.
        EXPECT_GT(out[1], 0.1);
        // Forward matrices are stored to four decimals, so their white is off by up to ~0.5%.
        EXPECT_NEAR(out[0] / out[1], 1, 0.01);
        EXPECT_NEAR(out[2] / out[1], 1, 0.01);
        if (q->forwardMatrices.empty()) {  // exactly the D50 white, which is not quite ProPhoto's grey
          const Vec3d d50 = color::apply(xyzToProPhoto(), xyz(kD50White));
          EXPECT_NEAR(out[0] / out[1], d50[0] / d50[1], 1e-6);
          EXPECT_NEAR(out[2] / out[1], d50[2] / d50[1], 1e-6);
        }
        ++checked;
      }
  }
  // Each profile adds six checks, two variants at three temperatures, so this needs at least 84
  // profiles.
  EXPECT_GT(checked, 500);
}

TEST(CameraProfileTransform, WithoutForwardMatricesWhiteMapsToD50WithUnitLuminance) {
  const auto p = real("Canon EOS 550D.dcp");
  if (!p) GTEST_SKIP() << "rawtherapee-data not installed";
  // The last neutral has a green of 2.2, which shows that the overall brightness of the neutral
  // does not reach the output.
  for (const Vec3d& n : {Vec3d{0.5, 1, 0.7}, Vec3d{0.45, 1, 0.55}, Vec3d{0.65, 1, 0.4}, Vec3d{1.1, 2.2, 1.6}}) {
    // With no as-shot neutral the image counts as balanced for this very neutral, so white is 1,
    // 1, 1. The tiny differences from 1 below come from D50 not being quite ProPhoto's grey.
    const Vec3d out = color::apply(p->transform(n, std::nullopt).matrix, {1, 1, 1});
    EXPECT_NEAR(out[0], 1.0001, 1e-4);
    EXPECT_NEAR(out[1], 1.0000, 1e-4);
    EXPECT_NEAR(out[2], 0.9999, 1e-4);
  }
}

TEST(CameraProfileTransform, AZeroNeutralStillGivesAFiniteMatrix) {
  const auto p = real("Canon EOS 1300D.dcp");
  if (!p) GTEST_SKIP() << "rawtherapee-data not installed";
  CameraProfile noForward = *p;
  noForward.forwardMatrices.clear();
  for (const CameraProfile* q : {&*p, static_cast<const CameraProfile*>(&noForward)})
    for (const double v : q->transform({0, 0, 0}, std::nullopt).matrix) EXPECT_TRUE(std::isfinite(v));
  // With forward matrices and no as-shot neutral the zero neutral changes nothing of the matrix.
  expectMatNear(p->transform({0, 0, 0}, std::nullopt).matrix, p->transform({0.5, 1, 0.6}, std::nullopt).matrix, 1);
}

TEST(CameraProfileTransform, TablesAndCurveComeFromTheProfile) {
  CameraProfile p = twoCalibrations(17, 21);
  p.hueSatDims = std::array<int, 3>{2, 2, 1};
  // Each table has 3 * 2 * 2 * 1 = 12 floats. Constant values of 1 and 3 let a single element
  // reveal the mix.
  p.hueSatData = {std::vector<float>(12, 1.0f), std::vector<float>(12, 3.0f)};
  p.hueSatSRGB = true;  // ignored with one value division
  // Two value steps, so here the sRGB flag does count, unlike for the table above.
  p.lookDims = std::array<int, 3>{1, 2, 2};
  p.lookData = std::vector<float>(12, 0.5f);
  p.lookSRGB = true;
  p.toneCurve = std::vector<float>{0, 0, 1, 1};

  const Vec3d atMid = neutralFor(p, planck(4000));
  const double w = p.illuminantWeight(planck(4000));
  const auto t = p.transform(atMid, std::nullopt);
  ASSERT_TRUE(t.hueSat);
  EXPECT_FALSE(t.hueSat->sRGB);
  // With a weight of about 0.488 this is 0.488 * 1 + 0.512 * 3, about 2.02. Beyond the
  // calibrations, one table is used unmixed, as checked further down.
  EXPECT_NEAR(t.hueSat->data[0], float(w) * 1 + float(1 - w) * 3, 1e-6);
  ASSERT_TRUE(t.look);
  EXPECT_TRUE(t.look->sRGB);
  EXPECT_EQ(t.look->data, *p.lookData);
  ASSERT_TRUE(t.curve);
  EXPECT_EQ(p.transform(neutralFor(p, planck(2400)), std::nullopt).hueSat->data[0], 1.0f);
  EXPECT_EQ(p.transform(neutralFor(p, planck(9000)), std::nullopt).hueSat->data[0], 3.0f);

  // Two points share the x of 0.5, and no spline can pass through both. The curve is left out, but
  // the transform is still made.
  p.toneCurve = std::vector<float>{0, 0, 0.5f, 0.2f, 0.5f, 0.3f, 1, 1};  // x not increasing
  EXPECT_FALSE(p.transform(atMid, std::nullopt).curve);
}

TEST(ToneCurveMake, IdentityAndSplineThroughTheKnots) {
  const auto id = CameraProfileTransform::ToneCurve::make({0, 0, 1, 1});
  ASSERT_TRUE(id);
  // The curve is sampled evenly over 0 to 1, with entry i at i / 4095, so the last entry is
  // exactly at 1.
  ASSERT_EQ(id->table.size(), 4096u);
  for (int i = 0; i < 4096; i += 13) EXPECT_NEAR(id->table[size_t(i)], i / 4095.0, 1e-6);
  EXPECT_NEAR(id->slope, 1, 1e-3);
  // A single point, and below it two points with the same x, leave no interval for a spline.
  EXPECT_FALSE(CameraProfileTransform::ToneCurve::make({0, 0}));
  EXPECT_FALSE(CameraProfileTransform::ToneCurve::make({0, 0, 0, 1}));

  // A straight line is its own spline.
  const std::vector<double> x = {0, 0.1, 0.45, 0.5, 1}, y = {1, 1.2, 1.9, 2, 3};
  for (double s : splineSlopes(x, y)) EXPECT_NEAR(s, 2, 1e-12);
  EXPECT_NEAR(splineEvaluate(x, y, splineSlopes(x, y), 0.3), 1.6, 1e-12);

  const std::vector<double> cx = {0, 0.25, 0.6, 1}, cy = {0, 0.4, 0.8, 1};
  const auto s = splineSlopes(cx, cy);
  // The spline has to meet its knots; between them it is free. Outside the first and last knot the
  // end values hold, as the two lines below check.
  for (size_t j = 0; j < cx.size(); ++j) EXPECT_DOUBLE_EQ(splineEvaluate(cx, cy, s, cx[j]), cy[j]);
  EXPECT_EQ(splineEvaluate(cx, cy, s, -1), 0);
  EXPECT_EQ(splineEvaluate(cx, cy, s, 2), 1);
}

TEST(ToneCurveMake, RealProfileCurvesAreFiniteAndSpanTheirEnds) {
  if (!fs::is_directory(kRealProfiles)) GTEST_SKIP() << "rawtherapee-data not installed";
  int curves = 0;
  for (const auto& e : fs::directory_iterator(kRealProfiles)) {
    if (e.path().extension() != ".dcp") continue;
    const CameraProfile p = CameraProfile::load(e.path().string());
    if (!p.toneCurve) continue;
    SCOPED_TRACE(e.path().filename().string());
    const auto c = CameraProfileTransform::ToneCurve::make(*p.toneCurve);
    ASSERT_TRUE(c);
    for (float v : c->table) ASSERT_TRUE(std::isfinite(v));
    // Index 1 is the y of the first point, since the list alternates x and y.
    EXPECT_NEAR(c->table.front(), (*p.toneCurve)[1], 1e-6);
    EXPECT_NEAR(c->table.back(), p.toneCurve->back(), 1e-6);
    EXPECT_TRUE(std::isfinite(c->slope));
    ++curves;
  }
  EXPECT_GT(curves, 0);
}

// The sample camera DNG's own as-shot neutral, read from its first IFD (AsShotNeutral, 50728).
std::optional<Vec3d> asShotNeutralOfSampleDng() {
  // The file arrives as char and is copied to unsigned bytes, the form the reader functions take.
  const std::vector<char> bytes = kvtest::readTestData(kvtest::testDataPath("colorchart-canon550d.dng"));
  const std::vector<uint8_t> d(bytes.begin(), bytes.end());
  const auto h = dcp::readHeader(d.data(), d.size());
  if (!h) return std::nullopt;
  for (const dcp::Entry& e : dcp::readEntries(d.data(), d.size(), h->order, h->ifd0))
    if (e.tag == 50728 && e.count == 3) {
      const auto v = dcp::numbers(d.data(), h->order, e);
      return Vec3d{v[0], v[1], v[2]};
    }
  return std::nullopt;
}

TEST(CameraProfileTransform, TheSampleDngUnderItsCamerasProfileGivesAPlausibleWhite) {
  const auto p = real("Canon EOS 550D.dcp");
  const auto neutral = asShotNeutralOfSampleDng();
  // Both the profile and the neutral are needed, so a lack of either skips the test.
  if (!p || !neutral) GTEST_SKIP() << "profile or sample DNG not available";
  const color::XY white = p->neutralToXY(*neutral);
  const double t = correlatedColorTemperature(white);
  EXPECT_GT(t, 2000);
  EXPECT_LT(t, 10000);
  // A real light lies near the Planckian locus (this one a little on the green side, as
  // fluorescent tubes are); a matrix read in the wrong order lands far from it.
  const color::XY locus = planck(t);
  // The tolerance is wide on purpose: it allows for a light off the locus but not for a matrix
  // with its rows and columns swapped.
  EXPECT_NEAR(white.x, locus.x, 0.05);
  EXPECT_NEAR(white.y, locus.y, 0.05);
  const auto tr = p->transform(*neutral, std::nullopt);
  const Vec3d grey = color::apply(tr.matrix, {1, 1, 1});
  EXPECT_NEAR(grey[1], 1, 1e-4);
  ASSERT_TRUE(tr.hueSat);
  // Three floats for each cell of 6 hues, 6 saturations and 3 values, 324 in all. With more than
  // one value step the profile's sRGB flag is passed on, as the next line checks.
  EXPECT_EQ(tr.hueSat->data.size(), size_t(3 * 6 * 6 * 3));
  EXPECT_TRUE(tr.hueSat->sRGB == p->hueSatSRGB);
}

TEST(BradfordAdaptation, IdentityForOneWhiteAndMapsWhiteToWhite) {
  expectMatNear(bradfordAdaptation(kD50White, kD50White), Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1}, 1e-12);
  const color::XY d65{0.3127, 0.3290};
  // The first argument is the white to start from and the second the one to reach, so D50 has to
  // land on D65 and not the other way round.
  const Vec3d out = color::apply(bradfordAdaptation(kD50White, d65), xyz(kD50White));
  const Vec3d want = xyz(d65);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], want[i], 1e-9);
}

}  // namespace
}  // namespace kv
