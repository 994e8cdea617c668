/*
 * Turns a flat photo into a gain map or a light colour and remembers the result in memory. Both
 * entry points follow the same path: sign the file, look in the memory map, fetch the flat image
 * from the preview cache or a decoder, measure it, then store the result. The lock is held only
 * for the lookup and the store, never while decoding or measuring. Anything that fails on the way
 * returns before the store, so the next call tries again.
 */
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "engine/convert/SlideAnalyzer.hpp"
#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/decode/profiles/CameraProfileTransform.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv::FlatField {
namespace {

using Light = std::array<double, 3>;

// Both caches only grow: one entry per flat photo version and setting, a gain map at most 96 x 96
// floats (under 150 KB), a light three doubles.
struct Caches {
  // Guards both maps. Two threads that miss on the same key may each decode the photo; the later
  // store then simply replaces the earlier one.
  std::mutex lock;
  std::map<std::string, Gain> gains;
  std::map<std::string, Light> lights;
};

Caches& caches() {
  static Caches c;
  return c;
}

// Plain decimal notation, as few digits as read back to the same double ("1700000000.25").
std::string shortest(double v) {
  char buf[512];  // the longest fixed-notation double takes about 330 characters
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string flag(bool b) { return b ? "true" : "false"; }

// The suffix keeps camera-native previews apart from plain ones of the same photo and commit in
// the preview cache: commit "abc" becomes "abc+camraw2".
std::string upstreamKey(const std::string& commit, bool cameraNative) {
  return cameraNative ? commit + "+camraw2" : commit;
}

InteractiveCache::Negative cacheNegative(const LoadedNegative& n) {
  return {n.image,   n.interactiveImage,          n.cameraModel, decodeModeLabel(n.decodeMode),
          n.warning, n.lensCorrectionSupported, lensCorrectionSourceName(n.lensCorrectionSource),
          n.lensProfileName};
}

// The flat image to measure: from the preview cache or decoded, with the camera neutral on the
// camera-native road. `keepAlive` holds what the image may still read from.
struct FlatImage {
  img::Image image;
  // Stays all zeros on the plain road. Only lightColor reads it, and only with a profile, which is
  // also what makes it ask for the camera-native road.
  std::array<double, 3> neutral{};
  std::shared_ptr<const void> keepAlive;
};

// A cached neutral of any other length counts as missing, so indexing below stays in range.
std::optional<std::array<double, 3>> threeValues(const std::optional<std::vector<double>>& v) {
  if (!v || v->size() != 3) return std::nullopt;
  return std::array<double, 3>{(*v)[0], (*v)[1], (*v)[2]};
}

// Nothing when the photo cannot be decoded; never throws.
std::optional<FlatImage> flatImage(const std::string& path, bool lensCorrection, const std::optional<std::string>& cachePath,
                                   const std::string& commit, bool cameraNative, double previewMaxDimension,
                                   const Decoders& decode) {
  const std::string key = upstreamKey(commit, cameraNative);
  if (cachePath) {
    if (auto hit = InteractiveCache::load(*cachePath, path, lensCorrection, key, previewMaxDimension)) {
      if (!cameraNative) return FlatImage{hit->interactive, {}, nullptr};
      // A cached camera-native preview without a usable neutral is not enough, because the profile
      // transform needs the neutral; control then falls through to a fresh decode.
      if (auto neutral = threeValues(hit->meta.cameraNeutral)) return FlatImage{hit->interactive, *neutral, nullptr};
    }
  }
  try {
    Decoded d;
    if (cameraNative) {
      if (!decode.cameraNative) return std::nullopt;
      d = decode.cameraNative(path, lensCorrection, previewMaxDimension);
      // Without camera info there is no neutral to return, so the decode counts as failed and
      // nothing is written to the preview cache.
      if (!d.camera) return std::nullopt;
    } else {
      if (!decode.plain) return std::nullopt;
      d.negative = decode.plain(path, lensCorrection, previewMaxDimension);
    }
    if (cachePath)
      InteractiveCache::write(cacheNegative(d.negative), *cachePath, path, lensCorrection, key,
                              cameraNative ? d.camera : std::nullopt, previewMaxDimension);
    // keepAlive travels with the image, which may still read from the temporary DNG when it is
    // rendered later.
    return FlatImage{d.negative.interactiveImage, cameraNative ? d.camera->neutral : std::array<double, 3>{},
                     d.keepAlive};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> fileSignature(const std::string& path) {
  // A stamp of 1024 bytes and time 1700000000.25 gives "1024|1700000000.25", so an edited photo
  // gets a new key and its old entry is no longer found.
  if (auto stamp = InteractiveCache::sourceStamp(path))
    return std::to_string(stamp->size) + "|" + shortest(stamp->modificationTime);
  std::error_code ec;
  // The error_code overload reports trouble without throwing, which lets a path with no file be
  // told apart from one that exists but cannot be examined.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found) return "missing";
  return std::nullopt;
}

std::optional<Gain> gain(const std::string& photoPath, bool lensCorrection, const std::optional<std::string>& flatCachePath,
                         const std::string& upstreamCommit, bool cameraNative, double previewMaxDimension,
                         const Decoders& decode) {
  try {
    // Taken before decoding. If the file is replaced meanwhile, the result is stored under the old
    // signature, and the next call looks under the new one.
    const auto signature = fileSignature(photoPath);
    if (!signature) return std::nullopt;
    const std::string key = photoPath + "|" + *signature + "|" + flag(lensCorrection) + "|" +
                            shortest(previewMaxDimension) + "|" + flag(cameraNative);
    Caches& c = caches();
    {
      // The inner block releases the lock before the slow decode; the second lock below would
      // deadlock if this one were still held.
      std::lock_guard<std::mutex> g(c.lock);
      if (auto it = c.gains.find(key); it != c.gains.end()) return it->second;
    }
    // Must stay alive until makeGain has rendered the image. The finished map owns its own bitmap,
    // so nothing of the flat photo has to be kept in the cache.
    const auto flat =
        flatImage(photoPath, lensCorrection, flatCachePath, upstreamCommit, cameraNative, previewMaxDimension, decode);
    if (!flat) return std::nullopt;
    auto made = makeGain(flat->image);
    if (!made) return std::nullopt;
    std::lock_guard<std::mutex> g(c.lock);
    c.gains[key] = *made;
    return made;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike gain, this has no catch of its own, so the EngineError of the profile transform reaches
// the caller. The lock guards are released on that way out too.
std::optional<std::array<double, 3>> lightColor(const std::string& photoPath, bool lensCorrection,
                                                const std::optional<std::string>& flatCachePath,
                                                const std::string& upstreamCommit,
                                                const std::optional<CameraProfile>& profile,
                                                double previewMaxDimension, const Decoders& decode) {
  const auto signature = fileSignature(photoPath);
  if (!signature) return std::nullopt;
  // The last part is empty without a profile, so a plain measurement and one for each profile path
  // are kept as separate entries.
  const std::string key = "light|" + photoPath + "|" + *signature + "|" + flag(lensCorrection) + "|" +
                          shortest(previewMaxDimension) + "|" + (profile ? profile->path : std::string());
  Caches& c = caches();
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (auto it = c.lights.find(key); it != c.lights.end()) return it->second;
  }
  const bool native = profile.has_value();
  const auto flat = flatImage(photoPath, lensCorrection, flatCachePath, upstreamCommit, native, previewMaxDimension, decode);
  if (!flat) return std::nullopt;

  img::Image image = flat->image;
  // The transform is built from this photo's own neutral and must come before the measurement, so
  // that the mean is taken from profiled colours.
  if (profile) image = CameraProfileTransform::apply(image, profile->transform(flat->neutral, std::nullopt));

  const DownsampledPixels px = renderDownsampledPixels(image, 96);
  const auto mean = centerPatchMean(px.rgba, px.width, px.height);
  // An overflowing centre is no usable light either: it could not be reported.
  if (!mean || !std::isfinite((*mean)[0]) || !std::isfinite((*mean)[1]) || !std::isfinite((*mean)[2]))
    return std::nullopt;
  std::lock_guard<std::mutex> g(c.lock);
  c.lights[key] = *mean;
  return mean;
}

}  // namespace kv::FlatField
