// The built-in correction profiles of the macro lenses used to photograph film, and how a lens
// reported by a file finds its profile. Distortion and TCA radii are in units of half the short
// side of the frame, vignetting radii in units of half the diagonal.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kv {

struct LensDistortionPoly3 {
  float k1 = 0;
  bool operator==(const LensDistortionPoly3&) const = default;
};
struct LensDistortionPTLens {
  float a = 0, b = 0, c = 0;
  bool operator==(const LensDistortionPTLens&) const = default;
};
using LensDistortionModel = std::variant<LensDistortionPoly3, LensDistortionPTLens>;

struct LensTCA {
  float redB = 0, redC = 0, redV = 1;
  float blueB = 0, blueC = 0, blueV = 1;
  bool operator==(const LensTCA&) const = default;
};

struct LensVignetting {
  double aperture = 0;  // f-number
  float k1 = 0, k2 = 0, k3 = 0;
  bool operator==(const LensVignetting&) const = default;
};

struct LensVignetteApply {
  float strength = 1;
  bool operator==(const LensVignetteApply&) const = default;
};
struct LensVignetteDisabled {
  bool operator==(const LensVignetteDisabled&) const = default;
};
using LensVignetteApplication = std::variant<LensVignetteApply, LensVignetteDisabled>;

struct EmbeddedLensProfile {
  std::string id;
  std::string displayName;
  std::vector<std::string> aliases;
  double focalLength = 0;  // millimetres
  LensDistortionModel distortion;
  LensTCA tca;
  std::vector<LensVignetting> vignetting;  // may be empty
  LensVignetteApplication vignetteApplication = LensVignetteApply{1.0f};

  bool operator==(const EmbeddedLensProfile&) const = default;

  // The fourteen profiles, in their fixed order; built once.
  static const std::vector<EmbeddedLensProfile>& builtIn();
  // First profile whose name key is a prefix of the reported lens's key, within 2 mm when a focal
  // length is given.
  static std::optional<EmbeddedLensProfile> match(const std::optional<std::string>& lensModel,
                                                  std::optional<double> focalLength);
  // k1, k2, k3 for an f-number (f/8 when absent), interpolated on the log2 scale and scaled by the
  // strength; zero when the profile corrects no vignetting.
  static std::array<float, 3> vignettingCoefficients(const EmbeddedLensProfile& profile,
                                                     std::optional<double> aperture);
};

// Lower case, with everything but letters, combining marks and digits dropped.
std::string lensNameKey(std::string_view name);

}  // namespace kv
