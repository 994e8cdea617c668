// The one process-wide object that decoding and the negative pipeline stand on: the rendering
// context, the working and display colour spaces, the compiled kernels of the negative
// conversion and of the built-in lens correction, and the print-film cubes. Built once, on first
// use, and never changed afterwards, so any thread may read it.
#pragma once

#include <memory>
#include <optional>

#include "engine/pipeline/printfilm/PrintFilmLUTLoader.hpp"
#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"

namespace kv {

class ImagePipeline {
 public:
  // The shared instance; the first call builds it (under a once-only guard).
  static const std::shared_ptr<const ImagePipeline>& shared();
  // A fresh pipeline, set up as the shared one is. Set-up never fails: a kernel that does not
  // compile leaves its field empty, a cube that cannot be loaded is missing from the table.
  static std::shared_ptr<const ImagePipeline> make();

  ImagePipeline(const ImagePipeline&) = delete;
  ImagePipeline& operator=(const ImagePipeline&) = delete;

  const img::ContextPtr context;  // works in workingColorSpace, caches intermediates
  const color::ColorSpacePtr workingColorSpace;  // linear ProPhoto (ROMM), D50
  const color::ColorSpacePtr displayColorSpace;  // Display P3
  const std::optional<img::ColorKernel> negativeKernel;
  const std::optional<img::WarpKernel> lensWarpKernel;
  const std::optional<img::ColorKernel> lensVignetteKernel;
  const std::optional<img::ColorKernel> lensRGBMergeKernel;
  const PrintFilmLUTTable printFilmLUTs;

 private:
  struct Parts;
  explicit ImagePipeline(Parts parts);
};

}  // namespace kv
