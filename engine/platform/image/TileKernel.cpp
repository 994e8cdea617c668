/*
 * Runs an op that computes whole regions as a node in an image graph. Compiling pairs a name with
 * a factory; applying the kernel builds the op from the arguments, collects the nodes of the image
 * arguments and wraps everything in a new image. No pixels are made until the node is asked for a
 * region: it then works out what each input must supply, renders that into scratch buffers and
 * passes the op samplers over them.
 */
#include "engine/platform/image/TileKernel.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/platform/image/Node.hpp"

namespace kv::img {

namespace {

// Above this an input region is made in two halves of the destination instead.
constexpr double kMaxRegionPixels = 4.0 * 1024 * 1024;

class TileKernelNode final : public Node {
 public:
  TileKernelNode(std::vector<NodePtr> inputs, std::shared_ptr<const TileKernelOp> op, RegionOfInterest roi,
                 const Rect& extent)
      : inputs_(std::move(inputs)), op_(std::move(op)), roi_(std::move(roi)), extent_(extent) {}
  Rect extent() const override { return extent_; }

  double reach() const override {
    double r = 0;
    // The extra 1 covers the one-pixel border that inputRegion() adds.
    for (size_t i = 0; i < inputs_.size(); ++i) r = std::max(r, inputs_[i]->reach() + growth(int(i)) + 1);
    return r;
  }

  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override {
    const IRect in = pixelsInside(extent_, r);
    // Pixels outside the extent become zero; the op is only given the part inside.
    if (in != r) zeroRegion(r, dst, stride);
    if (in.isEmpty()) return;
    float* base = dst + size_t(in.y - r.y) * stride + size_t(in.x - r.x) * 4;
    std::vector<IRect> regions(inputs_.size());
    double largest = 0;
    for (size_t i = 0; i < inputs_.size(); ++i) {
      regions[i] = inputRegion(int(i), in);
      largest = std::max(largest, double(std::max(0L, regions[i].width)) * double(std::max(0L, regions[i].height)));
    }
    // This is decided before scratch memory is allocated. A single pixel cannot be split, so it is
    // made whatever its regions cost.
    if (largest > kMaxRegionPixels && (in.width > 1 || in.height > 1)) {
      produceInHalves(*this, state, in, base, stride);
      return;
    }
    std::vector<std::unique_ptr<Scratch>> bufs;
    std::vector<Sampler> samplers;
    samplers.reserve(inputs_.size());
    for (size_t i = 0; i < inputs_.size(); ++i) {
      const IRect& g = regions[i];
      // The buffers must live until process() returns, since the samplers are built on their data.
      // An empty region is not rendered but still gets room for one pixel.
      bufs.push_back(std::make_unique<Scratch>(g.isEmpty() ? 4 : size_t(g.width) * size_t(g.height) * 4));
      if (!g.isEmpty()) produceRegion(*inputs_[i], state, g, bufs.back()->data(), size_t(g.width) * 4);
      samplers.emplace_back(bufs.back()->data(), g, inputs_[i]->extent(), inputs_[i]->sampling());
    }
    op_->process({samplers.data(), int(samplers.size()), in, base, stride});
  }

 private:
  // The whole pixels asked for, grown by one for bilinear reads, within the input's pixels.
  IRect inputRegion(int i, const IRect& dest) const {
    const Rect want = roi_ ? roi_(i, dest.toRect()) : dest.toRect();
    if (want.isEmpty()) return {};
    IRect g = coveringPixels(want);
    g = {g.x - 1, g.y - 1, g.width + 2, g.height + 2};
    const Rect e = inputs_[size_t(i)]->extent();
    // An infinite input has no edge to clip to; a finite one keeps one pixel beyond its edge.
    if (!e.isInfinite()) {
      const IRect c = coveringPixels(e);
      g = g.intersection({c.x - 1, c.y - 1, c.width + 2, c.height + 2});
    }
    return g;
  }
  // How far the region of interest reaches beyond a destination tile, in destination pixels. Two
  // probe sizes separate a scale (an input read on a coarser or finer grid) from the margin.
  double growth(int i) const {
    if (!roi_) return 0;
    const Rect small = roi_(i, Rect{0, 0, 128, 128}), large = roi_(i, Rect{0, 0, 256, 256});
    if (small.isEmpty() || large.isEmpty() || small.isInfinite() || large.isInfinite()) return 0;
    const double scale = (large.width - small.width) / 128;
    if (!(scale > 0) || !std::isfinite(scale)) return 0;
    // Example: a region of half the destination's size plus 2 on each side has widths 68 and 132,
    // so scale is 0.5 and margin is (68 - 64) / 2 / 0.5 = 4.
    const double margin = (small.width - 128 * scale) / 2 / scale;
    return std::isfinite(margin) ? std::clamp(margin, 0.0, 4096.0) : 0;
  }

  std::vector<NodePtr> inputs_;
  std::shared_ptr<const TileKernelOp> op_;
  RegionOfInterest roi_;
  Rect extent_;
};

}  // namespace

std::optional<Image> TileKernel::apply(const Rect& extent, const RegionOfInterest& roi, const KernelArgs& args) const {
  auto op = factory_ ? factory_(args) : nullptr;
  if (!op) return std::nullopt;
  std::vector<NodePtr> inputs;
  // The index passed to roi counts image arguments alone: with number, image, number, image the
  // two images are 0 and 1.
  for (const auto& a : args)
    if (auto* im = std::get_if<Image>(&a)) {
      if (!im->node()) return std::nullopt;
      inputs.push_back(im->node());
    }
  return Image(std::make_shared<TileKernelNode>(std::move(inputs), std::move(op), roi, extent));
}

std::optional<TileKernel> compileTileKernel(const std::string& name, KernelFactory<TileKernelOp> factory) {
  if (kernelCompilationFails(name) || !factory) return std::nullopt;
  return TileKernel(name, std::move(factory));
}

}  // namespace kv::img
