// The engine's one noise-reduction worker. Noise models are measured on the image itself and kept
// per image, region and handle (at most 8, oldest dropped).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/RetouchRecords.hpp"

namespace kv {

class Denoiser {
 public:
  // Coefficients (c0, c1, c2) of a noise variance c0 + c1·x + c2·x², x = exp(−level).
  struct NoiseModel {
    double luma[3] = {0.0004, 0, 0};
    double center[3] = {0, 0, 0};
    double chroma[3] = {0.0004, 0, 0};
  };

  Denoiser();

  // Absent parameters, or neither amount above 0, give `image` itself back.
  img::Image apply(const img::Image& image, const std::optional<NoiseParams>& params,
                   const std::optional<int64_t>& handle, const std::optional<Rect>& region);
  // Drops every kept model of the handle; others keep their order.
  void forget(int64_t handle);

  const img::ContextPtr& context() const { return context_; }
  size_t modelCount() const { return models_.size(); }

 private:
  struct ModelEntry {
    std::optional<int64_t> handle;
    img::Image image;
    std::optional<Rect> region;
    NoiseModel model;
  };
  img::ContextPtr context_;
  std::vector<ModelEntry> models_;  // oldest first
};

}  // namespace kv
