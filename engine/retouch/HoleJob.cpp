#include "engine/retouch/HoleJob.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/image/FastBlur.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/HoleKernels.hpp"
#include "engine/retouch/MaskGeometry.hpp"

namespace kv {

namespace {

bool usable(float v) { return std::isfinite(v) && v >= 0.002f && v <= 0.95f; }

}  // namespace

bool isUsableForHoles(const FilmBase& b) { return usable(b.red) && usable(b.green) && usable(b.blue); }

const img::ContextPtr& HoleJob::context() {
  static const img::ContextPtr c = makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAh, false);
  return c;
}

std::optional<img::Bitmap> HoleJob::apply(const img::Bitmap& output, const HoleJob& job, bool sixteenBit) {
  if (!(job.params.strength > 0) || !isUsableForHoles(job.base)) return std::nullopt;
  const auto& scoreKernel = holeScoreKernel();
  const auto& mixKernel = holeMixKernel();
  if (!scoreKernel || !mixKernel) return std::nullopt;
  const img::Rect E = job.negative.extent();
  if (!(E.width > 0) || !(E.height > 0) || E.isInfinite() || output.isEmpty()) return std::nullopt;

  const Rect P = job.photo.value_or(Rect{0.15, 0.15, 0.7, 0.7});
  const img::Vec4 photo{float(P.x), float(1 - (P.y + P.h)), float(P.x + P.w), float(1 - P.y)};
  const auto floored = [](float v) { return v <= 1e-6f ? 1e-6f : v; };
  const img::Vec3 base{floored(job.base.red), floored(job.base.green), floored(job.base.blue)};
  const float t0 = float(1.65 - 0.6 * std::min(job.params.strength, 100.0) / 100);

  const auto score = scoreKernel->apply(E, {job.negative, base, t0});
  if (!score) return std::nullopt;
  std::optional<img::Image> gated;
  if (const auto mask = holeMask(*score, photo, E); mask && holeGateKernel())
    gated = holeGateKernel()->apply(E, {*score, *mask});
  // Without the connected fill, the candidates outside the photo rectangle alone.
  if (!gated)
    if (const auto& seed = holeSeedKernel())
      gated = seed->apply(E, {*score, photo, img::Vec4{float(E.x), float(E.y), float(E.width), float(E.height)}});
  if (!gated) return std::nullopt;

  const double w = output.width, h = output.height;
  const MaskGeometry g{E.width, E.height, job.angle, job.crop, w, h};
  img::Image mask = gated->transformed(img::Affine::translation(-E.x, -E.y).then(g.outputTransform()));
  const double sigma = job.params.feather.value_or(1);
  if (sigma > 0) mask = img::filters::recursiveGaussianBlur(mask.clampedToExtent(), sigma);
  const img::Rect frame{0, 0, w, h};
  mask = mask.cropped(frame);

  img::Bitmap tagged = output;  // shares the pixels
  if (!tagged.colorSpace) tagged.colorSpace = color::srgb();
  const auto mixed = mixKernel->apply(frame, {img::Image::fromBitmap(tagged), mask});
  if (!mixed) return std::nullopt;
  return context()->createBitmap(*mixed, frame, sixteenBit ? img::PixelFormat::RGBA16 : img::PixelFormat::RGBA8,
                                 tagged.colorSpace);
}

}  // namespace kv
