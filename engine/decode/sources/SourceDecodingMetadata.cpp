/*
 * Turns a file's image properties into lens capture facts and an upright turn. Lens text that is
 * blank and numbers that are not finite become absent, so a reader of these fields meets a usable
 * value or none. The orientation code is narrowed to a real turn, written as an affine map, and
 * applied to an image first moved to the origin.
 */
#include "engine/decode/sources/SourceDecodingMetadata.hpp"

#include <cmath>
#include <string_view>

#include "engine/platform/imageio/ImageReader.hpp"

namespace kv {
namespace {

std::optional<double> finite(const std::optional<double>& v) {
  if (v && std::isfinite(*v)) return v;
  return std::nullopt;
}

std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view space = " \t\n\r\v\f";
  const size_t a = text->find_first_not_of(space);
  if (a == std::string::npos) return std::nullopt;
  // Must find something, since a non-space character exists. For " 50mm " a is 1 and b is 4, which
  // keeps 4 characters.
  const size_t b = text->find_last_not_of(space);
  return text->substr(a, b - a + 1);
}

}  // namespace

LensCaptureMetadata LensCaptureMetadata::fromProperties(const imageio::ImageProperties& p) {
  LensCaptureMetadata m;
  if (p.tiff && p.tiff->model) m.cameraModel = p.tiff->model;
  // The EXIF lens name wins; the auxiliary one is used when the first is absent or only white
  // space.
  for (const std::optional<std::string>* candidate :
       {p.exif ? &p.exif->lensModel : nullptr, p.exifAux ? &p.exifAux->lensModel : nullptr}) {
    if (!candidate) continue;
    if (auto t = trimmed(*candidate)) {
      m.lensModel = std::move(t);
      break;
    }
  }
  if (p.exif) {
    m.focalLength = finite(p.exif->focalLength);
    m.aperture = finite(p.exif->fNumber);
    m.focusDistance = finite(p.exif->subjectDistance);
  }
  return m;
}

LensCaptureMetadata LensCaptureMetadata::read(const std::string& path) {
  const auto p = imageio::readProperties(path);
  return p ? fromProperties(*p) : LensCaptureMetadata{};
}

std::optional<int> uprightTurn(const imageio::ImageProperties& p) {
  if (p.orientation && *p.orientation >= 2 && *p.orientation <= 8) return int(*p.orientation);
  return std::nullopt;
}

// For code 6 with w 6000 and h 4000, x' = y and y' = 6000 - x: the corner (0, 0) goes to (0, 6000)
// and (6000, 4000) to (4000, 0), filling 4000 x 6000 from the origin.
img::Affine orientationTransform(int orientation, double w, double h) {
  // x' = a·x + c·y + tx, y' = b·x + d·y + ty, with y pointing up.
  switch (orientation) {
    case 2: return {-1, 0, 0, 1, w, 0};   // mirrored left-right
    case 3: return {-1, 0, 0, -1, w, h};  // half turn
    case 4: return {1, 0, 0, -1, 0, h};   // mirrored top-bottom
    case 5: return {0, -1, -1, 0, h, w};  // transposed
    case 6: return {0, -1, 1, 0, 0, w};   // quarter turn clockwise
    case 7: return {0, 1, 1, 0, 0, 0};    // transversed
    case 8: return {0, 1, -1, 0, h, 0};   // quarter turn counter-clockwise
    default: return {};
  }
}

img::Image applyFileOrientation(const img::Image& image, const std::string& path) {
  const auto p = imageio::readProperties(path);
  if (!p) return image;
  const auto turn = uprightTurn(*p);
  if (!turn) return image;
  const img::Rect e = image.extent();
  if (e.isEmpty() || e.isInfinite()) return image;
  // The offsets in the transform assume an origin of 0, 0, so the translation has to come first.
  return image.translated(-e.x, -e.y).transformed(orientationTransform(*turn, e.width, e.height));
}

}  // namespace kv
