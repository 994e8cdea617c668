// How one scanned frame is converted; the front end sends a complete record with every render.
// A default-constructed record is the engine's default ("defaults", the last-analysis commands).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/protocol/SettingEnums.hpp"

namespace kv {

struct FilmBase;

struct ConversionSettings {
  NegativeType negativeType = NegativeType::color;
  std::optional<ScanIllumination> scanIllumination = ScanIllumination::automatic;
  FilmProfile filmProfile = FilmProfile::generic;
  ColorModel colorModel = ColorModel::neutral;
  ToneProfile toneProfile = ToneProfile::soft;
  double borderBuffer = 15;  // percent
  double preSaturation = 3;
  bool lensCorrection = true;
  bool whiteSprocketHoles = true;
  double sprocketCleanup = 40;  // percent
  double dmaxGlobalOffset = 0;  // densities
  double dmaxRedOffset = 0;
  double dmaxGreenOffset = 0;
  double dmaxBlueOffset = 0;
  PrintFilmLook printFilmLook = PrintFilmLook::none;
  double printFilmLookStrength = 70;  // percent
  bool positiveCorrectionEnabled = true;
  double positiveCorrectionStrength = 100;  // percent

  // The illumination the negative render uses for this film base; never `automatic`.
  ScanIllumination resolvedIllumination(const FilmBase& base) const;

  bool operator==(const ConversionSettings&) const = default;
};

ConversionSettings decodeConversionSettings(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeConversionSettings(const ConversionSettings& s);

}  // namespace kv
