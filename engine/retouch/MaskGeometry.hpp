// How a MaskGeometry carries normalised source coordinates (origin top left) into output pixels
// (origin bottom left): straightening about the centre, the crop, then one uniform scale.
#pragma once

#include "engine/platform/image/Image.hpp"
#include "engine/platform/image/Rect.hpp"
#include "engine/retouch/LocalAdjuster.hpp"

namespace kv {

// The straightened frame: the largest rectangle of the source's shape inside the rotated source.
struct StraightenedFrame {
  double scale = 1, width = 0, height = 0, radians = 0;
};

StraightenedFrame straighten(const MaskGeometry& g);
// The crop in pixels of the straightened frame, cut to it.
img::Rect cropRect(const MaskGeometry& g);
// A normalised source point (u right, v down) in output pixels.
void mapPoint(const MaskGeometry& g, double u, double v, double& x, double& y);
// The same mapping for source pixel coordinates (origin bottom left).
img::Affine outputTransform(const MaskGeometry& g);

}  // namespace kv
