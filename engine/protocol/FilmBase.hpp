// The measured state of one scanned negative, produced by "analyze" and sent back with every render.
// A default-constructed record is the engine's default. Equality is exact (NaN never equal).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "engine/protocol/SettingEnums.hpp"

namespace kv {

using Float3 = std::array<float, 3>;  // red, green, blue

// Four colour triples, filled by position when decoded, so the member order matters. The braces
// set every component to 0.
struct ProcessingColorCorrection {
  Float3 inputMidtone{};
  Float3 shadows{};
  Float3 midtones{};
  Float3 highlights{};
  bool operator==(const ProcessingColorCorrection&) const = default;
};

// Optional in FilmBase, so a confidence of 0 from an analysis that ran stays distinct from no
// analysis at all.
struct RGBSceneColorAnalysis {
  Float3 autoWhiteBalanceGains{};  // each a power of 2
  float confidence = 0;            // 0..1
  Float3 shadowResidual{};         // log2 units
  Float3 midtoneResidual{};
  Float3 highlightResidual{};
  float residualConfidence = 0;
  int64_t candidateCount = 0;
  bool operator==(const RGBSceneColorAnalysis&) const = default;
};

// Plain members are required in the JSON and std::optional ones may be absent. The float members
// must also appear in the field lists of the .cpp file, under the same names, to be converted.
struct FilmBase {
  std::optional<ProcessingColorCorrection> zq771Correction;
  std::optional<float> zq771SceneMedian;
  std::optional<RGBSceneColorAnalysis> rgbSceneColorAnalysis;
  float red = 1;  // linear transmission of the unexposed base
  float green = 1;
  float blue = 1;
  // Densities come as an overall pair, a per-channel set and a frontier per-channel set. All three
  // default to the same range, black 0 and white 1.8.
  float blackDensity = 0;
  float whiteDensity = 1.8f;
  float blackDensityRed = 0;
  float blackDensityGreen = 0;
  float blackDensityBlue = 0;
  float whiteDensityRed = 1.8f;
  float whiteDensityGreen = 1.8f;
  float whiteDensityBlue = 1.8f;
  float frontierBlackDensityRed = 0;
  float frontierBlackDensityGreen = 0;
  float frontierBlackDensityBlue = 0;
  float frontierWhiteDensityRed = 1.8f;
  float frontierWhiteDensityGreen = 1.8f;
  float frontierWhiteDensityBlue = 1.8f;
  // The midtone defaults to the middle of 0..1, whereas the shadow, mid and highlight values below
  // start at 0.
  float processingMidtoneRed = 0.5f;
  float processingMidtoneGreen = 0.5f;
  float processingMidtoneBlue = 0.5f;
  float processingShadowRed = 0;
  float processingShadowGreen = 0;
  float processingShadowBlue = 0;
  float processingMidRed = 0;
  float processingMidGreen = 0;
  float processingMidBlue = 0;
  float processingHighlightRed = 0;
  float processingHighlightGreen = 0;
  float processingHighlightBlue = 0;
  FilmProfile detectedProfile = FilmProfile::generic;
  // Unset means that no illumination was recorded, which is different from a recorded value of any
  // kind.
  std::optional<ScanIllumination> detectedIllumination;
  // The version and the nine values after it are separate optionals. Decoding does not require
  // them to appear together, so test each one before reading it.
  std::optional<int64_t> rgbBacklightV2Version;
  std::optional<float> rgbBacklightV2LowerRed;
  std::optional<float> rgbBacklightV2LowerGreen;
  std::optional<float> rgbBacklightV2LowerBlue;
  std::optional<float> rgbBacklightV2UpperRed;
  std::optional<float> rgbBacklightV2UpperGreen;
  std::optional<float> rgbBacklightV2UpperBlue;
  std::optional<float> rgbBacklightV2WhiteBalanceRed;
  std::optional<float> rgbBacklightV2WhiteBalanceGreen;
  std::optional<float> rgbBacklightV2WhiteBalanceBlue;

  // Memberwise, including the optionals: an unset value differs from one that holds 0.
  bool operator==(const FilmBase&) const = default;
};

// Throws json::DecodeError for, among others, an unknown profile label or a colour triple of the
// wrong length.
FilmBase decodeFilmBase(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeFilmBase(const FilmBase& b);

// Public because these nested records can also be converted on their own, outside a film base.
ProcessingColorCorrection decodeProcessingColorCorrection(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeProcessingColorCorrection(const ProcessingColorCorrection& c);
RGBSceneColorAnalysis decodeRGBSceneColorAnalysis(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeRGBSceneColorAnalysis(const RGBSceneColorAnalysis& a);

}  // namespace kv
