/*
 * Gathers what is known of a RAW file apart from its pixels: camera name and neutral through the
 * bridge, capture facts through the image reader, and the place of the native area within the
 * visible one. What cannot be found is reported as absent, not as an error. The full decode shares
 * cameraName, defaultCrop and readMetadata, while info is the short way for a caller that needs no
 * image.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/platform/Utf8.hpp"
#include "engine/platform/imageio/ImageReader.hpp"

namespace kv::CameraRaw {

namespace {

std::string nameField(const char (&field)[64]) {
  // A name that fills all 64 bytes has no NUL, so the search is bounded. Taking the array by
  // reference keeps sizeof at 64; a pointer parameter would give the size of a pointer.
  const size_t n = strnlen(field, sizeof field);
  return toValidUtf8(std::string_view(field, n));
}

// NaN and infinity count as unknown: an infinite subject distance comes out absent.
std::optional<double> finite(const std::optional<double>& v) {
  return v && std::isfinite(*v) ? v : std::nullopt;
}

}  // namespace

bool hasRawExtension(const std::string& path) {
  static const char* const kRaw[] = {"nef", "nrw", "arw", "sr2", "srf", "cr2", "cr3", "crw", "3fr", "fff", "raf", "dng"};
  std::string ext = std::filesystem::path(path).extension().string();
  // By std::filesystem's rule a file named just ".nef" has no extension, so it is not taken for
  // RAW.
  if (ext.empty()) return false;
  ext.erase(0, 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return std::any_of(std::begin(kRaw), std::end(kRaw), [&](const char* e) { return ext == e; });
}

std::string cameraName(const RawBridgeInfo& info) {
  const std::string make = nameField(info.make), model = nameField(info.model);
  if (make.empty()) return model;
  if (model.empty()) return make;
  return make + " " + model;
}

std::optional<Info> info(const std::string& path) {
  if (!hasRawExtension(path)) return std::nullopt;
  RawBridgeInfo record;
  char error[256] = {};
  if (rawInfo(path.c_str(), &record, error, sizeof error) != rawBridgeOK) return std::nullopt;
  return Info{cameraName(record), {record.neutral[0], record.neutral[1], record.neutral[2]}};
}

std::optional<CropRect> defaultCrop(const RawBridgeInfo& info, double nativeWidth, double nativeHeight) {
  if (!std::isfinite(nativeWidth) || !std::isfinite(nativeHeight)) return std::nullopt;
  const long W = info.width, H = info.height;
  const double rw = std::round(nativeWidth), rh = std::round(nativeHeight);
  // Bounds are tested on the doubles because casting one that does not fit in a long is undefined.
  if (!(rw > 0 && rh > 0 && rw <= double(W) && rh <= double(H))) return std::nullopt;
  const long w = long(rw), h = long(rh);
  // For a visible area of 6048x4024, a native 6000x4000 leaves margins of 48 and 24 and is
  // accepted; 3000x2000 leaves far more than 64 and gives no crop. Equal sizes need none.
  if (W - w > 64 || H - h > 64 || (w == W && h == H)) return std::nullopt;
  long x, y;
  if (info.cropWidth <= 0 || info.cropHeight <= 0) {
    // Without a camera crop the area is centred: margins of 48 and 24 give x = 24 and y = 12.
    x = (W - w) / 2;
    y = (H - h) / 2;
  } else {
    // The native area sits against the right and bottom edges of the camera's crop.
    x = std::clamp<long>(long(info.cropX) + info.cropWidth - w, 0, W - w);
    // With the same sizes and a camera crop at 8,8 of 6020x4010, x is 8 + 6020 - 6000 = 28 and y
    // is 8 + 4010 - 4000 = 18. Both are held within the margins, so the area never leaves the
    // visible one.
    const long bottom = long(info.cropY) + info.cropHeight - h;
    y = bottom <= 0 ? 0 : std::min(H - h, bottom);
  }
  return CropRect{int(x), int(y), int(w), int(h)};
}

Metadata readMetadata(const std::string& path) {
  Metadata m;
  const std::optional<imageio::ImageProperties> p = imageio::readProperties(path);
  if (!p) return m;
  if (p->tiff && p->tiff->model) m.cameraModel = p->tiff->model;
  const auto lens = [&m](const std::optional<std::string>& text) {
    // The first text that is not blank wins, so the order of the calls below prefers the EXIF lens
    // name to the auxiliary one.
    if (m.lensModel || !text) return;
    const std::string_view trimmed = trimWhitespaceAndNewlines(*text);
    if (!trimmed.empty()) m.lensModel = std::string(trimmed);
  };
  if (p->exif) lens(p->exif->lensModel);
  if (p->exifAux) lens(p->exifAux->lensModel);
  if (p->exif) {
    m.focalLength = finite(p->exif->focalLength);
    m.aperture = finite(p->exif->fNumber);
    m.focusDistance = finite(p->exif->subjectDistance);
  }
  // Compared at full width before the cast: a value outside int32 is dropped, not wrapped into a
  // plausible code.
  if (p->orientation && *p->orientation >= std::numeric_limits<int32_t>::min() &&
      *p->orientation <= std::numeric_limits<int32_t>::max())
    m.orientation = int(*p->orientation);
  return m;
}

}  // namespace kv::CameraRaw
