/*
 * Carries mask positions from the source image to output pixels. The straightened frame is found
 * first, the crop is measured inside it, and the output width over the crop width gives the single
 * scale. mapPoint and outputTransform both follow this path, so a change to one must be matched in
 * the other.
 */
#include "engine/retouch/MaskGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {
constexpr double kMinAngle = 0.001;  // degrees; below this nothing is rotated
}

MaskGeometry::Frame MaskGeometry::straighten() const {
  const double W = srcW, H = srcH;
  if (!(std::fabs(angle) > kMinAngle)) return {1, W, H, 0};
  const double t = angle * M_PI / 180.0;
  const double s = std::fabs(std::sin(t)), c = std::fabs(std::cos(t));
  // Each ratio is the largest scale at which the turned frame still fits one source side. At 400 x
  // 300 and 90 degrees they are 0.75 and 1.33, so the frame is 300 x 225.
  const double k1 = H / std::max(s * W + c * H, 1.0);
  const double k2 = W / std::max(c * W + s * H, 1.0);
  const double k = std::min(k1, k2);
  return {k, k * W, k * H, t};
}

img::Rect MaskGeometry::cropRect() const {
  const Frame f = straighten();
  const img::Rect frame{0, 0, f.width, f.height};
  if (!crop) return frame;
  const Rect& c = *crop;
  // The crop's y counts from the top: y = 0.1 and h = 0.5 put its lower edge at 0.4 of the height.
  return img::Rect{f.width * c.x, f.height * (1 - (c.y + c.h)), f.width * c.w, f.height * c.h}.intersection(frame);
}

double MaskGeometry::lengthScale() const { return outW / std::max(cropRect().width, 1.0); }

MaskPoint MaskGeometry::mapPoint(double u, double v) const {
  const Frame fr = straighten();
  double x = u * srcW, y = (1 - v) * srcH;
  if (fr.radians != 0) {
    const double x0 = x - srcW / 2, y0 = y - srcH / 2;
    const double c = std::cos(fr.radians), s = std::sin(fr.radians);
    x = fr.width / 2 + x0 * c - y0 * s;
    y = fr.height / 2 + x0 * s + y0 * c;
  }
  const img::Rect K = cropRect();
  const double f = outW / std::max(K.width, 1.0);
  return {(x - K.minX()) * f, (y - K.minY()) * f};
}

img::Affine MaskGeometry::outputTransform() const {
  const Frame fr = straighten();
  const img::Rect K = cropRect();
  const double f = outW / std::max(K.width, 1.0);
  img::Affine t = img::Affine::translation(-srcW / 2, -srcH / 2);
  if (fr.radians != 0) t = t.then(img::Affine::rotation(fr.radians));
  return t.then(img::Affine::translation(fr.width / 2 - K.minX(), fr.height / 2 - K.minY()))
      .then(img::Affine::scale(f, f));
}

}  // namespace kv
