// How normalised source-image coordinates (origin top left) reach the pixels of a rendered output
// (origin bottom left): through the straighten rotation, the crop and a uniform scale.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv {

struct MaskPoint {
  double x = 0, y = 0;
};

struct MaskGeometry {
  double srcW = 0, srcH = 0;  // the unstraightened image the masks refer to
  double angle = 0;           // straighten angle, degrees
  std::optional<Rect> crop;   // normalised, inside the straightened frame
  double outW = 0, outH = 0;  // pixels of the output bitmap; only outW enters: the scale is uniform

  struct Frame {
    double scale = 1, width = 0, height = 0, radians = 0;
  };
  // The straightened frame: the largest rectangle of the source's shape inside the rotated source.
  Frame straighten() const;
  // The crop in pixels of the straightened frame, cut to that frame.
  img::Rect cropRect() const;
  // Output pixels per straightened-frame pixel: lengths on the source scale by this.
  double lengthScale() const;
  MaskPoint mapPoint(double u, double v) const;
  // The same mapping for source pixel coordinates (origin bottom left).
  img::Affine outputTransform() const;
};

}  // namespace kv
