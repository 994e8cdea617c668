/*
 * Turns a path into one upright image plus the facts of how it was obtained, by up to three roads.
 * A standard extension goes straight to the standard road; any other tries the RAW decoder, then
 * the embedded preview if the extension is a known RAW one, and the standard road last. The first
 * two report failure as nullopt so the next can run, while the standard road throws, so its error
 * is the one the caller sees. The file's facts are gathered before any road starts and shared by
 * them, and each road reports the orientation that was applied to its pixels.
 */
#include "engine/decode/sources/SourceDecoding.hpp"

#include <array>
#include <cmath>

#include "engine/decode/lens/LensCorrection.hpp"
#include "engine/decode/lens/LensProfile.hpp"
#include "engine/decode/lens/SonyLensCorrection.hpp"
#include "engine/decode/lens/SonyRAWMetadata.hpp"
#include "engine/decode/sources/EmbeddedPreview.hpp"
#include "engine/decode/sources/RafPreview.hpp"
#include "engine/decode/sources/SourceDecodingDeferred.hpp"
#include "engine/decode/sources/SourceDecodingInternal.hpp"
#include "engine/decode/sources/SourceDecodingMetadata.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageType.hpp"
#include "engine/platform/raw/RawFilter.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace kv {
namespace {

// An exact comparison: extensions must arrive in lower case and without a dot, so "NEF" matches
// nothing.
bool oneOf(std::string_view ext, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set)
    if (ext == s) return true;
  return false;
}

bool isSonyExtension(std::string_view ext) { return oneOf(ext, {"arw", "sr2", "srf"}); }

// rawRoad counts an image without a finite, non-empty rectangle as a failed decode, which gives
// the next road its turn.
bool usableExtent(const img::Image& image) {
  const img::Rect e = image.extent();
  return !e.isEmpty() && !e.isInfinite() && std::isfinite(e.x) && std::isfinite(e.y) && std::isfinite(e.width) &&
         std::isfinite(e.height);
}

// What the decode knows of the file before its pixels; read once.
struct FileFacts {
  std::optional<imageio::ImageProperties> properties;
  LensCaptureMetadata capture;
  // Empty both for a stated 1 and for no statement. rawRoad needs to tell these apart and so reads
  // the properties instead.
  std::optional<int> turn;  // stored orientation 2..8
};

// A file the image reader cannot open gives empty facts, not an error, because the RAW decoder may
// still read it.
FileFacts readFacts(const std::optional<imageio::ImageSource>& source) {
  FileFacts f;
  if (source) f.properties = source->properties(0);
  if (f.properties) {
    f.capture = LensCaptureMetadata::fromProperties(*f.properties);
    f.turn = uprightTurn(*f.properties);
  }
  return f;
}

// The bitmap turned upright by `turn`; the same bitmap when there is none.
std::optional<img::Bitmap> upright(img::Bitmap b, const std::optional<int>& turn) {
  if (!turn) return b;
  return imageio::orientBitmap(b, *turn);
}

struct LensOutcome {
  img::Image image;
  LensCorrectionSource source = LensCorrectionSource::none;
  std::optional<std::string> name;
};

// The RAW filter corrects no lens, so its own correction is never switched on: a built-in profile
// first, else a Sony file's correction data.
LensOutcome correctLens(const ImagePipeline& pipeline, const img::Image& image, const std::string& path,
                        const std::string& ext, const LensCaptureMetadata& capture,
                        const std::optional<EmbeddedLensProfile>& profile) {
  // Starts as the untouched input, so a correction that fails still returns a usable image with
  // source none.
  LensOutcome out{image, LensCorrectionSource::none, std::nullopt};
  if (profile) {
    if (auto corrected = applyEmbeddedLensProfile(image, *profile, capture.aperture, capture.focusDistance,
                                                  pipeline.lensWarpKernel, pipeline.lensVignetteKernel,
                                                  pipeline.lensRGBMergeKernel)) {
      out = {*corrected, LensCorrectionSource::embeddedLensfun, profile->displayName};
    }
    // A matched profile ends the search even when applying it failed; the file's own correction
    // data is not tried after it.
    return out;
  }
  if (isSonyExtension(ext)) {
    if (const auto sony = SonyRAWMetadata::read(path)) {
      // No profile is involved here, so the reported name is the lens model from the capture
      // facts, which may be empty.
      if (auto corrected = SonyLensCorrection::apply(image, sony->vignetting, sony->distortion,
                                                     sony->chromaticAberration))
        out = {*corrected, LensCorrectionSource::sonyRAWMetadata, capture.lensModel};
    }
  }
  return out;
}

std::optional<DecodedSource> rawRoad(const ImagePipeline& pipeline, const std::string& path, const std::string& ext,
                                     const FileFacts& facts, bool lensCorrection,
                                     const std::optional<EmbeddedLensProfile>& profile) {
  raw::RawDecodeOptions options;
  options.exposure = 0;
  options.baselineExposure = 0;
  // Upright once, by the orientation the file states (LibRaw's own reading when it states none).
  if (facts.properties && facts.properties->orientation && *facts.properties->orientation >= 1 &&
      *facts.properties->orientation <= 8)
    options.orientation = int(*facts.properties->orientation);
  auto decoded = raw::decodeRaw(path, pipeline.workingColorSpace, options);
  if (!decoded.ok()) return std::nullopt;
  img::Image image = decoded.value->image();
  if (!usableExtent(image)) return std::nullopt;

  DecodedSource d;
  d.decodeMode = DecodeMode::appleRAW;
  d.cameraModel = facts.capture.cameraModel;
  d.extensionName = ext;
  d.isRenderedImage = false;
  // Taken from the decoder and not from the options, since the decoder chooses the orientation
  // itself when none was passed.
  d.appliedOrientation = decoded.value->appliedOrientation;
  if (lensCorrection) {
    LensOutcome lens = correctLens(pipeline, image, path, ext, facts.capture, profile);
    image = lens.image;
    d.correctionSource = lens.source;
    d.appliedProfileName = lens.name;
  }
  d.source = std::move(image);
  return d;
}

// The two preview sources differ in orientation: rafEmbeddedPreview returns its image already
// upright and reports the code, while largestEmbeddedPreviewBitmap returns pixels as stored, which
// are turned here by the file's orientation. Turning the first again would rotate it twice.
std::optional<DecodedSource> embeddedPreviewRoad(const std::string& path, const std::string& ext,
                                                 const FileFacts& facts) {
  DecodedSource d;
  int applied = 1;
  std::optional<img::Image> image;
  if (ext == "raf") image = rafEmbeddedPreview(path, &applied);
  if (!image) {
    // Also the fallback for a raf whose header preview failed. With a stored orientation of 6 the
    // bitmap is turned by 6 and 6 is reported; with none, it stays as it is and 1 is reported.
    auto bitmap = largestEmbeddedPreviewBitmap(path);
    if (bitmap) bitmap = upright(std::move(*bitmap), facts.turn);
    if (bitmap && !bitmap->isEmpty()) {
      image = img::Image::fromBitmap(*bitmap);
      applied = facts.turn.value_or(1);
    }
  }
  if (!image) return std::nullopt;
  d.source = std::move(*image);
  d.cameraModel = facts.capture.cameraModel;
  d.decodeMode = DecodeMode::embeddedPreview;
  d.warning = embeddedPreviewWarning(ext);
  d.extensionName = ext;
  d.appliedOrientation = applied;
  return d;
}

DecodedSource standardRoad(const std::string& path, const std::optional<imageio::ImageSource>& source,
                           const std::string& ext, const FileFacts& facts, bool defer) {
  // A raf gets here only after both the RAW decoder and the preview search gave nothing, so it is
  // refused without another decode.
  if (ext == "raf") throw PipelineError::unsupportedFujifilmRAF(facts.capture.cameraModel);
  // A few compressed bytes may declare gigapixels; refused before any pixel is decoded.
  const auto& p = facts.properties;
  // Widened before multiplying: 70,000 × 70,000 is 4,900,000,000, more than 32 bits hold. Without
  // properties there is nothing to check and the decode goes ahead.
  if (p && int64_t(p->pixelWidth) * p->pixelHeight > img::kMaxDeclaredPixels)
    throw standardRoadFailure(path, ext, facts.capture.cameraModel);
  std::optional<img::Image> image;
  if (source) {
    // Deferral is an attempt only: when it gives no image, the pixels are decoded at once below.
    if (defer && source->type() != imageio::ImageType::none) image = deferredStandardImage(path, *source, facts.turn);
    if (!image) {
      std::optional<img::Bitmap> bitmap = source->decode(0);
      if (bitmap && !bitmap->isEmpty()) bitmap = upright(std::move(*bitmap), facts.turn);
      // Tested again because the turn itself may have given nothing.
      if (bitmap && !bitmap->isEmpty()) image = img::Image::fromBitmap(*bitmap);
    }
  }
  if (!image) throw standardRoadFailure(path, ext, facts.capture.cameraModel);
  DecodedSource d;
  d.source = std::move(*image);
  d.cameraModel = facts.capture.cameraModel;
  d.decodeMode = DecodeMode::standardImage;
  // False for a file that decoded here under an extension outside the standard list, although its
  // mode is standardImage.
  d.isRenderedImage = isStandardImageExtension(ext);
  d.extensionName = ext;
  d.appliedOrientation = facts.turn.value_or(1);
  return d;
}

}  // namespace

// Decides whether a failed RAW decode may fall back to the embedded preview; the RAW decoder
// itself is tried for every non-standard extension.
bool isRawImageExtension(std::string_view e) {
  return oneOf(e, {"nef", "nrw", "arw", "sr2", "srf", "cr2", "cr3", "crw", "3fr", "fff", "raf", "dng"});
}

bool isStandardImageExtension(std::string_view e) { return oneOf(e, {"tif", "tiff", "png", "jpg", "jpeg"}); }

const char* rawFamilyName(std::string_view e) {
  if (oneOf(e, {"nef", "nrw"})) return "NEF / NRW";
  if (isSonyExtension(e)) return "Sony ARW";
  if (oneOf(e, {"cr2", "cr3", "crw"})) return "Canon CR2 / CR3";
  if (e == "3fr") return "Hasselblad 3FR";
  if (e == "fff") return "Hasselblad FlexColor FFF / 3F";
  if (e == "raf") return "FUJIFILM RAF";
  // Also the answer for any extension not matched above; embeddedPreviewRoad runs only for known
  // RAW extensions, which leaves dng.
  return "DNG";
}

std::string embeddedPreviewWarning(std::string_view extension) {
  return std::string("此 ") + rawFamilyName(extension) +
         " 的 RAW 像素无法由当前系统完整解码，现使用文件内嵌的最高分辨率预览。可以继续处理，但它不是线性 RAW，"
         "也无法使用 RAW 镜头校正。建议安装最新 macOS RAW 相机支持，或先用相机厂商软件导出为 16 位 TIFF。";
}

// Builds the error and leaves throwing to the caller. nef and nrw get an error that carries the
// camera model, others one that carries the path.
PipelineError standardRoadFailure(const std::string& path, const std::string& extension,
                                  const std::optional<std::string>& cameraModel) {
  if (extension == "nef" || extension == "nrw") return PipelineError::unsupportedNikonNEF(cameraModel);
  return PipelineError::cannotOpen(path);
}

DecodedSource decodeSource(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection) {
  return decodeSourceDeferring(pipeline, path, lensCorrection, false, nullptr);
}

DecodedSource decodeSourceDeferring(const ImagePipeline& pipeline, const std::string& path, bool lensCorrection,
                                    bool deferStandardDecode, std::optional<imageio::ImageSource>* opened) {
  // Read once: the facts, the pixels and the caller's reduced image all come from one version of
  // the file, even when another program rewrites it meanwhile.
  const std::string ext = imageio::lowercaseExtension(path);
  const bool standard = isStandardImageExtension(ext);
  // A RAW file's pixels are the RAW decoder's to read: only its structure is read for the facts.
  std::optional<imageio::ImageSource> source =
      standard ? imageio::ImageSource::open(path) : imageio::ImageSource::openForProperties(path);
  const FileFacts facts = readFacts(source);
  std::optional<EmbeddedLensProfile> profile;
  // Without a match the profile stays empty, and correctLens then turns to the file's own
  // correction data.
  if (lensCorrection) profile = EmbeddedLensProfile::match(facts.capture.lensModel, facts.capture.focalLength);
  if (standard) {
    DecodedSource d = standardRoad(path, source, ext, facts, deferStandardDecode);
    // Moved out only after the road has finished reading from it. `opened` is filled on this path
    // alone: it stays untouched after a throw and for non-standard extensions.
    if (opened) *opened = std::move(source);
    return d;
  }

  // The RAW roads read the file themselves: its bytes are not held while they run.
  source.reset();
  if (auto d = rawRoad(pipeline, path, ext, facts, lensCorrection, profile)) return std::move(*d);
  if (isRawImageExtension(ext)) {
    if (auto d = embeddedPreviewRoad(path, ext, facts)) return std::move(*d);
  }
  // Opened anew, this time for pixels, because the earlier source was read for properties only and
  // has been released. The facts are still those of the first reading.
  return standardRoad(path, imageio::ImageSource::open(path), ext, facts, deferStandardDecode);
}

}  // namespace kv
