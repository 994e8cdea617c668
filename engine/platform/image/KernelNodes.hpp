// Nodes made by applying kernels: per-pixel colour kernels (fused on the tile, in place),
// warps (a coordinate map over one input) and general kernels (samplers over their inputs).
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "engine/platform/image/Node.hpp"

namespace kv::img {

class ColorKernelNode final : public Node {
 public:
  ColorKernelNode(std::vector<NodePtr> inputs, std::shared_ptr<const ColorKernelOp> op, const Rect& extent)
      : inputs_(std::move(inputs)), op_(std::move(op)), extent_(extent) {}
  Rect extent() const override { return extent_; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override;

 private:
  std::vector<NodePtr> inputs_;
  std::shared_ptr<const ColorKernelOp> op_;
  Rect extent_;
};

class WarpKernelNode final : public Node {
 public:
  WarpKernelNode(NodePtr input, std::shared_ptr<const WarpKernelOp> op, RegionOfInterest roi, const Rect& extent)
      : in_(std::move(input)), op_(std::move(op)), roi_(std::move(roi)), extent_(extent) {}
  Rect extent() const override { return extent_; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override;

 private:
  NodePtr in_;
  std::shared_ptr<const WarpKernelOp> op_;
  RegionOfInterest roi_;
  Rect extent_;
};

class GeneralKernelNode final : public Node {
 public:
  GeneralKernelNode(std::vector<NodePtr> inputs, std::shared_ptr<const GeneralKernelOp> op, RegionOfInterest roi,
                    const Rect& extent);
  Rect extent() const override { return extent_; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override;

 private:
  void produceWhole(const RenderState& state, const IRect& r, float* dst, size_t stride) const;
  // An input whose region of interest is the same for every tile (a lookup table) is made once
  // per working space and shared by all tiles.
  struct Fixed {
    IRect region;
    std::vector<float> pixels;
  };
  std::shared_ptr<const Fixed> fixedInput(size_t index, const RenderState& state) const;

  std::vector<NodePtr> inputs_;
  std::shared_ptr<const GeneralKernelOp> op_;
  RegionOfInterest roi_;
  Rect extent_;
  std::vector<bool> fixed_;
  mutable std::mutex fixedMutex_;
  mutable std::map<std::pair<size_t, const void*>, std::shared_ptr<const Fixed>> fixedCache_;
};

}  // namespace kv::img
