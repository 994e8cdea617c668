// The inside of an image: nodes of the recipe graph. A node checks its inputs once, when it is
// built, and holds no mutable state, so any thread may ask it for a region.
#pragma once

#include <cstddef>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/platform/image/Rect.hpp"

namespace kv::img {

struct RenderState {
  color::ColorSpacePtr working;  // the context's working space
};

class Node {
 public:
  virtual ~Node() = default;
  virtual Rect extent() const = 0;
  virtual Sampling sampling() const { return Sampling::linear; }
  // Fills every pixel of `r` into dst (rows bottom first, `stride` floats apart, RGBA):
  // this image's value at each pixel centre, transparent black outside the extent.
  virtual void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const = 0;
  // How far, in this image's pixels, a region reaches beyond itself into the sources (the sum of
  // the margins of the neighbourhood steps below). The renderer sizes its tiles by it.
  virtual double reach() const { return 0; }
};

// produce() that first skips regions lying wholly outside the node's extent.
void produceRegion(const Node& node, const RenderState& state, const IRect& r, float* dst, size_t stride);
void zeroRegion(const IRect& r, float* dst, size_t stride);
// Zeroes the pixels of r that lie outside `inside` (a part of r), which its producer then fills.
void zeroOutside(const IRect& r, const IRect& inside, float* dst, size_t stride);
// Makes r as two halves through node.produce (rows first, then columns): for a region whose input
// would be too large in one piece. r must hold more than one pixel.
void produceInHalves(const Node& node, const RenderState& state, const IRect& r, float* dst, size_t stride);

// Pixels whose centres lie inside `extent`, limited to `r`.
IRect pixelsInside(const Rect& extent, const IRect& r);

// Per-thread scratch space for regions; released in reverse order of taking (a stack).
class Scratch {
 public:
  explicit Scratch(size_t floats);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  float* data() const { return data_; }

 private:
  float* data_;
  size_t floats_;
};

}  // namespace kv::img
