// The engine's one noise-reduction worker. The noise of a scan is measured on the image itself
// (how it depends on the pixel level), fitted by a small model and kept per image object and
// region (at most 8 models, oldest dropped); a luminance pass then moves only each pixel's
// brightness and a chroma pass only its colour, both on natural-log values.
#pragma once

#include <array>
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
  using Coefficients = std::array<double, 3>;
  // Coefficients (c0, c1, c2) of a noise variance c0 + c1·x + c2·x², x = exp(−level): `luma` of
  // the difference of two neighbouring pre-blurred pixels (halved, so per pixel), `center` of a
  // pixel against its pre-blurred value, `chroma` of the colour noise.
  struct NoiseModel {
    Coefficients luma = {0.0004, 0, 0};
    Coefficients center = {0, 0, 0};
    Coefficients chroma = {0.0004, 0, 0};
    bool operator==(const NoiseModel&) const = default;
  };

  Denoiser();

  // Absent parameters, or neither amount above 0, give `image` itself back. `region` is the
  // normalised rectangle (origin top left) to measure the noise in. Throws EngineError when its
  // kernels cannot be made.
  img::Image apply(const img::Image& image, const std::optional<NoiseParams>& params,
                   const std::optional<int64_t>& handle, const std::optional<Rect>& region);
  // Drops every kept model of the handle; others keep their order.
  void forget(int64_t handle);

  // The kept model of this image object and region, measured and kept when there is none.
  NoiseModel model(const img::Image& image, const std::optional<int64_t>& handle, const std::optional<Rect>& region);
  // Measures the model on up to five patches of the image; the default model when it cannot.
  NoiseModel estimateModel(const img::Image& image, const std::optional<Rect>& region) const;

  // Element n / 2 of the values in ascending order (0 for none).
  static double binMedian(std::vector<double> values);
  // The subset of the terms {1, x, x²} whose non-negative weighted least-squares fit of y has the
  // smallest relative error; (0.0004, 0, 0) when none fits.
  static Coefficients fitModel(const std::vector<double>& x, const std::vector<double>& y);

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
