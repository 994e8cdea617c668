/*
 * Develops a positive image from its edit settings and turns the result into a preview bitmap, an
 * export bitmap or a file. render builds the edited image, and the other methods draw such an
 * image through the context made in the constructor. Kernel, context and colour spaces are set up
 * once, and the const methods shown here just read them.
 */
#include "engine/convert/PositiveImagePipeline.hpp"

#include <cmath>

#include "engine/convert/DustRepair.hpp"
#include "engine/convert/ExportScaling.hpp"
#include "engine/convert/NegativeRender.hpp"
#include "engine/convert/PositiveKernel.hpp"
#include "engine/convert/ToneCurveCube.hpp"
#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/protocol/RectMapping.hpp"

namespace kv {

// The static local is built on the first call, and the language makes that happen once even when
// several threads arrive together.
PositiveImagePipeline& PositiveImagePipeline::shared() {
  static PositiveImagePipeline p;
  return p;
}

PositiveImagePipeline::PositiveImagePipeline() {
  // A null colour space falls through to the next choice. The working space must be settled before
  // the context is made from it.
  working_ = color::extendedLinearDisplayP3();
  if (!working_) working_ = color::linearSRGB();
  if (!working_) working_ = color::deviceRGB();
  display_ = color::displayP3();
  if (!display_) display_ = color::srgb();
  if (!display_) display_ = color::deviceRGB();
  context_ = makeCIContext(working_, std::nullopt, true);
  // A failed compile does not throw here: kernel_ stays empty, hasKernel turns false and render
  // throws.
  kernel_ = compileRestorePositive();
}

// The crop is normalized to the whole picture, so it must follow the other steps; cropping earlier
// would also change which neighbours sharpening and dust repair can see.
img::Image PositiveImagePipeline::render(const img::Image& image, const EditSettings& edit,
                                         const std::optional<Rect>& crop) const {
  if (!kernel_) throw PipelineError::kernelUnavailable();
  auto out = kernel_->apply(image.extent(), restorePositiveArguments(image, edit));
  if (!out) throw PipelineError::cannotRender();
  img::Image current = *out;
  current = ToneCurveRenderer::apply(current, edit.toneCurve);
  if (edit.dustRemovalStrength && *edit.dustRemovalStrength > 0)
    current = removeDust(*context_, current, *edit.dustRemovalStrength).image;
  if (edit.sharpening > 0) {
    const img::Image sharp = img::filters::sharpenLuminance(current, float(edit.sharpening / 40.0));
    if (!sharp.isEmpty()) current = sharp;
  }
  if (crop) {
    current = current.cropped(mapNormalizedRect(current.extent(), *crop));
  }
  return current;
}

std::optional<img::Bitmap> PositiveImagePipeline::previewImage(const img::Image& rendered,
                                                               std::optional<double> maxDimension) const {
  img::Image im = rendered;
  img::Rect e = im.extent();
  if (e.isEmpty() || e.isInfinite()) return std::nullopt;
  const double longer = std::max(e.width, e.height);
  if (maxDimension && *maxDimension < longer) {
    // A maximum that is not a positive number would scale the preview to nothing.
    if (!(*maxDimension > 0) || !std::isfinite(*maxDimension)) return std::nullopt;
    // One factor for both axes keeps the proportions: 6000 by 4000 with a maximum of 1500 is
    // scaled by 0.25 to 1500 by 1000. The extent is read again because it has changed.
    im = im.transformed(img::Affine::scale(*maxDimension / longer, *maxDimension / longer));
    e = im.extent();
  }
  // Scaling can leave fractional edges, so the rectangle grows outward to whole pixels.
  const img::IRect px = img::coveringPixels(e);
  return context_->createBitmap(im, px.toRect(), img::PixelFormat::RGBA8, display_);
}

std::optional<img::Bitmap> PositiveImagePipeline::renderForExport(const img::Image& image,
                                                                  const color::ColorSpacePtr& space) const {
  const img::Image whole = wholePixels(image);
  const img::Rect e = whole.extent();
  if (e.isEmpty() || e.isInfinite()) return std::nullopt;
  return context_->createBitmap(whole, e, img::PixelFormat::RGBA16, space);
}

std::pair<int64_t, int64_t> PositiveImagePipeline::writeExport(const img::Image& image,
                                                               const color::ColorSpacePtr& space,
                                                               const std::string& path, double quality,
                                                               bool turned) const {
  // Snapping to whole pixels first makes the rectangle handed to the writer and the returned size
  // agree.
  const img::Image whole = wholePixels(image);
  const img::Rect e = whole.extent();
  if (e.isEmpty() || e.isInfinite()) throw PipelineError::cannotExport();
  writeExportFile(path, *context_, whole, e, space, quality, turned);
  return {int64_t(e.width), int64_t(e.height)};
}

}  // namespace kv
