/*
 * Opens a picture and registers it under a new handle, from the interactive cache, a plain decode
 * or a camera-native decode with a profile. Each way applies the flat field first and the geometry
 * second, and the profile, if there is one, last. The cache is written before these steps, so one
 * entry serves every choice of them. After a cache hit hasFull is false, and fullSource decodes
 * the original when it is needed.
 */
#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/wrapper/DecodeCalls.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/RenderOutput.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"

namespace kv {

LoadedNegative profiledNegative(const ProfileState& state);  // Handles.cpp

namespace {

// Brings any whole number of quarter turns into 0 to 270: -90 gives 270 and 450 gives 90, while 45
// throws. The remainder keeps the sign of its input, hence the added 360.
int normalisedRotation(const std::optional<int64_t>& rotate) {
  if (!rotate) return 0;
  int64_t r = *rotate % 360;
  if (r < 0) r += 360;
  if (r % 90 != 0) throw EngineError("rotate must be 0 | 90 | 180 | 270");
  return int(r);
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// An infinite extent has no size to report and counts as 0.
int64_t roundedSide(double v) { return std::isfinite(v) ? int64_t(std::llround(v)) : 0; }

// A negative made of a cache entry: its interactive image serves as both images.
LoadedNegative fromCache(const InteractiveCache::Loaded& entry) {
  LoadedNegative n;
  n.image = entry.interactive;
  n.interactiveImage = entry.interactive;
  n.cameraModel = entry.meta.cameraModel;
  n.warning = entry.meta.warning;
  n.lensCorrectionSupported = entry.meta.lensCorrectionSupported;
  n.lensProfileName = entry.meta.lensProfileName;
  // A label that this engine does not know falls back to a plain image, and below to no lens
  // correction, instead of failing the load.
  n.decodeMode = decodeModeFromLabel(entry.meta.decodeMode).value_or(DecodeMode::standardImage);
  n.lensCorrectionSource = lensCorrectionSourceFromName(entry.meta.lensCorrectionSource).value_or(LensCorrectionSource::none);
  return n;
}

int64_t appliedOrientation(const std::optional<int64_t>& o, DecodeMode mode) {
  if (!o || *o < 1 || *o > 8) return 1;
  // Camera RAW files are decoded upright; the orientation that decoding applied is the file's own.
  (void)mode;
  return *o;
}

}  // namespace

LoadResult Engine::load(const LoadParams& p) {
  const auto start = std::chrono::steady_clock::now();
  const int r = normalisedRotation(p.rotate);
  LoadSource src;
  src.path = p.path;
  src.lensCorrection = p.lensCorrection.value_or(false);
  src.previewMaxDimension = p.previewMaxDimension.value_or(2200);
  src.mirror = p.mirror.value_or(false);
  src.rotate = r;
  src.flip = p.flip.value_or(false);
  src.flatField = p.flatField;
  src.flatCachePath = p.flatCachePath;
  src.cameraProfile = p.cameraProfile;
  src.stamp = regularFileStamp(src.path);
  const bool exists = fileExists(src.path);

  LoadResult result;
  std::optional<CameraProfile> profile;
  if (src.cameraProfile) {
    // A missing file cannot be tested for being raw; its profile is still loaded, and the cache
    // lookup below decides whether it can be used.
    if (exists && !CameraRaw::info(src.path)) {
      result.cameraProfile = "notRaw";
    } else {
      try {
        profile = CameraProfile::load(*src.cameraProfile);
        result.cameraProfile = "applied";
      } catch (const std::exception&) {
        // A profile that cannot be read does not stop the load, which goes on without one and
        // reports this status.
        result.cameraProfile = "unreadable";
      }
    }
  }
  const std::string commit = upstreamCommit();
  // Camera-native pixels and plainly decoded ones must not be taken for each other, so entries
  // made for a profile have a key of their own. ping reports the same two keys.
  std::string key = commit + (profile ? "+camraw2" : "");

  std::optional<InteractiveCache::Loaded> entry;
  if (p.cachePath) {
    entry = InteractiveCache::load(*p.cachePath, src.path, src.lensCorrection, key, src.previewMaxDimension);
    // The profile needs the three as-shot neutral values, and the code below reads them unchecked.
    // An entry without them counts as a miss.
    if (entry && profile && !(entry->meta.cameraNeutral && entry->meta.cameraNeutral->size() == 3)) entry.reset();
  }
  if (!entry && !exists) {
    // With the original gone, a plainly decoded entry is better than an error. Its pixels are not
    // camera-native, so the profile has to be dropped with it.
    if (profile && p.cachePath) {
      entry = InteractiveCache::load(*p.cachePath, src.path, src.lensCorrection, commit, src.previewMaxDimension);
      if (entry) {
        profile.reset();
        result.cameraProfile = "notRaw";
      }
    }
    if (!entry) throw EngineError("找不到原檔：" + src.path);
  }

  Loaded record;
  record.source = src;
  std::optional<std::string> flatStatus;
  int64_t fullW = 0, fullH = 0;
  bool decoded = false;
  LoadedNegative plainDecode;
  int plainOrNativeOrientation = 1;

  if (entry) {
    result.fromCache = true;
    LoadedNegative n = fromCache(*entry);
    // The size of the original, not of the cached picture, and before any turn; the turn is
    // accounted for when the result is filled in.
    fullW = entry->meta.fullWidth;
    fullH = entry->meta.fullHeight;
    auto [flat, status] = applyFlatField(n, src, profile.has_value());
    flatStatus = status;
    // Geometry has to follow the flat field, whose shape test compares unturned pictures: 6000 x
    // 4000 has aspect 1.5, but 0.67 after a quarter turn.
    n = applyGeometry(flat, src);
    record.hasFull = false;
    if (profile) {
      ProfileState state{*profile, {(*entry->meta.cameraNeutral)[0], (*entry->meta.cameraNeutral)[1],
                                    (*entry->meta.cameraNeutral)[2]},
                         n, std::nullopt};
      record.negative = profiledNegative(state);
      record.dcp = std::move(state);
    } else {
      record.negative = n;
    }
  } else if (!profile) {
    decoded = true;
    // The display bitmaps serve only the preview file written below.
    plainDecode = decodeNegative(src.path, src.lensCorrection, src.previewMaxDimension, p.previewPath.has_value());
    plainOrNativeOrientation = plainDecode.appliedOrientation;
    fullW = roundedSide(plainDecode.image.extent().width);
    fullH = roundedSide(plainDecode.image.extent().height);
    if (p.cachePath)
      result.cacheWritten = InteractiveCache::write(plainDecode, *p.cachePath, src.path, src.lensCorrection, key,
                                                    std::nullopt, src.previewMaxDimension);
    auto [flat, status] = applyFlatField(plainDecode, src, false);
    flatStatus = status;
    LoadedNegative n = applyGeometry(flat, src);
    // applyGeometry leaves the display bitmaps alone. After a turn, a flip or an applied flat
    // field the preview file is made from the interactive image instead, so the mirror is the one
    // change these bitmaps must follow.
    if (src.mirror && flatStatus != std::string("applied")) {
      n.preview = mirroredImage(n.preview);
      n.thumbnail = mirroredImage(n.thumbnail);
    }
    record.negative = n;
    record.hasFull = true;
  } else {
    decoded = true;
    auto raw = CameraRaw::decode(src.path, src.lensCorrection, src.previewMaxDimension);
    LoadedNegative native = nativeNegative(raw.negative);
    plainOrNativeOrientation = int(appliedOrientation(InteractiveCache::exifOrientation(src.path), DecodeMode::appleRAW));
    fullW = roundedSide(native.image.extent().width);
    fullH = roundedSide(native.image.extent().height);
    if (p.cachePath)
      result.cacheWritten = InteractiveCache::write(native, *p.cachePath, src.path, src.lensCorrection, key,
                                                    InteractiveCache::CameraInfo{raw.info.camera, raw.info.neutral},
                                                    src.previewMaxDimension);
    auto [flat, status] = applyFlatField(native, src, true);
    flatStatus = status;
    native = applyGeometry(flat, src);
    ProfileState state{*profile, raw.info.neutral, native, std::nullopt};
    // The negative is rendered before the state is moved into the record; afterwards state must
    // not be read.
    record.negative = profiledNegative(state);
    record.dcp = std::move(state);
    // Keeps the temporary DNG on disk for as long as the record needs it.
    record.rawFile = raw.file;
    record.hasFull = true;
  }
  // fullSource reads this to insist on the flat field when it decodes again.
  record.flatApplied = flatStatus == std::string("applied");

  if (p.previewPath) {
    createParentFolder(*p.previewPath);
    // True when the decoder's own preview bitmap no longer shows the picture as loaded. mirror is
    // not listed because that bitmap was mirrored above.
    const bool reshaped = r != 0 || src.flip || record.flatApplied || profile.has_value();
    if (decoded) {
      if (reshaped || record.negative.preview.isEmpty()) writePreviewJPEG(record.negative.interactiveImage, *p.previewPath);
      else writeRendered(record.negative.preview, *p.previewPath, "jpeg", start);
    } else if (!fileExists(*p.previewPath)) {
      // After a cache hit an existing preview file is kept as it is, and one is written just where
      // none is there.
      writePreviewJPEG(record.negative.interactiveImage, *p.previewPath);
    }
  }

  // Taken after the decoding and the preview, so a load that fails there uses up no handle and
  // leaves no record.
  const int64_t handle = nextHandle++;
  result.handle = handle;
  // A quarter turn swaps the sides: 6000 x 4000 at 90 is reported as 4000 x 6000.
  result.width = (r == 90 || r == 270) ? fullH : fullW;
  result.height = (r == 90 || r == 270) ? fullW : fullH;
  result.decodeMode = decodeModeName(record.negative.decodeMode);
  result.cameraModel = record.negative.cameraModel;
  result.warning = record.negative.warning;
  result.lensCorrectionSource = lensCorrectionSourceName(record.negative.lensCorrectionSource);
  result.lensProfileName = record.negative.lensProfileName;
  std::optional<int64_t> o = exists ? InteractiveCache::exifOrientation(src.path)
                                    : (entry ? entry->meta.exifOrientation : std::nullopt);
  // After a decode, the orientation the decoder turned the pixels by; after a cache hit, the file's.
  result.appliedOrientation = decoded ? int64_t(plainOrNativeOrientation) : appliedOrientation(o, record.negative.decodeMode);
  result.flatField = flatStatus;
  if (record.dcp) result.cameraProfileName = record.dcp->profile.name;
  result.previewPath = p.previewPath;
  result.sourceMissing = !exists;
  // Moves the record away, so everything the result takes from it must be read before this.
  handles.emplace(handle, std::move(record));
  result.ms = elapsedMs(start);
  return result;
}

}  // namespace kv
