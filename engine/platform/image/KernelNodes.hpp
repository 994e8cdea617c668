// Nodes made by applying kernels: per-pixel colour kernels (fused on the tile, in place),
// warps (a coordinate map over one input) and general kernels (samplers over their inputs).
#pragma once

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
                    const Rect& extent)
      : inputs_(std::move(inputs)), op_(std::move(op)), roi_(std::move(roi)), extent_(extent) {}
  Rect extent() const override { return extent_; }
  void produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const override;
  double reach() const override;

 private:
  void produceWhole(const RenderState& state, const IRect& r, float* dst, size_t stride) const;
  std::vector<NodePtr> inputs_;
  std::shared_ptr<const GeneralKernelOp> op_;
  RegionOfInterest roi_;
  Rect extent_;
};

}  // namespace kv::img
