/*
 * Supplies the colour arithmetic for viewing a print: the observer's response to a wavelength, the
 * spectrum of a daylight lamp, and the matrices that carry XYZ to linear ProPhoto. Spectra are
 * sampled at wavelengthAt(i), so a daylight spectrum can be multiplied index by index with other
 * data on that grid and summed against observerAt. Matrices act on column vectors, so in a product
 * the right-hand factor is applied first. The functions hold no state, and bad temperatures or
 * singular matrices throw std::invalid_argument.
 */
#include "tools/printfilm/Colorimetry.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kv::printfilm {
namespace {

// A bell curve with its own width on each side of the mean; both halves equal 1 there, so they
// join without a jump. One sigma away it has fallen to about 0.607.
double lobe(double nm, double mean, double sigmaBelow, double sigmaAbove) {
  const double t = (nm - mean) / (nm < mean ? sigmaBelow : sigmaAbove);
  return std::exp(-0.5 * t * t);
}

// CIE daylight basis S0, S1, S2 at 10 nm, 380..780 nm.
constexpr double kS0[41] = {63.4,  65.8,  94.8,  104.8, 105.9, 96.8,  113.9, 125.6, 125.5, 121.3, 121.3,
                            113.5, 113.1, 110.8, 106.5, 108.8, 105.3, 104.4, 100.0, 96.0,  95.1,  89.1,
                            90.5,  90.3,  88.4,  84.0,  85.1,  81.9,  82.6,  84.9,  81.3,  71.9,  74.3,
                            76.4,  63.3,  71.7,  77.0,  65.2,  47.7,  68.6,  65.0};
constexpr double kS1[41] = {38.5,  35.0,  43.4,  46.3,  43.9,  37.1,  36.7,  35.9,  32.6,  27.9,  24.3,
                            20.1,  16.2,  13.2,  8.6,   6.1,   4.2,   1.9,   0.0,   -1.6,  -3.5,  -3.5,
                            -5.8,  -7.2,  -8.6,  -9.5,  -10.9, -10.7, -12.0, -14.0, -13.6, -12.0, -13.3,
                            -12.9, -10.6, -11.6, -12.2, -10.2, -7.8,  -11.2, -10.4};
constexpr double kS2[41] = {3.0,  1.2,  -1.1, -0.5, -0.7, -1.2, -2.6, -2.9, -2.8, -2.6, -2.6, -1.8, -1.5, -1.3,
                            -1.2, -1.0, -0.5, -0.3, 0.0,  0.2,  0.5,  2.1,  3.2,  4.1,  4.7,  5.1,  6.7,  7.3,
                            8.6,  9.8,  10.2, 8.3,  9.6,  8.5,  7.0,  7.6,  8.0,  6.7,  5.2,  7.4,  6.8};

double basisAt(const double (&table)[41], double nm) {
  const double pos = (nm - 380.0) / 10.0;
  // Stopping at 39 keeps i + 1 inside the table: at 780 nm pos is 40, i is 39 and f is 1, which
  // gives table[40] exactly. At 385 nm the S0 table gives (63.4 + 65.8) / 2 = 64.6.
  const int i = std::clamp(static_cast<int>(std::floor(pos)), 0, 39);
  const double f = pos - i;
  return table[i] * (1.0 - f) + table[i + 1] * f;
}

}  // namespace

double wavelengthAt(int i) { return kFirstWavelength + kWavelengthStep * i; }

Vec3 observerAt(double nm) {
  // The third lobe is subtracted, so x is not a plain sum of positive bells and may dip slightly
  // below zero.
  const double x = 1.056 * lobe(nm, 599.8, 37.9, 31.0) + 0.362 * lobe(nm, 442.0, 16.0, 26.7) -
                   0.065 * lobe(nm, 501.1, 20.4, 26.2);
  const double y = 0.821 * lobe(nm, 568.8, 46.9, 40.5) + 0.286 * lobe(nm, 530.9, 16.3, 31.1);
  const double z = 1.217 * lobe(nm, 437.0, 11.8, 36.0) + 0.681 * lobe(nm, 459.0, 26.0, 13.8);
  return {x, y, z};
}

// 65 gives about 6503.6 K rather than 6500, and 60 about 6003.3 K.
double daylightKelvin(int nominalHundreds) { return nominalHundreds * 100.0 * 1.4388 / 1.4380; }

std::vector<double> daylightSpectrum(double kelvin) {
  if (kelvin < 4000.0 || kelvin > 25000.0) throw std::invalid_argument("daylight outside 4000..25000 K");
  const double t = kelvin;
  // Temperature gives the chromaticity x, by one cubic in 1/T up to 7000 K and another above; y
  // then follows from x on the daylight locus.
  const double x = kelvin <= 7000.0
                       ? -4.6070e9 / (t * t * t) + 2.9678e6 / (t * t) + 0.09911e3 / t + 0.244063
                       : -2.0064e9 / (t * t * t) + 1.9018e6 / (t * t) + 0.24748e3 / t + 0.237040;
  const double y = -3.000 * x * x + 2.870 * x - 0.275;
  const double m = 0.0241 + 0.2562 * x - 0.7341 * y;
  // Weights of S1 and S2 that give the mixture the chromaticity (x, y). At 560 nm S0 is 100 and
  // the other two are 0, so the spectrum is 100 there at any temperature.
  const double m1 = (-1.3515 - 1.7703 * x + 5.9114 * y) / m;
  const double m2 = (0.0300 - 31.4424 * x + 30.0717 * y) / m;
  std::vector<double> s(kWavelengthCount);
  for (int i = 0; i < kWavelengthCount; ++i) {
    const double nm = wavelengthAt(i);
    s[i] = basisAt(kS0, nm) + m1 * basisAt(kS1, nm) + m2 * basisAt(kS2, nm);
  }
  return s;
}

Vec3 multiply(const Mat3& m, const Vec3& v) {
  Vec3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}

// Applying the result to v equals multiply(a, multiply(b, v)), up to rounding.
Mat3 multiply(const Mat3& a, const Mat3& b) {
  Mat3 r{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
  return r;
}

// Cofactors, transposed, over the determinant. The singularity limit is absolute, so it does not
// scale with the matrix: entries around 1e-5 give a determinant near 1e-15 and throw.
Mat3 inverse(const Mat3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (std::abs(det) < 1e-12) throw std::invalid_argument("singular matrix");
  Mat3 r{};
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// Both whites are taken into the Bradford cone space, each channel is scaled by its to/from ratio,
// and the result is taken back to XYZ. This sends fromWhite to toWhite; equal whites give the
// identity, up to rounding. No cone response of fromWhite may be zero.
Mat3 bradford(const Vec3& fromWhite, const Vec3& toWhite) {
  const Mat3 b{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  const Vec3 from = multiply(b, fromWhite);
  const Vec3 to = multiply(b, toWhite);
  const Mat3 gain{{{to[0] / from[0], 0, 0}, {0, to[1] / from[1], 0}, {0, 0, to[2] / from[2]}}};
  return multiply(inverse(b), multiply(gain, b));
}

Mat3 xyzToLinearProPhoto() {
  // Columns: XYZ of the ROMM primaries (D50).
  const Mat3 rgbToXyz{{{0.7976749, 0.1351917, 0.0313534},
                       {0.2880402, 0.7118741, 0.0000857},
                       {0.0, 0.0, 0.82521}}};
  // The rows of rgbToXyz add up to about (0.9642, 1.0, 0.8252), so D50 white comes out very close
  // to (1, 1, 1).
  return inverse(rgbToXyz);
}

Vec3 d50White() { return {0.9642, 1.0, 0.8249}; }

}  // namespace kv::printfilm
