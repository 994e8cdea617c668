/*
 * Runs a list of mask components, or a list of mask adjustments, inside a single node's produce
 * call. The two builder functions at the end drop entries without an image and hand the rest to a
 * node, which does its work when a region is requested. Both nodes clip the region to their
 * extent, clear what lies outside, and then walk their list over the destination buffer, so each
 * step reads what the step before it left there. That makes list order part of the result. One
 * scratch buffer is refilled for every component or mask.
 */
#include "engine/retouch/LocalAdjustNodes.hpp"

#include <algorithm>
#include <memory>

#include "engine/platform/image/Node.hpp"
#include "engine/retouch/MaskKernels.hpp"

namespace kv {

namespace {

using img::IRect;
using img::NodePtr;
using img::RenderState;
using img::Scratch;

// The part of the region inside the extent, the rest cleared; null when nothing is inside.
float* insideOf(const IRect& r, const IRect& in, float* dst, size_t stride) {
  // Clearing covers the whole region, so it has to come before the caller writes the inside part.
  if (in != r) img::zeroRegion(r, dst, stride);
  if (in.isEmpty()) return nullptr;
  // Stride counts floats, not bytes. With a stride of 400 and an inside part starting 2 pixels
  // right and 3 rows down, the offset is 3 * 400 + 2 * 4 = 1208.
  return dst + size_t(in.y - r.y) * stride + size_t(in.x - r.x) * 4;
}

class MaskStackNode final : public img::Node {
 public:
  MaskStackNode(std::vector<NodePtr> components, std::vector<MaskStep> steps, const img::Rect& extent)
      : components_(std::move(components)), steps_(std::move(steps)), extent_(extent) {}
  img::Rect extent() const override { return extent_; }
  // The largest reach is enough, not the sum, because components are produced side by side over
  // the same region and none feeds another.
  double reach() const override {
    double r = 0;
    for (const auto& c : components_) r = std::max(r, c->reach());
    return r;
  }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override {
    const IRect in = img::pixelsInside(extent_, r);
    float* base = insideOf(r, in, dst, stride);
    if (!base) return;
    for (long y = 0; y < in.height; ++y) {
      float* o = base + size_t(y) * stride;
      // With no components this start value is the result: an opaque mask that selects nothing.
      // The steps below write only red, green and blue, so alpha stays 1.
      for (long x = 0; x < in.width; ++x) o[4 * x] = o[4 * x + 1] = o[4 * x + 2] = 0, o[4 * x + 3] = 1;
    }
    Scratch c(size_t(in.width) * size_t(in.height) * 4);
    const size_t cs = size_t(in.width) * 4;
    for (size_t k = 0; k < components_.size(); ++k) {
      img::produceRegion(*components_[k], state, in, c.data(), cs);
      // Steps and components share an index, which holds because combinedMaskImage fills both
      // lists together.
      const float op = steps_[k].op;
      const bool invert = steps_[k].invert;
      for (long y = 0; y < in.height; ++y) {
        float* o = base + size_t(y) * stride;
        const float* m = c.data() + size_t(y) * cs;
        for (long x = 0; x < in.width; ++x)
          o[4 * x] = o[4 * x + 1] = o[4 * x + 2] = combineMaskValue(o[4 * x], m[4 * x], op, invert);
      }
    }
  }

 private:
  std::vector<NodePtr> components_;
  std::vector<MaskStep> steps_;
  img::Rect extent_;
};

struct Pass {
  NodePtr mask;
  std::vector<float> lut, grid;
  LocalAdjustUniforms u;
  // Indexed like the auxiliary images: 0 is b, 1 is t, 2 is d, 3 is cx.
  bool reads[4];
};

class LocalAdjustStackNode final : public img::Node {
 public:
  LocalAdjustStackNode(NodePtr src, std::array<NodePtr, 4> aux, std::vector<Pass> passes, const img::Rect& extent)
      : src_(std::move(src)), aux_(std::move(aux)), passes_(std::move(passes)), extent_(extent) {}
  img::Rect extent() const override { return extent_; }
  double reach() const override {
    double r = src_->reach();
    for (const auto& a : aux_)
      if (a) r = std::max(r, a->reach());
    for (const auto& p : passes_) r = std::max(r, p.mask->reach());
    return r;
  }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override {
    const IRect in = img::pixelsInside(extent_, r);
    float* base = insideOf(r, in, dst, stride);
    if (!base) return;
    // The source goes straight into the destination and the passes then change it in place, so a
    // later mask adjusts the result of an earlier one.
    img::produceRegion(*src_, state, in, base, stride);
    const size_t floats = size_t(in.width) * size_t(in.height) * 4, cs = size_t(in.width) * 4;
    // Each auxiliary image is made once for the tile, and only when some pass reads it.
    std::unique_ptr<Scratch> aux[4];
    for (int k = 0; k < 4; ++k) {
      const bool used = aux_[size_t(k)] && std::any_of(passes_.begin(), passes_.end(), [k](const Pass& p) { return p.reads[k]; });
      if (!used) continue;
      aux[k] = std::make_unique<Scratch>(floats);
      img::produceRegion(*aux_[size_t(k)], state, in, aux[k]->data(), cs);
    }
    Scratch m(floats);
    // Stands in for an empty lut or grid. It holds one pixel only, so such a pass must carry
    // u.rows = 0 or p6.w = 0.
    static const float zero[4] = {0, 0, 0, 0};
    for (const Pass& p : passes_) {
      img::produceRegion(*p.mask, state, in, m.data(), cs);
      const float* auxRow[4];
      for (long y = 0; y < in.height; ++y) {
        float* o = base + size_t(y) * stride;
        const float* mr = m.data() + size_t(y) * cs;
        for (int k = 0; k < 4; ++k) auxRow[k] = p.reads[k] && aux[k] ? aux[k]->data() + size_t(y) * cs : nullptr;
        for (long x = 0; x < in.width; ++x) {
          const float mask = mr[4 * x];
          // p1.x is the mask's amount, so an amount of 0 skips the pixel whatever the mask says.
          // Written as a negated comparison, the test also skips NaN.
          if (!(mask * p.u.p1.x > 0)) continue;  // outside the mask: unchanged, in place
          const auto at = [&](int k) { return auxRow[k] ? auxRow[k][4 * x] : 0.0f; };
          const LocalAdjustInputs inputs{mask, at(0), at(1), at(2), at(3), p.lut.empty() ? zero : p.lut.data(),
                                         p.grid.empty() ? zero : p.grid.data()};
          localAdjustPixel(p.u, inputs, o + 4 * x, o + 4 * x);
        }
      }
    }
  }

 private:
  NodePtr src_;
  std::array<NodePtr, 4> aux_;
  std::vector<Pass> passes_;
  img::Rect extent_;
};

}  // namespace

img::Image combinedMaskImage(std::vector<MaskStep> steps, const img::Rect& extent) {
  std::vector<NodePtr> nodes;
  std::vector<MaskStep> kept;
  for (auto& s : steps)
    if (s.component.node()) {
      // A step without an image is left out as if it were not listed, so an intersect without one
      // leaves the mask unchanged instead of emptying it.
      nodes.push_back(s.component.node());
      kept.push_back(std::move(s));
    }
  return img::Image(std::make_shared<MaskStackNode>(std::move(nodes), std::move(kept), extent));
}

img::Image localAdjustPasses(const img::Image& src, const LocalAdjustAux& aux, std::vector<LocalAdjustPass> passes,
                             const img::Rect& extent) {
  if (!src.node()) return src;
  std::vector<Pass> kept;
  for (auto& p : passes) {
    if (!p.mask.node()) continue;
    // The order of the four flags must match the order of the auxiliary nodes passed below.
    kept.push_back({p.mask.node(), std::move(p.lut), std::move(p.grid), p.u, {p.b, p.t, p.d, p.cx}});
  }
  return img::Image(std::make_shared<LocalAdjustStackNode>(
      src.node(), std::array<NodePtr, 4>{aux.b.node(), aux.t.node(), aux.d.node(), aux.cx.node()}, std::move(kept),
      extent));
}

}  // namespace kv
