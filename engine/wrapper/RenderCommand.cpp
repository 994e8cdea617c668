/*
 * Renders a handle to a preview or an export, for negatives and slides alike. The camera white is
 * applied first, then the source is chosen and goes through retouching, noise reduction and
 * straightening, and from there the two outputs part. An export is written by the pipeline and, if
 * needed, finished from a work file into its destination. A preview becomes a bitmap that masks,
 * holes and monochrome change in memory before it is encoded.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "engine/convert/ExportScaling.hpp"
#include "engine/convert/NegativeRender.hpp"
#include "engine/convert/PositiveImagePipeline.hpp"
#include "engine/convert/SlideAnalyzer.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/Straighten.hpp"
#include "engine/retouch/Finisher.hpp"
#include "engine/retouch/HoleJob.hpp"
#include "engine/wrapper/DecodeCalls.hpp"
#include "engine/wrapper/Engine.hpp"
#include "engine/wrapper/ExportWorkFiles.hpp"
#include "engine/wrapper/RenderOutput.hpp"

namespace kv {

namespace {

bool isSlide(const RenderParams& p) { return p.conversion.negativeType == NegativeType::positive; }

// A percentage as a fraction, 50 giving 0.5; a correction that is switched off has strength 0.
double slideStrength(const ConversionSettings& c) {
  return c.positiveCorrectionEnabled ? c.positiveCorrectionStrength / 100.0 : 0.0;
}

// A crop at a fractional position covers one pixel more than its size, and a fractional maximum
// would be rounded up. Where either would take the long side of a render over its maximum, the
// picture is moved onto the pixel grid and scaled to the whole maximum first; the move folds into
// the scaling, so nothing is resampled twice.
img::Image withinMaximum(const img::Image& image, std::optional<double> maxDimension) {
  const img::Rect e = image.extent();
  if (!maxDimension || e.isEmpty() || e.isInfinite()) return image;
  const double longSide = std::max(e.width, e.height);
  const double s = *maxDimension < longSide ? *maxDimension / longSide : 1.0;
  // A width of 1000 starting at 0.5 reaches 1000.5 and covers 1001 pixels, so with a maximum of
  // 1000 it has to be moved.
  const img::IRect covered = img::coveringPixels(img::Rect{e.x * s, e.y * s, e.width * s, e.height * s});
  if (double(std::max(covered.width, covered.height)) <= *maxDimension) return image;
  // With a long side of 4000 and a maximum of 999.5, the target is 999 and the scale 999 / 4000.
  // The lower bound of 1 keeps a maximum below 1 from giving a size of 0.
  const double target = std::max(1.0, std::min(longSide * s, std::floor(*maxDimension)));
  return image.translated(-e.x, -e.y).transformed(img::Affine::scale(target / longSide, target / longSide));
}

bool holesWanted(const RenderParams& p) { return !isSlide(p) && p.holes && p.holes->strength > 0; }

// Deletes in the destructor, so a throw during convert or finish cleans up too. When both paths
// are equal the file is the export itself and stays.
struct WorkFileRemoval {
  std::string work, destination;
  ~WorkFileRemoval() { removeTemporary(work, destination); }
};

// The slide export: correct, render, cap, write 16 bits in the export space; gives the written size.
std::pair<int64_t, int64_t> exportSlide(const img::Image& straightened, const RenderParams& p,
                                        const std::string& destination, int colorSpace, int size, double quality,
                                        bool turned) {
  const auto& pipeline = PositiveImagePipeline::shared();
  const img::Image corrected = applySlideAnalysis(straightened, *p.positiveAnalysis, slideStrength(p.conversion));
  const img::Image rendered = pipeline.render(corrected, p.edits, p.cropRegion);
  const img::Image scaled = scaleForExport(rendered, size);
  return pipeline.writeExport(scaled, exportColorSpace(colorSpace), destination, quality, turned);
}

}  // namespace

ImageResult Engine::render(const RenderParams& p, bool isExport, const std::optional<std::vector<double>>& sideWhite) {
  // Must come before the negative is read, because it replaces the stored images. A slide passes
  // no white and so returns a profiled handle to its as-shot neutral.
  applyCameraProfile(p.handle, isSlide(p) ? std::nullopt : sideWhite);
  // A copy, since fullSource below may overwrite the record.
  const LoadedNegative current = loaded(p.handle);
  const auto start = std::chrono::steady_clock::now();
  createParentFolder(p.path);
  if (isSlide(p) && !p.positiveAnalysis) throw EngineError("positive render needs positiveAnalysis");
  // A size that is no number, or not above 0, would mirror or collapse the picture.
  if (!isExport && p.maxDimension && !(std::isfinite(*p.maxDimension) && *p.maxDimension > 0))
    throw EngineError("maxDimension must be a finite number above 0");
  if (!isSlide(p) && !p.filmBase) throw EngineError("negative render needs filmBase");

  img::Image source;
  std::string kind;
  // Exports use the full picture. A preview takes the smaller interactive image when it has a
  // maximum and does not ask for the full source; with no maximum it needs the full one.
  if (isExport) {
    progress("decode");
    source = fullSource(p.handle).image;
    progress("retouch");
    kind = "full";
  } else if (p.maxDimension && !p.fullSource.value_or(false)) {
    source = current.interactiveImage;
    kind = "interactive";
  } else {
    source = fullSource(p.handle).image;
    kind = "full";
  }
  // Retouching comes before straightening because healSource also measures its points on the
  // unstraightened picture; the other way round, strokes would miss their spots.
  const img::Image healed = retoucher.apply(source, p.retouch, p.handle, kind);
  const img::Image denoised = denoiser.apply(healed, p.noise, p.handle, p.photoRegion);
  const double angle = p.straightenAngle.value_or(0);
  // The size before straightening, which the photo region, the masks and the finisher's local
  // edits are worked out from together with the angle.
  const img::Rect de = denoised.extent();
  const img::Image straight = straightenImage(denoised, angle);
  const auto photo = straightenRegion(p.photoRegion, angle, de.width / std::max(de.height, 1.0));
  const auto activeMasks = LocalAdjuster::activeMasks(p.masks);

  if (isExport) {
    const FinishParams finish = p.finish.value_or(FinishParams{});
    std::optional<Finisher::Local> local;
    if (!activeMasks.empty()) local = Finisher::Local{&adjuster, activeMasks, de.width, de.height, angle, p.cropRegion};
    std::optional<HoleJob> holes;
    if (holesWanted(p)) holes = HoleJob{straight, *p.filmBase, photo, *p.holes, 0, p.cropRegion};
    const bool mono = p.monochrome.value_or(false);
    // With none of these the pipeline writes straight to the destination, and no work file is
    // made.
    const bool finishing = finish.needsFinishing() || local || holes || mono;
    const std::string destination = finishing ? exportTemporaryURL().string() : p.path;
    // The work file goes on every way out of here, failures included.
    const WorkFileRemoval removal{destination, p.path};
    progress("convert");
    // The work file gets full quality, and the requested quality is used once, when the finisher
    // writes the destination; using it here too would lose quality twice.
    const double quality = finishing ? 1.0 : p.quality.value_or(0.9);
    const int colorSpace = parseColorSpace(p.colorSpace);
    const int size = parseOutputSize(p.size);
    // The size as written, without reading the file back.
    const bool turned = !straight.sameObject(denoised);
    const auto [w, h] = isSlide(p) ? exportSlide(straight, p, destination, colorSpace, size, quality, turned)
                                   : exportNegative(*ImagePipeline::shared(), straight, destination, *p.filmBase,
                                                    p.conversion, p.edits, photo, p.cropRegion, colorSpace, quality,
                                                    size, turned);
    if (finishing) {
      progress("finish");
      const Finisher::Result r =
          Finisher::finish(destination, p.path, finish, local, holes, mono, p.quality.value_or(0.9));
      // Finishing reports the size it wrote itself, so w and h count just for a direct export.
      return ImageResult{p.path, r.width, r.height, elapsedMs(start), r.note};
    }
    return ImageResult{p.path, w, h, elapsedMs(start), std::nullopt};
  }

  // 0 stands for no maximum and is passed on together with full, which tells the two cases apart.
  const double maxDim = p.maxDimension.value_or(0);
  const bool full = !p.maxDimension.has_value();
  img::Bitmap display;
  if (isSlide(p)) {
    const auto& pipeline = PositiveImagePipeline::shared();
    const img::Image corrected = applySlideAnalysis(straight, *p.positiveAnalysis, slideStrength(p.conversion));
    const img::Image rendered = pipeline.render(corrected, p.edits, p.cropRegion);
    const std::optional<double> limit = full ? std::nullopt : std::optional<double>(maxDim);
    auto preview = pipeline.previewImage(withinMaximum(rendered, limit), limit);
    if (!preview) throw PipelineError::cannotRender();
    display = *preview;
  } else {
    const img::Image converted = convertNegative(*ImagePipeline::shared(), straight, *p.filmBase, p.conversion, p.edits,
                                                 photo, p.cropRegion, true);
    auto preview = displayImage(full ? converted : withinMaximum(converted, maxDim), maxDim, full);
    if (!preview) throw PipelineError::cannotRender();
    display = *preview;
  }
  const bool mono = p.monochrome.value_or(false);
  // With a mask overlay the grey conversion comes first, so that it does not take the colour out
  // of the overlay. Without one it comes last, and colour brought in by local edits turns grey as
  // well.
  if (mono && p.maskOverlay) display = monochrome(display);
  if (!activeMasks.empty() || p.maskOverlay) {
    // Carries both the picture's size before straightening and the size of this bitmap, so masks
    // can be placed on a display of any scale.
    MaskGeometry g{de.width, de.height, angle, p.cropRegion, double(display.width), double(display.height)};
    if (auto masked = adjuster.apply(display, p.masks.value_or(std::vector<LocalMask>{}), g, p.maskOverlay, false))
      display = *masked;
  }
  // Holes follow the masks, so local edits do not alter the whitened spots.
  if (holesWanted(p)) {
    const HoleJob job{straight, *p.filmBase, photo, *p.holes, 0, p.cropRegion};
    if (auto whitened = HoleJob::apply(display, job, false)) display = *whitened;
  }
  if (mono && !p.maskOverlay) display = monochrome(display);
  return writeRendered(display, p.path, p.format.value_or("png"), start);
}

}  // namespace kv
