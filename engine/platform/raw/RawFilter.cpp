/*
 * Two entry points share one opening step: the file is checked and its header parsed into an
 * `Opened`, from which size, orientation and camera names are read. A decode goes on from there:
 * LibRaw unpacks and demosaics with neutral settings, then crop, turn, white-balance compensation
 * and colour conversion happen together in a single matrix pass. Failures travel as values in
 * `RawResult`, each LibRaw code mapped to a kind. Order matters in a decode, since the file's
 * orientation and crop are read before LibRaw's state is changed for processing.
 */
#include "engine/platform/raw/RawFilter.hpp"

#include <libraw/libraw.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>

#include "engine/platform/RegularFile.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/raw/DngCropTags.hpp"
#include "engine/platform/raw/RawColor.hpp"
#include "engine/platform/raw/RawDevelop.hpp"
#include "engine/platform/raw/RawProcessor.hpp"

namespace kv::raw {
namespace {

// No RAW codec stores a photosite in less than one bit; a header promising more photosites than
// that is damaged or hostile, and would make LibRaw allocate gigabytes for a small file.
constexpr int64_t kMinBitsPerPhotosite = 1;

RawFailure failure(RawFailureKind kind, std::string message) { return {kind, std::move(message)}; }

// LibRaw's own errors are negative, so the sign alone tells them from errno values. Codes not
// listed count as damage.
RawFailure fromLibRaw(int code) {
  const char* text = libraw_strerror(code);
  std::string message = text ? text : "LibRaw error";
  switch (code) {
    case LIBRAW_FILE_UNSUPPORTED:
    case LIBRAW_REQUEST_FOR_NONEXISTENT_IMAGE:
    case LIBRAW_NOT_IMPLEMENTED:
      return failure(RawFailureKind::unsupported, message);
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW:
      return failure(RawFailureKind::outOfMemory, message);
    case LIBRAW_TOO_BIG:
      return failure(RawFailureKind::tooLarge, message);
    default:
      // Positive codes are errno values from opening the file.
      if (code > 0) return failure(RawFailureKind::cannotRead, std::strerror(code));
      return failure(RawFailureKind::damaged, message);
  }
}

// LibRaw's flip code (dcraw's) as the EXIF orientation it came from.
int exifFromFlip(int flip) {
  // The flip code is three bits: 4 swaps rows and columns, 2 reverses the source rows, 1 the
  // source columns. So 6 = 4 + 2 is a quarter turn clockwise, EXIF 6, and 3 = 2 + 1 is a half
  // turn, EXIF 3.
  switch (flip) {
    case 1: return 2;
    case 2: return 4;
    case 3: return 3;
    case 4: return 5;
    case 5: return 8;
    case 6: return 6;
    case 7: return 7;
    default: return 1;
  }
}

std::string nameOr(const char* normalised, const char* raw) {
  // The length is bounded because a name that fills its 64-byte field need not end in a null.
  std::string n(normalised, strnlen(normalised, 64));
  return n.empty() ? std::string(raw, strnlen(raw, 64)) : n;
}

// Members are destroyed in reverse order, so the held file outlasts the processor reading it. The
// tags sit on the heap because LibRaw keeps a bare pointer to them, which stays good when an
// `Opened` is moved.
struct Opened {
  // Held while LibRaw reads: it opens the file by a name that stands for this very file.
  std::unique_ptr<HeldRegularFile> file;
  std::unique_ptr<RawProcessor> processor;  // libraw_data_t is about 750 KB: never on the stack
  std::unique_ptr<DngCropTags> tags;
};

RawResult<Opened> openRaw(const std::string& path) {
  RawResult<Opened> r;
  Opened o;
  try {
    // Only regular files, checked without waiting: a FIFO would block LibRaw for ever.
    o.file = std::make_unique<HeldRegularFile>(path);
    if (!o.file->ok()) {
      r.failure = failure(RawFailureKind::cannotRead, "not a readable file");
      return r;
    }
    o.processor = std::make_unique<RawProcessor>();
    o.tags = std::make_unique<DngCropTags>();
  } catch (const std::bad_alloc&) {
    r.failure = failure(RawFailureKind::outOfMemory, "out of memory");
    return r;
  }
  // Set before the open, since LibRaw calls the handler while it parses the header.
  o.processor->set_exifparser_handler(&DngCropTags::callback, o.tags.get());
  const int rc = o.processor->open_file(o.file->readablePath().c_str());
  if (rc != LIBRAW_SUCCESS) {
    r.failure = fromLibRaw(rc);
    return r;
  }
  const auto& s = o.processor->imgdata.sizes;
  if (s.width == 0 || s.height == 0) {
    r.failure = failure(RawFailureKind::unsupported, "no image");
    return r;
  }
  // Widened to 64 bits first: 65535 × 65535 overflows an int. With the one-bit floor, a file of
  // 1,000,000 bytes may declare at most 8,000,000 photosites. This runs before `unpack`, which
  // allocates by these sizes.
  const int64_t rawPixels = int64_t(s.raw_width) * s.raw_height;
  const int64_t fileBytes = o.file->stamp().size;
  if (rawPixels > img::kMaxDeclaredPixels || int64_t(s.width) * s.height > img::kMaxDeclaredPixels ||
      rawPixels * kMinBitsPerPhotosite > fileBytes * 8) {
    r.failure = failure(RawFailureKind::tooLarge, "image too large for the file");
    return r;
  }
  r.value = std::move(o);
  return r;
}

// The camera's default crop in visible-area pixels: the DNG tags, else LibRaw's inset crop.
std::optional<PixelCrop> defaultCrop(const Opened& o) {
  const auto& s = o.processor->imgdata.sizes;
  if (o.processor->imgdata.idata.dng_version != 0) {
    if (auto c = dngDefaultCrop(*o.tags, s.width, s.height)) return c;
  }
  const auto& ic = s.raw_inset_crop;
  // The inset crop counts from the sensor's corner, margins included, so the margins come off: a
  // left edge of 100 with a margin of 84 gives x = 16. An unset crop, or one reaching outside the
  // visible area, gives none rather than a clipped one.
  if (ic.cwidth == 0 || ic.cheight == 0 || ic.cleft == 0xffff || ic.ctop == 0xffff) return std::nullopt;
  if (ic.cleft < s.left_margin || ic.ctop < s.top_margin) return std::nullopt;
  const int x = ic.cleft - s.left_margin, y = ic.ctop - s.top_margin;
  if (x + ic.cwidth > s.width || y + ic.cheight > s.height) return std::nullopt;
  return PixelCrop{x, y, ic.cwidth, ic.cheight};
}

RawInfo infoOf(const Opened& o) {
  const auto& d = o.processor->imgdata;
  RawInfo info;
  const auto crop = defaultCrop(o);
  info.nativeWidth = crop ? crop->width : d.sizes.width;
  info.nativeHeight = crop ? crop->height : d.sizes.height;
  info.orientation = exifFromFlip(d.sizes.flip);
  info.make = nameOr(d.idata.normalized_make, d.idata.make);
  info.model = nameOr(d.idata.normalized_model, d.idata.model);
  return info;
}

// Copies the colour data into a plain struct, matrices row by row. Call it after `dcraw_process`,
// which rescales `pre_mul` to the multipliers it really applied.
CameraColorFacts colorFacts(const libraw_data_t& d) {
  CameraColorFacts f;
  f.colors = d.idata.colors;
  for (int c = 0; c < 4; ++c) f.appliedMul[c] = d.color.pre_mul[c];
  f.isDng = d.idata.dng_version != 0;
  for (int i = 0; i < 2; ++i) {
    f.dng[i].illuminant = d.color.dng_color[i].illuminant;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        f.dng[i].colorMatrix[r * 3 + c] = d.color.dng_color[i].colormatrix[r][c];
        f.dng[i].calibration[r * 3 + c] = d.color.dng_color[i].calibration[r][c];
      }
  }
  for (int c = 0; c < 3; ++c) f.analogBalance[c] = d.color.dng_levels.analogbalance[c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) f.camXyz[r * 3 + c] = d.color.cam_xyz[r][c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) f.rgbCam[r * 4 + c] = d.color.rgb_cam[r][c];
  return f;
}

}  // namespace

// Stops after the header: nothing is unpacked, so the native size is the one the header and crop
// tags state.
RawResult<RawInfo> readRawInfo(const std::string& path) {
  RawResult<RawInfo> r;
  auto o = openRaw(path);
  if (!o.ok()) {
    r.failure = o.failure;
    return r;
  }
  r.value = infoOf(*o.value);
  return r;
}

RawResult<RawDecoded> decodeRaw(const std::string& path, const color::ColorSpacePtr& workingSpace,
                                const RawDecodeOptions& options) {
  RawResult<RawDecoded> r;
  // Checked before the file is touched. A NaN or infinite exposure would otherwise spread through
  // the gain into every matrix entry.
  if (!workingSpace || workingSpace->model() != color::Model::rgb || !workingSpace->isLinear() ||
      workingSpace->lcmsProfile() ||
      (options.format != img::PixelFormat::RGBAh && options.format != img::PixelFormat::RGBAf) ||
      !std::isfinite(options.exposure) || !std::isfinite(options.baselineExposure)) {
    r.failure = failure(RawFailureKind::badRequest, "unusable working space or options");
    return r;
  }
  auto opened = openRaw(path);
  if (!opened.ok()) {
    r.failure = opened.failure;
    return r;
  }
  Opened& o = *opened.value;
  RawDecoded out;
  out.info = infoOf(o);
  // Worked out from the sizes as opened; whether it still applies is decided after processing.
  const auto crop = defaultCrop(o);
  const int fileOrientation = out.info.orientation;

  RawProcessor& lr = *o.processor;
  setNeutralParams(lr.imgdata.params);
  // The file's flip is read at open; the conversion below turns the pixels instead of LibRaw.
  lr.imgdata.sizes.flip = 0;
  lr.freeRawBeforeDemosaic = true;
  int rc = lr.unpack();
  // Processing needs unpacked data, so it runs only after success, and both steps share one error
  // path.
  if (rc == LIBRAW_SUCCESS) rc = lr.dcraw_process();
  if (rc != LIBRAW_SUCCESS) {
    r.failure = fromLibRaw(rc);
    return r;
  }
  const auto& d = lr.imgdata;
  if (!d.image || d.sizes.iwidth == 0 || d.sizes.iheight == 0) {
    r.failure = failure(RawFailureKind::damaged, "no processed image");
    return r;
  }

  DevelopSource src;
  src.pixels = d.image;
  src.width = d.sizes.iwidth;
  src.height = d.sizes.iheight;
  // A Fujifilm SuperCCD rotation or a pixel-aspect stretch changes the geometry: no crop then.
  const bool sameGeometry = d.sizes.iwidth == d.sizes.width && d.sizes.iheight == d.sizes.height;
  if (crop && sameGeometry) {
    src.cropX = crop->x, src.cropY = crop->y, src.cropWidth = crop->width, src.cropHeight = crop->height;
  } else {
    // The whole processed image is used, and the native size reported earlier is replaced to match
    // it.
    src.cropWidth = src.width, src.cropHeight = src.height;
    out.info.nativeWidth = src.width, out.info.nativeHeight = src.height;
  }

  // An out-of-range request becomes 1, leaving the pixels unturned; it does not fall back to the
  // file's orientation.
  int orientation = options.orientation.value_or(fileOrientation);
  if (orientation < 1 || orientation > 8) orientation = 1;
  // Exposures add in EV and become one linear factor: 1 + 0.5 EV gives 2^1.5, about 2.83.
  const double gain = std::exp2(options.exposure + options.baselineExposure);
  const RawToWorking m = rawToWorkingMatrix(colorFacts(d), *workingSpace, gain);
  std::optional<img::Bitmap> bitmap;
  if (developsInPlace(orientation, options.format)) {
    // The bitmap takes over LibRaw's image and with it the processor, which holds it.
    std::shared_ptr<RawProcessor> owner(std::move(o.processor));
    // The processor now lives as long as the bitmap, beyond the held file, so its stream is closed
    // here along with freeing the sensor data. The image itself stays.
    owner->releaseRawData();
    bitmap = developInPlace(owner->imgdata.image, src, orientation, m, workingSpace, owner);
  } else {
    // Orientations that swap the sides, and full floats, don't fit over the source, so they get a
    // buffer of their own and the processor goes when this function returns.
    bitmap = developBitmap(src, orientation, m, options.format, workingSpace);
  }
  if (!bitmap) {
    r.failure = failure(RawFailureKind::outOfMemory, "cannot allocate the decoded image");
    return r;
  }
  out.bitmap = std::move(*bitmap);
  out.appliedOrientation = orientation;
  r.value = std::move(out);
  return r;
}

}  // namespace kv::raw
