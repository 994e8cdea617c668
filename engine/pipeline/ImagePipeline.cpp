/*
 * Assembles the pipeline in one pass and then freezes it. make() fills a changeable Parts bundle
 * step by step, and the constructor moves each part into a const member; shared() keeps one such
 * result for the whole process.
 */
#include "engine/pipeline/ImagePipeline.hpp"

#include "engine/pipeline/lens/LensKernels.hpp"
#include "engine/pipeline/negative/NegativeKernel.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

struct ImagePipeline::Parts {
  color::ColorSpacePtr working, display;
  img::ContextPtr context;
  std::optional<img::ColorKernel> negative;
  std::optional<img::WarpKernel> lensWarp;
  std::optional<img::ColorKernel> lensVignette, lensMerge;
  PrintFilmLUTTable luts;
};

namespace {

// The fold runs left to right and stops calling candidates once one has given a space, so their
// order is the order of preference. The result is null when every candidate gives null.
template <class... F>
color::ColorSpacePtr firstAvailable(F... candidates) {
  color::ColorSpacePtr space;
  ((space = space ? space : candidates()), ...);
  return space;
}

}  // namespace

ImagePipeline::ImagePipeline(Parts p)
    : context(std::move(p.context)),
      workingColorSpace(std::move(p.working)),
      displayColorSpace(std::move(p.display)),
      negativeKernel(std::move(p.negative)),
      lensWarpKernel(std::move(p.lensWarp)),
      lensVignetteKernel(std::move(p.lensVignette)),
      lensRGBMergeKernel(std::move(p.lensMerge)),
      printFilmLUTs(std::move(p.luts)) {}

std::shared_ptr<const ImagePipeline> ImagePipeline::make() {
  Parts p;
  p.working = firstAvailable([] { return linearProPhotoColorSpace(); }, color::extendedLinearITUR2020,
                             color::extendedLinearDisplayP3, color::linearSRGB, color::deviceRGB);
  p.display = firstAvailable(color::displayP3, color::srgb, color::deviceRGB);
  // Takes the working space as an argument, so that space must be chosen before this step.
  p.context = makeCIContext(p.working, std::nullopt, true);
  p.negative = compileNegativeKernel();
  p.lensWarp = compileLensWarpKernel();
  p.lensVignette = compileCorrectVignetteKernel();
  p.lensMerge = compileMergeLensChannelsKernel();
  p.luts = loadPrintFilmLUTs();
  // The constructor is private, which std::make_shared could not reach; hence the plain new.
  return std::shared_ptr<const ImagePipeline>(new ImagePipeline(std::move(p)));
}

const std::shared_ptr<const ImagePipeline>& ImagePipeline::shared() {
  // Function-local static: initialised once, also under concurrent first calls.
  static const std::shared_ptr<const ImagePipeline> instance = make();
  return instance;
}

}  // namespace kv
