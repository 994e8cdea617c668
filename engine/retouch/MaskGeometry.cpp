#include "engine/retouch/MaskGeometry.hpp"

#include <algorithm>
#include <cmath>

namespace kv {

namespace {

constexpr double kMinAngle = 0.001;  // degrees; below this nothing is rotated

double outputScale(const MaskGeometry& g) { return g.outW / std::max(cropRect(g).width, 1.0); }

}  // namespace

StraightenedFrame straighten(const MaskGeometry& g) {
  const double W = g.srcW, H = g.srcH;
  if (!(std::fabs(g.angle) > kMinAngle)) return {1, W, H, 0};
  const double t = g.angle * M_PI / 180.0;
  const double s = std::fabs(std::sin(t)), c = std::fabs(std::cos(t));
  const double k1 = H / std::max(s * W + c * H, 1.0), k2 = W / std::max(c * W + s * H, 1.0);
  const double k = std::min(k1, k2);
  return {k, k * W, k * H, t};
}

img::Rect cropRect(const MaskGeometry& g) {
  const StraightenedFrame f = straighten(g);
  const img::Rect frame{0, 0, f.width, f.height};
  if (!g.crop) return frame;
  const Rect& c = *g.crop;
  return img::Rect{f.width * c.x, f.height * (1 - (c.y + c.h)), f.width * c.w, f.height * c.h}.intersection(frame);
}

void mapPoint(const MaskGeometry& g, double u, double v, double& x, double& y) {
  const StraightenedFrame f = straighten(g);
  x = u * g.srcW;
  y = (1 - v) * g.srcH;
  if (f.radians != 0) {
    const double x0 = x - g.srcW / 2, y0 = y - g.srcH / 2;
    const double c = std::cos(f.radians), s = std::sin(f.radians);
    x = f.width / 2 + x0 * c - y0 * s;
    y = f.height / 2 + x0 * s + y0 * c;
  }
  const img::Rect K = cropRect(g);
  const double k = outputScale(g);
  x = (x - K.minX()) * k;
  y = (y - K.minY()) * k;
}

img::Affine outputTransform(const MaskGeometry& g) {
  const StraightenedFrame f = straighten(g);
  const img::Rect K = cropRect(g);
  img::Affine t = img::Affine::translation(-g.srcW / 2, -g.srcH / 2);
  if (f.radians != 0) t = t.then(img::Affine::rotation(f.radians));
  const double k = outputScale(g);
  return t.then(img::Affine::translation(f.width / 2 - K.minX(), f.height / 2 - K.minY()))
      .then(img::Affine::scale(k, k));
}

}  // namespace kv
