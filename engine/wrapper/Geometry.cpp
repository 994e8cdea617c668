/*
 * Mirrors and turns a decoded negative for display, and builds the colour transform of a camera
 * profile. applyGeometry treats both images of a negative alike; mirroredImage mirrors a finished
 * bitmap by copying its pixels. ProfileState::transform picks the neutral that the profile is
 * applied with.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/wrapper/Loaded.hpp"

namespace kv {

// x becomes e.width + 2 * e.x - x, which maps the extent onto itself: for 10 to 110, 10 goes to
// 110 and 110 to 10.
img::Image mirroredInPlace(const img::Image& image) {
  const img::Rect e = image.extent();
  return image.transformed({-1, 0, 0, 1, e.width + 2 * e.x, 0});
}

img::Image rotatedBy(const img::Image& image, int r) {
  if (r == 0) return image;
  const img::Image turned = image.transformed(img::Affine::rotation(double(r) * -M_PI / 180.0));
  const img::Rect e = turned.extent();
  // Quarter turns land on whole pixels; snap away the rounding of sin and cos.
  return turned.translated(-std::round(e.x * 1e6) / 1e6, -std::round(e.y * 1e6) / 1e6);
}

LoadedNegative rotated(const LoadedNegative& n, int r) {
  LoadedNegative out = n;
  out.image = rotatedBy(n.image, r);
  out.interactiveImage = rotatedBy(n.interactiveImage, r);
  return out;
}

img::Bitmap mirroredImage(const img::Bitmap& d) {
  auto out = img::Bitmap::allocate(d.width, d.height, d.format, d.colorSpace);
  if (!out) return d;
  const size_t bpp = img::bytesPerPixel(d.format);
  for (int y = 0; y < d.height; ++y) {
    const uint8_t* s = d.row(y);
    uint8_t* o = out->row(y);
    for (int x = 0; x < d.width; ++x) std::memcpy(o + size_t(x) * bpp, s + size_t(d.width - 1 - x) * bpp, bpp);
  }
  return *out;
}

// flip is a second mirror after the turn, so the order matters: mirror, 90 and flip together equal
// a plain turn by 270.
LoadedNegative applyGeometry(const LoadedNegative& negative, const LoadSource& source) {
  LoadedNegative n = negative;
  if (source.mirror) {
    n.image = mirroredInPlace(n.image);
    n.interactiveImage = mirroredInPlace(n.interactiveImage);
  }
  if (source.rotate != 0) n = rotated(n, source.rotate);
  if (source.flip) {
    n.image = mirroredInPlace(n.image);
    n.interactiveImage = mirroredInPlace(n.interactiveImage);
  }
  return n;
}

// white multiplies the as-shot neutral: {0.5, 1, 0.6} times {1.2, 1, 0.9} gives {0.6, 1, 0.54}.
// Unless it has three finite values above 0, the as-shot neutral is used alone.
CameraProfileTransform ProfileState::transform() const {
  const bool usable = white && white->size() == 3 &&
                      std::all_of(white->begin(), white->end(), [](double v) { return v > 0 && std::isfinite(v); });
  if (usable) {
    const std::array<double, 3> n{asShot[0] * (*white)[0], asShot[1] * (*white)[1], asShot[2] * (*white)[2]};
    return profile.transform(n, asShot);
  }
  return profile.transform(asShot, std::nullopt);
}

}  // namespace kv
