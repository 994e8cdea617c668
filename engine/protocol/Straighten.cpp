/*
 * Rotates an image and cuts out a centred upright rectangle of the original shape, and carries a
 * normalised region through the same geometry. Both functions derive the same scale k, one from
 * pixel sizes and the other from the aspect ratio alone, so a change to one formula must be
 * mirrored in the other.
 */
#include "engine/protocol/Straighten.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {
constexpr double kMinAngle = 0.001;  // degrees; below this nothing is rotated
}

img::Image straightenImage(const img::Image& image, double angle) {
  // Negated so that a NaN angle also returns the image unchanged.
  if (!(std::fabs(angle) > kMinAngle)) return image;
  const img::Rect e = image.extent();
  const double W = e.width, H = e.height;
  const double t = angle * M_PI / 180.0;
  const img::Image rotated =
      image.transformed(img::Affine::translation(-e.x, -e.y).then(img::Affine::rotation(t)));
  const img::Rect re = rotated.extent();
  const double cx = re.midX(), cy = re.midY();
  const double s = std::fabs(std::sin(t)), c = std::fabs(std::cos(t));
  const double d1 = s * W + c * H, d2 = c * W + s * H;
  const double k1 = H / (d1 > 1 ? d1 : 1), k2 = W / (d2 > 1 ? d2 : 1);
  // A crop of W·k by H·k, turned back, must fit the source in both directions, so the tighter
  // limit wins. For 300 × 200 with s = 0.6 and c = 0.8, d1 is 340 and d2 is 360, giving 0.588 and
  // 0.833, so k is 0.588.
  const double k = std::min(k1, k2);
  const img::Rect crop = img::Rect{cx - W * k / 2, cy - H * k / 2, W * k, H * k}.intersection(re);
  // Moving before cutting folds the move into the rotation: one resampling in all.
  return rotated.translated(-crop.x, -crop.y).cropped({0, 0, crop.width, crop.height});
}

std::optional<Rect> straightenRegion(const std::optional<Rect>& region, double angle, double A) {
  if (!region || !(std::fabs(angle) > kMinAngle)) return region;
  const Rect r = *region;
  const double t = angle * M_PI / 180.0;
  const double s = std::fabs(std::sin(t)), c = std::fabs(std::cos(t));
  // The same k with height 1 and width A: for A = 1.5 the limits are again 1 / 1.7 = 0.588 and 1.5
  // / 1.8 = 0.833.
  const double k = std::min(1.0 / (c + A * s), A / (s + A * c));
  // Offsets from the centre are in units of the image height with y upwards, so that the rotation
  // is not skewed by the aspect ratio.
  const double dx = A * (r.x + r.w / 2 - 0.5), dy = 0.5 - (r.y + r.h / 2);
  const double dx2 = dx * std::cos(t) - dy * std::sin(t), dy2 = dx * std::sin(t) + dy * std::cos(t);
  const double cx = 0.5 + dx2 / (A * k), cy = 0.5 - dy2 / k;
  // Shrinks both sides by one factor when the region outgrows the crop, which keeps its shape and
  // leaves 1 - w and 1 - h at zero or above for the clamps below.
  const double f = std::min({1.0, k / r.w, k / r.h});
  const double w = r.w / k * f, h = r.h / k * f;
  double x = cx - w / 2, y = cy - h / 2;
  x = std::isnan(x) ? 0.0 : std::max(x, 0.0);
  y = std::isnan(y) ? 0.0 : std::max(y, 0.0);
  x = std::min(x, 1 - w);
  y = std::min(y, 1 - h);
  Rect out = r;
  out.x = x;
  out.y = y;
  out.w = w;
  out.h = h;
  return out;
}

}  // namespace kv
