// Kernels that make a whole region at once: the op sees every input over the region it asked for
// and writes all destination pixels of the region. For kernels that first turn their inputs into
// planes (logs, levels) and then read many neighbours: the planes are made once per region instead
// of once per neighbour read, and the loops over a row vectorise.
#pragma once

#include <optional>
#include <string>

#include "engine/platform/image/Image.hpp"

namespace kv::img {

struct TileSpan {
  const Sampler* samplers;  // one per image argument, over its region of interest (grown by 1)
  int samplerCount;
  IRect area;               // destination pixels; their centres are (x + 0.5, y + 0.5)
  float* out;               // RGBA, rows bottom first
  size_t stride;            // floats from one row of `out` to the next
};

class TileKernelOp {
 public:
  virtual ~TileKernelOp() = default;
  virtual void process(const TileSpan& span) const = 0;
};

class TileKernel {
 public:
  TileKernel(std::string name, KernelFactory<TileKernelOp> factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  std::optional<Image> apply(const Rect& extent, const RegionOfInterest& roi, const KernelArgs& args) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  KernelFactory<TileKernelOp> factory_;
};

// Nothing when compilation of `name` is made to fail (see failKernelCompilationForTesting).
std::optional<TileKernel> compileTileKernel(const std::string& name, KernelFactory<TileKernelOp> factory);

}  // namespace kv::img
