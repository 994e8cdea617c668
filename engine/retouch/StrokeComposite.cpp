/*
 * Adds heal layers to an image as a lazy node that renders its background and blends the layers
 * over it on demand. `compositeLayers` crops each layer to a box, drops those with nothing to show
 * inside the background, and wraps the rest in a `CompositeNode`. When the background is itself
 * such a node the two stack, until the depth limit folds the whole stack into one node.
 */
#include "engine/retouch/StrokeComposite.hpp"

#include <algorithm>

#include "engine/platform/image/Node.hpp"

namespace kv {

namespace {

class CompositeNode final : public img::Node {
 public:
  struct Layer {
    img::NodePtr pixels, mask;
    img::IRect box;  // pixels the layer can change
  };
  CompositeNode(img::NodePtr background, std::vector<Layer> layers, int depth)
      : background_(std::move(background)), layers_(std::move(layers)), depth_(depth) {}
  img::Rect extent() const override { return background_->extent(); }
  double reach() const override { return background_->reach(); }
  void produce(const img::RenderState& st, const img::IRect& r, float* dst, size_t stride) const override {
    img::produceRegion(*background_, st, r, dst, stride);
    for (const Layer& l : layers_) {
      const img::IRect a = r.intersection(l.box);
      if (a.isEmpty()) continue;
      // Sizes and strides count floats, four per pixel; the scratch buffers cover just the overlap
      // of tile and box.
      const size_t n = size_t(a.width) * size_t(a.height) * 4, s = size_t(a.width) * 4;
      img::Scratch in(n), m(n);
      img::produceRegion(*l.pixels, st, a, in.data(), s);
      img::produceRegion(*l.mask, st, a, m.data(), s);
      for (long y = 0; y < a.height; ++y) {
        float* d = dst + size_t(a.y - r.y + y) * stride + size_t(a.x - r.x) * 4;
        const float* p = in.data() + size_t(y) * s;
        const float* k = m.data() + size_t(y) * s;
        for (long x = 0; x < a.width; ++x) {
          const float w = std::clamp(k[4 * x + 1], 0.0f, 1.0f);
          // Alpha moves with the colour by the same weight: 0.2 toward 1.0 at weight 0.25 gives
          // 0.4. Blending in place puts a later layer over the earlier ones.
          for (int c = 0; c < 4; ++c) d[4 * x + c] += (p[4 * x + c] - d[4 * x + c]) * w;
        }
      }
    }
  }
  const img::NodePtr& background() const { return background_; }
  const std::vector<Layer>& layers() const { return layers_; }
  int depth() const { return depth_; }

 private:
  img::NodePtr background_;
  std::vector<Layer> layers_;
  int depth_;  // composites stacked under this one, itself included
};

// Composites stack one per batch; past this depth a new one takes over the layers below it, so that a
// long list of overlapping strokes never makes a render recurse deeply.
constexpr int kMaxDepth = 16;

}  // namespace

img::Image compositeLayers(const img::Image& background, std::vector<CompositeLayer> layers) {
  if (!background.node() || layers.empty()) return background;
  // Boxes stay inside the background, which lets the node report the background's extent as its
  // own.
  const img::IRect inside = img::pixelsInside(background.extent(), img::coveringPixels(background.extent()));
  std::vector<CompositeNode::Layer> placed;
  for (const auto& l : layers) {
    if (!l.pixels.node() || !l.mask.node()) continue;
    const img::IRect box = img::coveringPixels(l.pixels.extent().intersection(l.mask.extent())).intersection(inside);
    if (!box.isEmpty()) placed.push_back({l.pixels.node(), l.mask.node(), box});
  }
  if (placed.empty()) return background;
  img::NodePtr under = background.node();
  int depth = 1;
  // Only a composite directly on top counts; over any other node the depth starts again at 1.
  if (const auto* below = dynamic_cast<const CompositeNode*>(under.get())) {
    depth = below->depth() + 1;
    if (depth > kMaxDepth) {
      // Layers apply in order over the same background, so merging the stack keeps every pixel.
      std::vector<const CompositeNode*> stack;
      // Collected from the top down, hence the reverse walk below. The raw pointers stay valid
      // because `background` holds the top node and each node owns the one under it.
      for (const auto* c = below; c; c = dynamic_cast<const CompositeNode*>(c->background().get())) stack.push_back(c);
      std::vector<CompositeNode::Layer> all;
      for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        all.insert(all.end(), (*it)->layers().begin(), (*it)->layers().end());
      all.insert(all.end(), placed.begin(), placed.end());
      under = stack.back()->background();
      placed = std::move(all);
      // A composite over a stack of 16 ends up here as a single node, so the count restarts.
      depth = 1;
    }
  }
  return img::Image(std::make_shared<CompositeNode>(under, std::move(placed), depth));
}

}  // namespace kv
