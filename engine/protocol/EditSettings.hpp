// The user's global edits of one frame. All numbers are slider values without ranges: readers clamp.
// A default-constructed record is the engine's default: every number 0, every option absent.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/protocol/ToneCurve.hpp"

namespace kv {

// Adjustment of one tonal range; EditSettings holds one each for shadows, midtones and highlights.
struct TonalColorAdjustment {
  double temperature = 0, tint = 0, luminance = 0, colorX = 0, colorY = 0;
  bool operator==(const TonalColorAdjustment&) const = default;
};

// The member order is part of the contract with decodeBand, which initialises by position.
struct HSLBandAdjustment {
  double hue = 0, saturation = 0, luminance = 0;
  bool operator==(const HSLBandAdjustment&) const = default;
};

struct HSLMixerSettings {
  HSLBandAdjustment red, orange, yellow, green, aqua, blue, purple, magenta;
  bool operator==(const HSLMixerSettings&) const = default;
};

// Initialised by position in decodeBalance, so keep the member order in step with it.
struct CMYRGBBalance {
  double cyanRed = 0, magentaGreen = 0, yellowBlue = 0;
  bool operator==(const CMYRGBBalance&) const = default;
};

// Also filled by position when decoded. Being optional in EditSettings, a record full of zeros is
// not equal to an absent one.
struct LayeredCMYRGBSettings {
  CMYRGBBalance shadows, midtones, highlights;
  bool operator==(const LayeredCMYRGBSettings&) const = default;
};

struct EditSettings {
  double brightness = 0;
  double contrast = 0;
  double highlights = 0;
  double shadows = 0;
  double whites = 0;
  double blacks = 0;
  double temperature = 0;
  double tint = 0;
  double saturation = 0;
  TonalColorAdjustment shadowColor;
  TonalColorAdjustment midtoneColor;
  TonalColorAdjustment highlightColor;
  HSLMixerSettings hslMixer;
  std::optional<ToneCurveSettings> toneCurve;
  bool processingCorrectionEnabled = false;
  // Three states: unset, false and true. An empty optional does not equal one holding false, so
  // two records can differ here although neither turns the option on.
  std::optional<bool> rgbAutoWhiteBalanceEnabled;
  std::optional<bool> rgbColorCastCorrectionEnabled;
  std::optional<double> rgbColorCastCorrectionStrength;
  std::optional<bool> zq771CorrectionEnabled;
  std::optional<double> zq771CorrectionStrength;
  double processingCorrectionStrength = 0;
  std::optional<LayeredCMYRGBSettings> layeredCMYRGB;
  double redBalance = 0;
  double greenBalance = 0;
  double blueBalance = 0;
  double sharpening = 0;
  std::optional<double> dustRemovalStrength;

  // Compares every member exactly, with no tolerance: 0.1 + 0.2 and 0.3 count as different edits.
  // A new member joins the comparison by itself but must be added to both conversion functions by
  // hand.
  bool operator==(const EditSettings&) const = default;
};

// The path tells where the record sits in the surrounding JSON, for use in decode errors.
EditSettings decodeEditSettings(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeEditSettings(const EditSettings& s);

}  // namespace kv
