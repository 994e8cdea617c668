#pragma once
// Observer, daylight and matrices used to view a print: everything on one wavelength grid.
#include <array>
#include <vector>

namespace kv::printfilm {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

// 380..780 nm in 5 nm steps.
constexpr double kFirstWavelength = 380.0;
constexpr double kWavelengthStep = 5.0;
constexpr int kWavelengthCount = 81;
double wavelengthAt(int i);

// CIE 1931 2-degree observer, multi-lobe analytic fit (Wyman, Sloan and Shirley 2013); its error is
// far below the spread of the digitised dye curves it is multiplied with.
Vec3 observerAt(double nm);

// CIE daylight of correlated colour temperature `kelvin` (4000..25000 K), relative power on the grid.
std::vector<double> daylightSpectrum(double kelvin);
// Nominal temperatures of D55, D60, D65 (the 1.4388/1.438 radiation-constant change included).
double daylightKelvin(int nominalHundreds);

Vec3 multiply(const Mat3& m, const Vec3& v);
Mat3 multiply(const Mat3& a, const Mat3& b);
Mat3 inverse(const Mat3& m);
// Bradford adaptation from one white (XYZ) to another.
Mat3 bradford(const Vec3& fromWhite, const Vec3& toWhite);
// XYZ (D50) to linear ROMM RGB.
Mat3 xyzToLinearProPhoto();
Vec3 d50White();

}  // namespace kv::printfilm
