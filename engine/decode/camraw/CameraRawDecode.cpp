/*
 * Decodes a RAW file by way of a temporary DNG: the bridge delivers the mosaic, it is written as a
 * DNG, and the RAW decoder reads that back as an image, which is then lens-corrected on request
 * and scaled for interactive use. The source itself still supplies the native size, orientation
 * and capture facts. The mosaic has to live until the DNG is written and is released before the
 * read-back. A failed step throws, except lens correction, which falls back to the uncorrected
 * image.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <memory>

#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/lens/LensCorrection.hpp"
#include "engine/decode/lens/LensProfile.hpp"
#include "engine/decode/lens/SonyLensCorrection.hpp"
#include "engine/decode/lens/SonyRAWMetadata.hpp"
#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/Uuid.hpp"
#include "engine/platform/raw/RawFilter.hpp"
#include "engine/protocol/EngineError.hpp"

namespace kv::CameraRaw {

namespace {

// Owns the bridge's mosaic for the length of one decode.
struct MosaicGuard {
  RawBridgeInfo record;
  // Covers the paths that throw. After a normal decode this is the second call on the same record,
  // so rawFreeMosaic has to accept one that is already freed.
  ~MosaicGuard() { rawFreeMosaic(&record); }
};

std::string lowerExtension(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // std::tolower is undefined for negative values other than EOF, and a non-ASCII byte can be
  // negative as a plain char, hence the unsigned parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

// The defaults describe an uncorrected image, which is what a decode without lens correction
// reports.
struct LensOutcome {
  img::Image image;
  bool supported = false;
  std::string source = "none";
  std::optional<std::string> profileName;
  std::optional<std::string> warning;
};

LensOutcome correctLens(const ImagePipeline& pipeline, const img::Image& image, const std::string& path,
                        const Metadata& meta, bool filterOffersCorrection) {
  LensOutcome out;
  out.image = image;
  // The else below belongs to the match, not to the applying: a lens whose profile matches but
  // cannot be applied stays uncorrected and does not go on to the Sony data.
  if (const auto profile = EmbeddedLensProfile::match(meta.lensModel, meta.focalLength)) {
    if (auto corrected = applyEmbeddedLensProfile(image, *profile, meta.aperture, meta.focusDistance,
                                                  pipeline.lensWarpKernel, pipeline.lensVignetteKernel,
                                                  pipeline.lensRGBMergeKernel)) {
      out.image = *corrected;
      out.supported = true;
      out.source = "embeddedLensfun";
      out.profileName = profile->displayName;
      return out;
    }
  } else {
    const std::string ext = lowerExtension(path);
    // The file's own Sony data is used only if the RAW filter offers no correction. An .ARW for
    // which it does offer one skips this and ends with the warning.
    if ((ext == "arw" || ext == "sr2" || ext == "srf") && !filterOffersCorrection) {
      if (const auto sony = SonyRAWMetadata::read(path)) {
        if (auto corrected = SonyLensCorrection::apply(image, sony->vignetting, sony->distortion,
                                                       sony->chromaticAberration)) {
          out.image = *corrected;
          out.supported = true;
          out.source = "sonyRAWMetadata";
          // The lens name serves as the profile name here, so it may be absent even though a
          // correction was applied.
          out.profileName = meta.lensModel;
          return out;
        }
      }
    }
  }
  // Reached only with the image uncorrected, so supported stays false although the filter could
  // correct the source on its own road.
  if (filterOffersCorrection) out.warning = "用 DCP 色彩檔時沒有相機內建的鏡頭校正，可改用平場校正";
  return out;
}

}  // namespace

Decoded decode(const std::string& path, bool lensCorrection, double maxInteractiveDimension) {
  const std::string fileName = std::filesystem::path(path).filename().string();
  // Needed although the pixels come from the bridge: the native size places the crop, the
  // orientation turns the read-back, and the lens flag steers correctLens.
  const auto source = raw::readRawInfo(path);
  if (!source.ok()) throw EngineError("這個 RAW 系統讀不了：" + fileName);

  MosaicGuard mosaic;
  char error[256] = {};
  if (rawDecodeMosaic(path.c_str(), &mosaic.record, error, sizeof error) != rawBridgeOK)
    throw EngineError("RAW 原始資料讀不到（" + std::string(error) + "）：" + fileName);
  const RawBridgeInfo& record = mosaic.record;

  Decoded out;
  out.info = Info{cameraName(record), {record.neutral[0], record.neutral[1], record.neutral[2]}};

  createTempFolder();
  const std::string dngPath = (tempFolder() / (newUUIDString() + ".dng")).string();
  // The handle exists before the file does, so a throw while writing or later finds the DNG
  // already owned. It goes back to the caller with the result.
  out.file = std::make_shared<const TempFile>(dngPath);

  const auto crop = defaultCrop(record, source.value->nativeWidth, source.value->nativeHeight);
  writeNativeDNG(record, crop, dngPath);
  rawFreeMosaic(&mosaic.record);  // 2 bytes a photosite, no longer needed once written

  const auto& pipeline = ImagePipeline::shared();
  raw::RawDecodeOptions options;
  // Both at zero keep brightness shifts out of the read-back, whose values must stay camera-native
  // for a profile applied later.
  options.exposure = 0;
  options.baselineExposure = 0;
  // The read-back is turned upright here, by the source's orientation, and only here: the DNG itself
  // says 1, and turning again by the source's EXIF orientation would turn twice.
  options.orientation = source.value->orientation;
  auto dng = raw::decodeRaw(dngPath, pipeline->workingColorSpace, options);
  if (!dng.ok()) throw EngineError("相機原色 DNG 解不開：" + fileName);
  img::Image image = dng.value->image();
  dng.value.reset();  // the image holds the bitmap; nothing else keeps a reference
  const img::Rect e = image.extent();
  // A decode can report success and still yield an extent that is empty or unbounded, which gives
  // no usable size to scale from.
  if (e.isEmpty() || e.isInfinite()) throw EngineError("相機原色 DNG 解不開：" + fileName);

  const Metadata meta = readMetadata(path);
  LensOutcome lens;
  lens.image = image;
  if (lensCorrection) lens = correctLens(*pipeline, image, path, meta, source.value->lensCorrectionSupported);

  // Made from the corrected image, so the interactive and full-size images share one geometry.
  auto interactive = makeInteractiveImage(*pipeline, lens.image, maxInteractiveDimension);
  if (!interactive) throw EngineError("相機原色 DNG 解不開：" + fileName);

  out.negative.image = lens.image;
  out.negative.interactiveImage = *interactive;
  out.negative.cameraModel = meta.cameraModel;
  out.negative.warning = lens.warning;
  out.negative.lensCorrectionSupported = lens.supported;
  out.negative.lensCorrectionSource = lens.source;
  out.negative.lensProfileName = lens.profileName;
  return out;
}

}  // namespace kv::CameraRaw
