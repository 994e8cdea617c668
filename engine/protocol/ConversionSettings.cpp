/*
 * Converts the conversion settings to and from JSON and settles which scan illumination applies to
 * a given film base. Decoding and encoding use the same keys, and each enum travels as a label
 * through readLabel one way and labelValue the other. A new setting therefore needs a line in both
 * functions, with the same spelling.
 */
#include "engine/protocol/ConversionSettings.hpp"

#include "engine/platform/Json.hpp"
#include "engine/protocol/EnumJson.hpp"
#include "engine/protocol/FilmBase.hpp"

namespace kv {

using json::readBool;
using json::readDouble;
using json::Value;

// The order of the tests decides. A negative that is not colour gets standard even when another
// illumination was chosen, and so does a missing choice. An explicit choice then wins over
// detection. Only automatic looks at the base, where rgbBacklight is passed on and any other
// detected value becomes standard.
ScanIllumination ConversionSettings::resolvedIllumination(const FilmBase& base) const {
  if (negativeType != NegativeType::color) return ScanIllumination::standard;
  if (!scanIllumination) return ScanIllumination::standard;
  if (*scanIllumination != ScanIllumination::automatic) return *scanIllumination;
  return base.detectedIllumination == ScanIllumination::rgbBacklight ? ScanIllumination::rgbBacklight
                                                                     : ScanIllumination::standard;
}

// `p` is handed to each reader along with the key. Numbers are stored as read, with no range
// applied at this point.
ConversionSettings decodeConversionSettings(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  ConversionSettings s;
  s.negativeType = json::req(v, p, "negativeType", readLabel<NegativeType>);
  // The one setting read as optional. Its absence is kept as an empty value, distinct from
  // automatic: resolvedIllumination gives standard for the first and consults the film base for
  // the second.
  s.scanIllumination = json::opt(v, p, "scanIllumination", readLabel<ScanIllumination>);
  s.filmProfile = json::req(v, p, "filmProfile", readLabel<FilmProfile>);
  s.colorModel = json::req(v, p, "colorModel", readLabel<ColorModel>);
  s.toneProfile = json::req(v, p, "toneProfile", readLabel<ToneProfile>);
  s.borderBuffer = json::req(v, p, "borderBuffer", readDouble);
  s.preSaturation = json::req(v, p, "preSaturation", readDouble);
  s.lensCorrection = json::req(v, p, "lensCorrection", readBool);
  s.whiteSprocketHoles = json::req(v, p, "whiteSprocketHoles", readBool);
  s.sprocketCleanup = json::req(v, p, "sprocketCleanup", readDouble);
  s.dmaxGlobalOffset = json::req(v, p, "dmaxGlobalOffset", readDouble);
  s.dmaxRedOffset = json::req(v, p, "dmaxRedOffset", readDouble);
  s.dmaxGreenOffset = json::req(v, p, "dmaxGreenOffset", readDouble);
  s.dmaxBlueOffset = json::req(v, p, "dmaxBlueOffset", readDouble);
  s.printFilmLook = json::req(v, p, "printFilmLook", readLabel<PrintFilmLook>);
  s.printFilmLookStrength = json::req(v, p, "printFilmLookStrength", readDouble);
  s.positiveCorrectionEnabled = json::req(v, p, "positiveCorrectionEnabled", readBool);
  s.positiveCorrectionStrength = json::req(v, p, "positiveCorrectionStrength", readDouble);
  return s;
}

Value encodeConversionSettings(const ConversionSettings& s) {
  Value v{{"negativeType", labelValue(s.negativeType)},
          {"filmProfile", labelValue(s.filmProfile)},
          {"colorModel", labelValue(s.colorModel)},
          {"toneProfile", labelValue(s.toneProfile)},
          {"borderBuffer", s.borderBuffer},
          {"preSaturation", s.preSaturation},
          {"lensCorrection", s.lensCorrection},
          {"whiteSprocketHoles", s.whiteSprocketHoles},
          {"sprocketCleanup", s.sprocketCleanup},
          {"dmaxGlobalOffset", s.dmaxGlobalOffset},
          {"dmaxRedOffset", s.dmaxRedOffset},
          {"dmaxGreenOffset", s.dmaxGreenOffset},
          {"dmaxBlueOffset", s.dmaxBlueOffset},
          {"printFilmLook", labelValue(s.printFilmLook)},
          {"printFilmLookStrength", s.printFilmLookStrength},
          {"positiveCorrectionEnabled", s.positiveCorrectionEnabled},
          {"positiveCorrectionStrength", s.positiveCorrectionStrength}};
  // Added apart from the list above because the field may be empty, and it is the stored choice
  // that is written, not the resolved one.
  json::putOptional(v, "scanIllumination", s.scanIllumination, labelValue<ScanIllumination>);
  return v;
}

}  // namespace kv
