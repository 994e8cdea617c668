// Colour spaces: what a pixel's numbers mean. Immutable and shared; compare by pointer or by key().
// RGB spaces are a 3x3 matrix to XYZ (D50-adapted, as ICC profiles are) plus a transfer function;
// grey spaces are a transfer function over luminance. Spaces read from ICC profiles that are not
// matrix/TRC keep the profile and convert through lcms2.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::color {

using Mat3 = std::array<double, 9>;  // row-major
struct XYZ { double X, Y, Z; };
struct XY { double x, y; };

enum class Model { rgb, gray };

// Transfer from encoded value to linear light. Values below 0 are mirrored (extended ranges).
struct Transfer {
  enum class Kind { linear, srgb, gamma, table } kind = Kind::linear;
  double gamma = 1.0;          // Kind::gamma
  std::vector<float> table;    // Kind::table: encoded 0..1 → linear, evenly spaced, at least 2 entries

  float toLinear(float v) const;
  float fromLinear(float v) const;
  bool isLinear() const { return kind == Kind::linear || (kind == Kind::gamma && gamma == 1.0); }
};

class ColorSpace;
using ColorSpacePtr = std::shared_ptr<const ColorSpace>;

class ColorSpace {
 public:
  struct Params {
    std::string name;            // shown in ICC descriptions and diagnostics
    Model model = Model::rgb;
    Mat3 toXYZ{1, 0, 0, 0, 1, 0, 0, 0, 1};  // linear RGB → XYZ (D50); grey: only the white matters
    XYZ white{0.9642, 1.0, 0.8249};         // the space's own media white, as given
    Transfer transfer;
    bool extended = false;       // values outside 0..1 are meaningful
    std::vector<uint8_t> icc;    // the profile it came from, when read from a file
  };

  explicit ColorSpace(Params p);
  // A space whose conversions run through lcms2 on its ICC profile; nullptr when lcms2 refuses it.
  static ColorSpacePtr fromICC(const std::vector<uint8_t>& icc);
  // A calibrated RGB space (white, black, gamma, primaries as XYZ columns), as the platform makes them.
  static ColorSpacePtr calibratedRGB(XYZ white, std::array<double, 3> gamma, const Mat3& primariesXYZ,
                                     std::string name);

  const std::string& name() const { return p_.name; }
  Model model() const { return p_.model; }
  const Mat3& toXYZ() const { return p_.toXYZ; }
  const Mat3& fromXYZ() const { return fromXYZ_; }
  const Transfer& transfer() const { return p_.transfer; }
  bool isExtended() const { return p_.extended; }
  bool isLinear() const { return p_.transfer.isLinear(); }
  // Rows of the luminance (Y) of linear RGB in this space.
  std::array<double, 3> luminanceWeights() const { return {p_.toXYZ[3], p_.toXYZ[4], p_.toXYZ[5]}; }
  // Identity of the maths: two spaces with equal keys convert into each other as the identity.
  const std::string& key() const { return key_; }
  // Non-null when conversions must go through lcms2 (LUT-based profiles).
  void* lcmsProfile() const { return lcms_.get(); }
  // An ICC profile describing the space, for embedding in written files.
  std::vector<uint8_t> iccData() const;

 private:
  Params p_;
  Mat3 fromXYZ_{};
  std::string key_;
  std::shared_ptr<void> lcms_;
  // Built once: the bytes stay the same for every file written in this space.
  mutable std::once_flag iccOnce_;
  mutable std::vector<uint8_t> iccCache_;
  std::vector<uint8_t> buildICC() const;
};

// Named spaces, each made once per process.
ColorSpacePtr srgb();
ColorSpacePtr linearSRGB();
ColorSpacePtr extendedLinearSRGB();
ColorSpacePtr displayP3();
ColorSpacePtr extendedLinearDisplayP3();
ColorSpacePtr adobeRGB1998();
ColorSpacePtr extendedLinearITUR2020();
ColorSpacePtr linearGray();     // generic grey, gamma 1, D50
ColorSpacePtr genericGray22();  // grey with gamma 2.2
ColorSpacePtr deviceRGB();      // the platform's uncalibrated RGB: taken as sRGB here

// Matrix maths used by the conversions and by colour code elsewhere.
Mat3 multiply(const Mat3& a, const Mat3& b);
Mat3 inverse(const Mat3& m);  // zero matrix when singular
std::array<double, 3> apply(const Mat3& m, const std::array<double, 3>& v);
XYZ xyToXYZ(XY c);
// RGB → XYZ matrix for primaries and white, Bradford-adapted to D50.
Mat3 rgbToXYZD50(XY r, XY g, XY b, XY white);
Mat3 bradford(XYZ from, XYZ to);

}  // namespace kv::color
