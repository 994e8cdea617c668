// The result records of every command, encoded only. Optional fields are left out when unset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/protocol/ConversionSettings.hpp"
#include "engine/protocol/EditSettings.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/SlideAnalysis.hpp"

namespace kv {

// The result of a command with nothing to report. As a type of its own it selects the encodeResult
// overload that gives {}.
struct Empty {};

// Sent as a nested object inside the ping reply, where its first key is spelled "formatVersion".
struct InteractiveCacheSpec {
  int64_t formatVersion = 2;
  std::string engine;
  std::vector<std::string> morvetch;
};

struct PingResult {
  std::string version;
  std::string morvetchCommit;
  InteractiveCacheSpec interactiveCache;
};

// Holds complete records rather than optional ones, so a defaults reply has all four sections.
struct DefaultsResult {
  ConversionSettings conversion;
  EditSettings edits;
  FilmBase filmBase;
  SlideAnalysis positiveAnalysis;
};

struct LoadResult {
  int64_t handle = 0;
  int64_t width = 0, height = 0;
  std::string decodeMode;
  std::optional<std::string> cameraModel;
  // Starts at 1, not 0, and is written even if nobody sets it.
  int64_t appliedOrientation = 1;
  std::optional<std::string> warning;
  std::string lensCorrectionSource;
  std::optional<std::string> lensProfileName;
  std::optional<std::string> flatField;
  std::optional<std::string> cameraProfile;
  std::optional<std::string> cameraProfileName;
  std::optional<std::string> previewPath;
  bool fromCache = false;
  bool cacheWritten = false;
  bool sourceMissing = false;
  int64_t ms = 0;
};

// The white-point fields are written inside the "filmBase" object, and only when it is set.
struct AnalyzeResult {
  std::optional<FilmBase> filmBase;
  // Written at the top level of the reply, unlike the white-point fields below.
  std::optional<SlideAnalysis> positiveAnalysis;
  int64_t ms = 0;
  std::optional<std::vector<double>> cameraWhite;
  std::optional<std::string> whiteSource;
  std::optional<double> neutralFraction;
  std::optional<bool> baseForeign;
  std::optional<std::vector<double>> foreignSample;
};

struct ImageResult {
  std::string path;
  int64_t width = 0, height = 0;
  int64_t ms = 0;
  // Left out when unset, whereas the note of SynthResult is a plain string and is written even
  // when empty.
  std::optional<std::string> note;
};

struct NeutralResult {
  double temperature = 0, tint = 0;
};

// The four values are independent; with none set the reply is an empty object.
struct ExifResult {
  std::optional<double> exposureTime, fNumber, iso, exposure;
};

struct HealSourceResult {
  // Unset means the key is missing from the reply, which then holds just "ms".
  std::optional<std::vector<double>> source;
  int64_t ms = 0;
};

struct SynthResult {
  std::string path;
  int64_t width = 0, height = 0;
  // Both regions are fractions of the image with a top left origin, not in the units of width and
  // height: a region over the left half has x = 0 and w = 0.5.
  Rect photoRegion, filmBaseRegion;
  std::string note;
};

// One profile of a "cameraProfiles" listing.
struct CameraProfileEntry {
  std::string path;
  std::string name;
  std::string camera;  // empty when the file names none
  bool matches = false;
  bool user = false;
};

struct CameraProfilesResult {
  // Unset leaves the key out, while an entry's own camera is sent as an empty string.
  std::optional<std::string> camera;
  std::vector<CameraProfileEntry> profiles;
  // Three states: a missing key is not the same answer as false.
  std::optional<bool> profileMatches;
};

// Overload resolution picks the encoder, so a new result record needs its own declaration here and
// a definition beside the others.
nlohmann::json encodeResult(const Empty&);
nlohmann::json encodeResult(const PingResult& r);
nlohmann::json encodeResult(const DefaultsResult& r);
nlohmann::json encodeResult(const LoadResult& r);
nlohmann::json encodeResult(const AnalyzeResult& r);
nlohmann::json encodeResult(const ImageResult& r);
nlohmann::json encodeResult(const NeutralResult& r);
nlohmann::json encodeResult(const ExifResult& r);
nlohmann::json encodeResult(const HealSourceResult& r);
nlohmann::json encodeResult(const SynthResult& r);
nlohmann::json encodeResult(const CameraProfilesResult& r);

}  // namespace kv
