// The slide counterpart of the negative pipeline: its own context in extended linear Display P3
// and the `restorePositive` kernel, then tone curve, dust repair, sharpening and crop.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/EditSettings.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv {

class PositiveImagePipeline {
 public:
  static PositiveImagePipeline& shared();

  // Throws PipelineError kernelUnavailable / cannotRender.
  img::Image render(const img::Image& image, const EditSettings& edit, const std::optional<Rect>& crop) const;
  // 8-bit RGBA in the display space, scaled down to maxDimension on the longer side when smaller.
  std::optional<img::Bitmap> previewImage(const img::Image& rendered, std::optional<double> maxDimension) const;
  // A 16-bit RGBA bitmap of the whole extent in `space`.
  std::optional<img::Bitmap> renderForExport(const img::Image& image, const color::ColorSpacePtr& space) const;
  // The same written at `path` as writeExportFile does, without the whole bitmap where the type
  // allows (not for a `turned` image); gives the written width and height.
  std::pair<int64_t, int64_t> writeExport(const img::Image& image, const color::ColorSpacePtr& space,
                                          const std::string& path, double quality, bool turned = false) const;

  const img::Context& context() const { return *context_; }
  const color::ColorSpacePtr& workingColorSpace() const { return working_; }
  const color::ColorSpacePtr& displayColorSpace() const { return display_; }
  bool hasKernel() const { return kernel_.has_value(); }

 private:
  PositiveImagePipeline();
  color::ColorSpacePtr working_, display_;
  img::ContextPtr context_;
  std::optional<img::ColorKernel> kernel_;
};

}  // namespace kv
