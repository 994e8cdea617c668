/*
 * Whitens holes by scoring the negative against the film base, limiting the scores to candidates
 * linked to the area outside the photo, carrying that mask into the output's frame and mixing
 * towards white. HoleJob::apply runs these steps in order and gives up with nothing when a needed
 * one fails. An output already in the requested format ends in mixWhereMasked, which renders only
 * the touched bands; another format needs a render of the whole frame. Both ways share one
 * context.
 */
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

// The language guarantees that a local static is initialised once even when threads arrive
// together; mixWhereMasked then renders through it from several threads.
const img::ContextPtr& HoleJob::context() {
  static const img::ContextPtr c = makeCIContext(linearProPhotoColorSpace(), img::PixelFormat::RGBAh, false);
  return c;
}

std::optional<img::Bitmap> HoleJob::apply(const img::Bitmap& output, const HoleJob& job, bool sixteenBit) {
  // Written as a negated comparison so that a NaN strength is refused as well.
  if (!(job.params.strength > 0) || !isUsableForHoles(job.base)) return std::nullopt;
  const auto& scoreKernel = holeScoreKernel();
  const auto& mixKernel = holeMixKernel();
  if (!scoreKernel || !mixKernel) return std::nullopt;
  const img::Rect E = job.negative.extent();
  if (!(E.width > 0) || !(E.height > 0) || E.isInfinite() || output.isEmpty()) return std::nullopt;

  // The kernels count y from the bottom, so the rectangle is flipped: y = 0.1 and h = 0.6 from the
  // top become bottom 0.3 and top 0.9.
  const Rect P = job.photo.value_or(Rect{0.15, 0.15, 0.7, 0.7});
  const img::Vec4 photo{float(P.x), float(1 - (P.y + P.h)), float(P.x + P.w), float(1 - P.y)};
  const auto floored = [](float v) { return v <= 1e-6f ? 1e-6f : v; };
  const img::Vec3 base{floored(job.base.red), floored(job.base.green), floored(job.base.blue)};
  // The brightness ratio at which a score starts to rise. Strength 50 gives 1.35 and 100 gives
  // 1.05, so a stronger setting accepts dimmer places; values above 100 count as 100.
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
  // The mask is moved to the origin first because the geometry is built from the extent's size
  // alone.
  img::Image mask = gated->transformed(img::Affine::translation(-E.x, -E.y).then(g.outputTransform()));
  const double sigma = job.params.feather.value_or(1);
  // Extending the edge pixels before the blur keeps the mask from fading along the border; the
  // crop afterwards brings it back to the frame.
  if (sigma > 0) mask = img::filters::recursiveGaussianBlur(mask.clampedToExtent(), sigma);
  const img::Rect frame{0, 0, w, h};
  mask = mask.cropped(frame);

  img::Bitmap tagged = output;  // shares the pixels
  if (!tagged.colorSpace) tagged.colorSpace = color::srgb();
  const auto mixed = mixKernel->apply(frame, {img::Image::fromBitmap(tagged), mask});
  if (!mixed) return std::nullopt;
  const img::PixelFormat format = sixteenBit ? img::PixelFormat::RGBA16 : img::PixelFormat::RGBA8;
  // mixWhereMasked copies raw rows, which works only when input and result share a format;
  // otherwise every pixel has to be converted.
  if (output.format != format) return context()->createBitmap(*mixed, frame, format, tagged.colorSpace);
  return mixWhereMasked(tagged, *mixed, mask);
}

// Holes cover a small part of a frame: the mask is made once for the whole frame, and only the
// bands of rows it touches are mixed and rendered; every other pixel is the output's own, byte
// for byte, rather than a round trip through the working space. Nothing when a render fails.
std::optional<img::Bitmap> HoleJob::mixWhereMasked(const img::Bitmap& output, const img::Image& mixed,
                                                   const img::Image& mask) {
  const long w = output.width, h = output.height;
  auto plane = img::Bitmap::allocateUninitialized(int(w), int(h), img::PixelFormat::Rh, nullptr);
  auto result = img::Bitmap::allocateUninitialized(int(w), int(h), output.format, output.colorSpace);
  if (!plane || !result) return std::nullopt;
  if (!context()->render(mask, {0, 0, double(w), double(h)}, img::PixelFormat::Rh, nullptr, plane->data.get(),
                         plane->rowBytes))
    return std::nullopt;
  constexpr long kBand = 64;
  const long bands = (h + kBand - 1) / kBand;
  const size_t bpp = img::bytesPerPixel(output.format);
  // A parallel loop cannot be left with a return, so failures are gathered here and the partly
  // filled result is dropped after the loop.
  bool ok = true;
#pragma omp parallel for schedule(dynamic, 1) reduction(&& : ok)
  for (long b = 0; b < bands; ++b) {
    // Bands share no rows, so threads never write to the same one. With h = 130 the second band is
    // rows 64 to 127, which start at y = 130 - 128 = 2 in image coordinates.
    const long r0 = b * kBand, r1 = std::min(h, r0 + kBand);
    // Starts as an empty span; a band where it stays empty keeps its plain copy and is not
    // rendered.
    long x0 = w, x1 = 0;
    for (long r = r0; r < r1; ++r) {
      std::copy_n(output.row(int(r)), size_t(w) * bpp, result->row(int(r)));
      // Half floats are tested by their bits: some bit below the sign must be set and the sign
      // clear, so 0x3C00 (1.0) counts while both zeros and negatives do not.
      const uint16_t* m = plane->rowAs<uint16_t>(int(r));
      for (long x = 0; x < w; ++x)
        if ((m[x] & 0x7fff) != 0 && !(m[x] & 0x8000)) x0 = std::min(x0, x), x1 = std::max(x1, x + 1);
    }
    // Rows run top first in bitmaps, bottom first in image coordinates.
    if (x1 > x0)
      ok = ok && context()->render(mixed, {double(x0), double(h - r1), double(x1 - x0), double(r1 - r0)}, output.format,
                                   output.colorSpace, result->row(int(r0)) + size_t(x0) * bpp, result->rowBytes);
  }
  if (!ok) return std::nullopt;
  return result;
}

}  // namespace kv
