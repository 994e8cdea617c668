// Nodes that move, cut, extend or re-tag an image.
#pragma once

#include "engine/platform/image/Node.hpp"
#include "engine/platform/image/SourceNodes.hpp"

namespace kv::img {

// Places its input through t_ and renders through inv_. The constructor settles which path produce
// may take, and nothing changes afterwards. t_ and the input stay readable so that a later
// transform can be folded into this one.
class TransformNode final : public Node {
 public:
  TransformNode(NodePtr in, const Affine& t);
  Rect extent() const override { return extent_; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  const NodePtr& input() const { return in_; }
  const Affine& transform() const { return t_; }
  double reach() const override;

 private:
  void produceSampled(const RenderState& state, const IRect& r, float* dst, size_t stride) const;
  // Needs an inverse without rotation or shear: each output row must map to one source height.
  void produceRowPairs(const RenderState& state, const IRect& r, float* dst, size_t stride) const;
  NodePtr in_;
  Affine t_, inv_;
  Rect extent_;
  bool shift_ = false;  // whole-pixel translation: no resampling
  bool rowPairs_ = false;  // strong vertical reduction of a per-pixel input: make only the rows read
  long dx_ = 0, dy_ = 0;
  // Copied from the input at construction, so a sampling choice has to sit below the transform to
  // affect it.
  Sampling sampling_;
};

class CropNode final : public Node {
 public:
  // The extent is read through in_, as the parameter has been moved from by then. This relies on
  // in_ being declared before r_.
  CropNode(NodePtr in, const Rect& r) : in_(std::move(in)), r_(r.intersection(in_->extent())) {}
  Rect extent() const override { return r_; }
  Sampling sampling() const override { return in_->sampling(); }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override { return in_->reach(); }

 private:
  NodePtr in_;
  Rect r_;
};

class ClampNode final : public Node {
 public:
  explicit ClampNode(NodePtr in);
  // Repeating edge pixels makes the image endless, but with no pixel to repeat it stays empty.
  Rect extent() const override { return domain_.isEmpty() ? Rect::null() : Rect::infinite(); }
  Sampling sampling() const override { return in_->sampling(); }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override { return in_->reach(); }

 private:
  NodePtr in_;
  IRect domain_;  // the input's pixels
};

// Passes pixels through unchanged; it just alters the mode that a transform built on top will
// read.
class SamplingNode final : public Node {
 public:
  SamplingNode(NodePtr in, Sampling s) : in_(std::move(in)), s_(s) {}
  Rect extent() const override { return in_->extent(); }
  Sampling sampling() const override { return s_; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override {
    in_->produce(state, r, dst, stride);
  }
  double reach() const override { return in_->reach(); }

 private:
  NodePtr in_;
  Sampling s_;
};

// Converts colours between space_ and the render's working space, which is known only when produce
// runs. If either is null, pixels pass through as they are.
class ColorMatchNode final : public Node {
 public:
  ColorMatchNode(NodePtr in, color::ColorSpacePtr space, bool toWorking)
      : in_(std::move(in)), space_(std::move(space)), toWorking_(toWorking) {}
  Rect extent() const override { return in_->extent(); }
  Sampling sampling() const override { return in_->sampling(); }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override { return in_->reach(); }

 private:
  NodePtr in_;
  color::ColorSpacePtr space_;
  bool toWorking_;
  ConverterCache converters_;
};

// Bilinear (or nearest) read of a region buffer at a point; transparent outside the region.
void samplePointSlow(const float* buf, const IRect& region, Sampling s, double x, double y, float* out);

// The buffer must hold the region's rows packed without gaps, g.width · 4 floats each.
inline void samplePoint(const float* buf, const IRect& g, Sampling s, double x, double y, float* out) {
  // Fast path: bilinear with all four neighbours inside the region (nearly every pixel).
  const double fx = x - 0.5 - double(g.x), fy = y - 0.5 - double(g.y);
  // The upper bounds leave room for the right and lower neighbours: at width 10, fx stays below 9,
  // so ix is at most 8 and ix + 1 at most 9. Being non-negative, fx and fy can be truncated
  // instead of floored.
  if (s == Sampling::linear && fx >= 0 && fy >= 0 && fx < double(g.width - 1) && fy < double(g.height - 1)) {
    const long ix = long(fx), iy = long(fy);
    const float wx = float(fx - double(ix)), wy = float(fy - double(iy));
    const float* p0 = buf + (size_t(iy) * size_t(g.width) + size_t(ix)) * 4;
    const float* p1 = p0 + size_t(g.width) * 4;
    for (int c = 0; c < 4; ++c) {
      const float top = p0[c] + (p0[c + 4] - p0[c]) * wx;
      const float bot = p1[c] + (p1[c + 4] - p1[c]) * wx;
      out[c] = top + (bot - top) * wy;
    }
    return;
  }
  samplePointSlow(buf, g, s, x, y, out);
}

}  // namespace kv::img
