/*
 * Keeps the records behind the handles usable: looks them up, decodes a source in full when the
 * load had just a cached picture, and renders a negative again for a new camera white. fullSource
 * and applyCameraProfile work on a copy of the record and store it once complete, so a throw
 * halfway leaves the handle as it was. fullSource repeats the steps of a load in the same order:
 * flat field, geometry, then profile.
 */
#include <cmath>
#include <limits>

#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/decode/sources/SourceDecodingDeferred.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/wrapper/DecodeCalls.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/UpstreamCommit.hpp"

namespace kv {

namespace {

[[noreturn]] void unknownHandle(int64_t handle) { throw EngineError("unknown handle " + std::to_string(handle)); }

}  // namespace

// The profile's transform of `native`, with the interactive image rendered once into pixels.
LoadedNegative profiledNegative(const ProfileState& state) {
  // Starts from state.native, not from the last profiled result, so successive whites replace each
  // other instead of adding up.
  const CameraProfileTransform t = state.transform();
  LoadedNegative out = state.native;
  out.image = CameraProfileTransform::apply(state.native.image, t);
  const img::Image interactive = CameraProfileTransform::apply(state.native.interactiveImage, t);
  out.interactiveImage = renderInteractive(interactive, std::numeric_limits<double>::max()).value_or(interactive);
  return out;
}

// The reference points into the stored record, which fullSource and applyCameraProfile overwrite;
// take a copy, as render does, to keep the old images across those calls.
const LoadedNegative& Engine::loaded(int64_t handle) const {
  const auto it = handles.find(handle);
  if (it == handles.end()) unknownHandle(handle);
  return it->second.negative;
}

std::pair<LoadedNegative, std::optional<std::string>> Engine::applyFlatField(const LoadedNegative& negative,
                                                                              const LoadSource& source,
                                                                              bool cameraNative) {
  // No status at all means that no flat field was asked for; the later returns each give a label.
  if (!source.flatField) return {negative, std::nullopt};
  const auto decoders = FlatField::decoders(
      [](const std::string& path, bool lens, double maxDim) { return decodeNegative(path, lens, maxDim); });
  const auto gain = FlatField::gain(*source.flatField, source.lensCorrection, source.flatCachePath, upstreamCommit(),
                                    cameraNative, source.previewMaxDimension, decoders);
  if (!gain) return {negative, std::string(FlatField::label(FlatField::Status::unreadable))};
  const img::Rect e = negative.image.extent();
  // Compares shape, not size, within 1 percent: against a gain of aspect 1.5, an image of 1.49
  // passes (0.7 percent off) and one of 1.48 does not (1.3 percent).
  if (e.width > 0 && e.height > 0 && std::fabs(e.width / e.height - gain->aspect) / gain->aspect < 0.01) {
    LoadedNegative out = negative;
    out.image = FlatField::apply(gain->image, negative.image);
    out.interactiveImage = FlatField::apply(gain->image, negative.interactiveImage);
    return {out, std::string(FlatField::label(FlatField::Status::applied))};
  }
  return {negative, std::string(FlatField::label(FlatField::Status::sizeMismatch))};
}

LoadedNegative Engine::fullSource(int64_t handle) {
  auto it = handles.find(handle);
  if (it == handles.end()) unknownHandle(handle);
  Loaded record = it->second;
  // A source shortened, rewritten or replaced since the load gives the decode error, never a
  // picture of another file or a black one.
  if (record.hasFull) {
    if (!record.negative.pendingDecode.isEmpty() && deferredDecodeFailed(record.negative.pendingDecode))
      throw PipelineError::cannotOpen(record.source.path);
    return record.negative;
  }
  // Reached by handles loaded from the cache, whose pixels may be older than the file. Without a
  // stamp from the load there is nothing to compare, and the decode goes ahead.
  if (record.source.stamp && regularFileStamp(record.source.path) != record.source.stamp)
    throw PipelineError::cannotOpen(record.source.path);
  LoadedNegative fresh;
  CameraRaw::TempFilePtr newRaw;
  if (!record.dcp) {
    // Model, warning and lens details stay as loaded; just the two images are replaced, and both
    // are now the full picture.
    fresh = record.negative;
    fresh.image = decodeFullImage(record.source.path, record.source.lensCorrection);
    fresh.interactiveImage = fresh.image;
  } else {
    auto decoded = CameraRaw::decode(record.source.path, record.source.lensCorrection, record.source.previewMaxDimension);
    fresh = nativeNegative(decoded.negative);
    newRaw = decoded.file;
  }
  auto [flat, status] = applyFlatField(fresh, record.source, record.dcp.has_value());
  // The picture shown after the load had the flat field in it, so a full one without it would not
  // match; this throws rather than returning the uncorrected image.
  if (record.flatApplied && status != std::string(FlatField::label(FlatField::Status::applied)))
    throw EngineError("平場照片讀不到或尺寸不合");
  fresh = applyGeometry(flat, record.source);
  if (record.dcp) {
    // The native negative is replaced too, so that a later applyCameraProfile starts from the full
    // picture and not from the cached one.
    record.dcp->native = fresh;
    fresh = profiledNegative(*record.dcp);
    record.rawFile = newRaw;
  }
  record.negative = fresh;
  record.hasFull = true;
  it->second = record;
  return fresh;
}

// An unknown handle, or one without a profile, is left alone without an error. An empty white
// brings back the as-shot neutral, and an unchanged one costs no new render.
void Engine::applyCameraProfile(int64_t handle, const std::optional<std::vector<double>>& white) {
  auto it = handles.find(handle);
  if (it == handles.end() || !it->second.dcp) return;
  if (it->second.dcp->white == white) return;
  Loaded record = it->second;
  record.dcp->white = white;
  record.negative = profiledNegative(*record.dcp);
  it->second = record;
  retoucher.invalidate(handle);
}

void Engine::writePreviewJPEG(const img::Image& image, const std::string& path) {
  // Made at the first preview and kept for the later ones.
  if (!previewContext) previewContext = makeCIContext(linearProPhotoColorSpace(), std::nullopt, false);
  color::ColorSpacePtr space = color::displayP3();
  if (!space) space = color::deviceRGB();
  const img::Rect e = image.extent();
  if (e.isEmpty() || e.isInfinite()) throw EngineError("cannot write preview " + path);
  const auto bitmap = previewContext->createBitmap(image, img::coveringPixels(e).toRect(), img::PixelFormat::RGBA8, space);
  if (!bitmap) throw EngineError("cannot write preview " + path);
  imageio::WriteProperties props;
  props.quality = 0.92;
  const auto r = imageio::writeImage(path, *bitmap, imageio::ImageType::jpeg, props);
  if (r.status != imageio::WriteStatus::ok) throw EngineError(r.error.empty() ? "cannot write preview " + path : r.error);
}

}  // namespace kv
