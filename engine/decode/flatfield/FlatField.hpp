// Flat-field correction: a photo of the bare light source becomes a small per-channel gain map
// that evens out the light over a scan, and the colour of its centre is the colour of the light.
// Gains and light colours are kept in two process-wide memory caches behind one lock, keyed by the
// photo's path, size and modification time and the decode settings; failures are never cached.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv::FlatField {

struct Gain {
  img::Image image;   // w x h RGBAf, gains 0.5..4 per channel, alpha 1, no colour space, origin 0, 0
  double aspect = 0;  // width / height of the flat photo's interactive image
};

enum class Status { applied, sizeMismatch, unreadable };
std::string_view label(Status status);
std::optional<Status> statusFromLabel(std::string_view text);

inline constexpr const char* kApplyFailed = "平場校正做不出來";

// A decoded flat photo: the negative and, from the camera-native road, the camera's name and
// as-shot neutral. `keepAlive` holds whatever the images still read from (the temporary DNG).
struct Decoded {
  LoadedNegative negative;
  std::optional<InteractiveCache::CameraInfo> camera;
  std::shared_ptr<const void> keepAlive;
};

// The two roads a flat photo is decoded on, at the preview size limit. Both throw on failure.
struct Decoders {
  // The plain decode; without it a plain decode fails.
  std::function<LoadedNegative(const std::string& path, bool lensCorrection, double previewMaxDimension)> plain;
  // The camera-native decode.
  std::function<Decoded(const std::string& path, bool lensCorrection, double previewMaxDimension)> cameraNative;
};
// CameraRaw::decode, its camera info and its temporary DNG.
Decoded decodeCameraNative(const std::string& path, bool lensCorrection, double previewMaxDimension);
// `plain` as given, the camera-native road through CameraRaw.
Decoders decoders(std::function<LoadedNegative(const std::string&, bool, double)> plain);
// loadNegative on the shared pipeline, and the camera-native road.
const Decoders& defaultDecoders();

// "<size>|<modification time>", "missing" when no file is at the path, nothing when it exists but
// its attributes cannot be read. The time is the shortest text that reads back as the same double.
std::optional<std::string> fileSignature(const std::string& path);

// Never throws: an unreadable, undecodable, tiny or dark flat photo gives nothing.
std::optional<Gain> gain(const std::string& photoPath, bool lensCorrection, const std::optional<std::string>& flatCachePath,
                         const std::string& upstreamCommit, bool cameraNative, double previewMaxDimension,
                         const Decoders& decode = defaultDecoders());

// `image` times the gain stretched over its extent; throws EngineError(kApplyFailed).
img::Image apply(const img::Image& gainImage, const img::Image& image);

// Linear red, green, blue of the photo's centre in the slide sampling space. With a profile the
// photo is decoded camera-natively and measured after the profile's transform, whose EngineError
// is the only thing raised.
std::optional<std::array<double, 3>> lightColor(const std::string& photoPath, bool lensCorrection,
                                                const std::optional<std::string>& flatCachePath,
                                                const std::string& upstreamCommit,
                                                const std::optional<CameraProfile>& profile,
                                                double previewMaxDimension,
                                                const Decoders& decode = defaultDecoders());

// The gain map of a flat image; nothing below 8 x 8 pixels or with a dark centre.
std::optional<Gain> makeGain(const img::Image& image);

// Working space linear ProPhoto, working format RGBAf; made once.
const img::ContextPtr& context();

// The kernel under its name; `apply` compiles it once and keeps it. Exposed with the application
// over a given kernel so the missing-kernel path can be exercised.
std::optional<img::ColorKernel> compileKernel();
img::Image applyWithKernel(const std::optional<img::ColorKernel>& kernel, const img::Image& gainImage,
                           const img::Image& image);

}  // namespace kv::FlatField
