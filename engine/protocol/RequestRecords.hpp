// The request head and the parameter records of every command. Optional keys stay optional here:
// each handler decides what an absent key means.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/Json.hpp"

#include "engine/protocol/ConversionSettings.hpp"
#include "engine/protocol/EditSettings.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/FinishRecords.hpp"
#include "engine/protocol/LocalMaskRecords.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/RetouchRecords.hpp"
#include "engine/protocol/SlideAnalysis.hpp"

namespace kv {

// The part of a request that does not depend on the command; cmd tells which parameter decoder to
// use.
struct Envelope {
  int64_t id = 0;
  std::string cmd;
};

struct HandleParams {
  int64_t handle = 0;
};

// Only path is required. The defaults noted beside the fields are not stored here: an unset
// optional stays unset until the handler replaces it.
struct LoadParams {
  std::string path;
  std::optional<bool> lensCorrection;          // absent: false
  std::optional<double> previewMaxDimension;   // absent: 2200
  std::optional<std::string> previewPath;
  std::optional<bool> mirror;
  std::optional<std::string> cachePath;
  std::optional<int64_t> rotate;               // degrees
  std::optional<bool> flip;
  std::optional<std::string> flatField;
  std::optional<std::string> flatCachePath;
  std::optional<std::string> cameraProfile;
};

// Everything but the handle is optional. The regions are normalised rectangles, while light and
// cameraWhite are lists whose length the type does not fix.
struct AnalyzeParams {
  int64_t handle = 0;
  std::optional<bool> positive;
  std::optional<std::vector<double>> light;
  std::optional<std::string> lightSource;
  std::optional<Rect> photoRegion;
  std::optional<Rect> filmBaseRegion;
  std::optional<Rect> dmaxRegion;
  // Not a default of this field: a value_or or similar in the handler has to supply it.
  std::optional<double> borderBuffer;      // absent: 15
  std::optional<std::string> illumination;  // absent: "automatic"
  std::optional<FilmBase> filmBaseOverride;
  std::optional<double> straightenAngle;
  std::optional<std::vector<double>> cameraWhite;
};

// The members held by value are the required keys; the optional ones keep "not sent" apart from
// "sent as zero or false".
struct RenderParams {
  int64_t handle = 0;
  std::optional<FilmBase> filmBase;
  std::optional<SlideAnalysis> positiveAnalysis;
  // Held by value, so a client sends the settings with each render rather than relying on those of
  // an earlier one.
  ConversionSettings conversion;
  EditSettings edits;
  std::optional<Rect> photoRegion;
  std::optional<Rect> cropRegion;
  std::optional<double> straightenAngle;
  std::optional<double> maxDimension;
  std::optional<bool> fullSource;
  std::string path;
  std::optional<std::string> format;
  std::optional<std::string> colorSpace;
  std::optional<std::string> size;
  std::optional<double> quality;
  std::optional<FinishParams> finish;
  // An absent list and an empty one are different values here; code that treats them alike must
  // test for both.
  std::optional<std::vector<HealStroke>> retouch;
  std::optional<NoiseParams> noise;
  std::optional<std::vector<LocalMask>> masks;
  std::optional<int64_t> maskOverlay;
  std::optional<HoleParams> holes;
  std::optional<bool> monochrome;
};

struct NeutralParams {
  std::vector<double> rgb;
};

// Both command names are aliases of this one type, so functions cannot be overloaded on them. If
// one command gains a key of its own, it needs a separate struct and decoder.
struct PathParams {  // "exif" and "synth"
  std::string path;
};
using ExifParams = PathParams;
using SynthParams = PathParams;

// The stroke is held apart from the retouch list, so the handler can tell the one being worked on
// from the others.
struct HealSourceParams {
  int64_t handle = 0;
  std::optional<std::vector<HealStroke>> retouch;
  HealStroke stroke;
  std::optional<std::vector<double>> avoid;
};

// With every key optional, an empty "params" object is valid, and there is no handle because no
// loaded image is named.
struct CameraProfilesParams {
  std::optional<std::string> path;
  std::optional<std::vector<std::string>> folders;
  std::optional<std::string> profile;
};

// Works from a file path instead of a handle. Masks and finish may both be absent.
struct AdjustFileParams {
  std::string src;
  std::string path;
  std::optional<std::vector<LocalMask>> masks;
  std::optional<FinishParams> finish;
  std::optional<double> quality;  // absent: 0.9
};

// The parameters of the two last-analysis commands.
struct PartialParams {
  // Required, like path below; the other members may be unset. Conversion and edit settings have
  // no place in this record, so they cannot be sent through it.
  int64_t handle = 0;
  std::optional<Rect> photoRegion;
  std::optional<Rect> cropRegion;
  std::optional<double> straightenAngle;
  std::optional<double> maxDimension;
  std::string path;
  std::optional<std::string> format;
  std::optional<std::string> colorSpace;
  std::optional<std::string> size;
  std::optional<std::vector<HealStroke>> retouch;
  std::optional<NoiseParams> noise;
  std::optional<FinishParams> finish;
  std::optional<double> quality;
  std::optional<std::vector<LocalMask>> masks;
  std::optional<int64_t> maskOverlay;
  std::optional<bool> monochrome;
};

// The dispatcher's second reading: `cameraWhite` inside the film-base objects.
struct CameraWhiteParams {
  // Absence has two levels: without the film-base object the outer optional is empty, while an
  // object lacking the key gives a Base whose cameraWhite is empty.
  struct Base {
    std::optional<std::vector<double>> cameraWhite;
  };
  std::optional<Base> filmBase;
  std::optional<Base> filmBaseOverride;
};

// `line` is the whole parsed request line.
Envelope decodeEnvelope(const nlohmann::json& line);
// The object under "params", read by `decode` (one of the functions below) at the path "params".
template <class F>
auto decodeParams(const nlohmann::json& line, F decode) {
  // The "params" key is required, even for a command whose parameters are all optional. The return
  // type follows the decoder: passing decodeLoadParams gives a LoadParams. The decoder must accept
  // a value and its path.
  return json::req(line, "", "params", decode);
}

// This group shares one signature, which is what lets any of them be handed to decodeParams.
HandleParams decodeHandleParams(const nlohmann::json& v, const std::string& path);
LoadParams decodeLoadParams(const nlohmann::json& v, const std::string& path);
AnalyzeParams decodeAnalyzeParams(const nlohmann::json& v, const std::string& path);
RenderParams decodeRenderParams(const nlohmann::json& v, const std::string& path);
NeutralParams decodeNeutralParams(const nlohmann::json& v, const std::string& path);
PathParams decodePathParams(const nlohmann::json& v, const std::string& path);
HealSourceParams decodeHealSourceParams(const nlohmann::json& v, const std::string& path);
CameraProfilesParams decodeCameraProfilesParams(const nlohmann::json& v, const std::string& path);
AdjustFileParams decodeAdjustFileParams(const nlohmann::json& v, const std::string& path);
PartialParams decodePartialParams(const nlohmann::json& v, const std::string& path);
// Can be run on the same object as another decoder, since decoding takes the JSON by const
// reference and leaves it unchanged.
CameraWhiteParams decodeCameraWhiteParams(const nlohmann::json& v, const std::string& path);

}  // namespace kv
