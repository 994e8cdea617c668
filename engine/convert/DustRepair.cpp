/*
 * Finds small specks in a reduced copy of a picture and paints them over at full size. The
 * strength becomes a repair amount, the search rectangle is mapped to detection pixels, detectDust
 * fills a one-byte mask from an 8-bit rendering, and the repair kernel combines the picture with
 * that mask. The result starts out holding the input image, so an early return hands the picture
 * back as it came. The searching happens here at once, while the repair is an image built on top
 * of the input.
 */
#include "engine/convert/DustRepair.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "engine/convert/DustRepairDetection.hpp"
#include "engine/convert/DustRepairKernel.hpp"
#include "engine/platform/color/ColorSpace.hpp"

namespace kv {
namespace {

bool finiteRect(const img::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height) &&
         !r.isInfinite();
}

// Turns a rectangle with negative sides into the same area with positive ones: x 10 with width -4
// becomes x 6 with width 4.
img::Rect standardized(img::Rect r) {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

DustRemovalResult searchAndRepair(const img::Context& context, const img::Image& image, double strength,
                                  const std::optional<img::Rect>& region) {
  DustRemovalResult result;
  result.image = image;
  // The negated comparison also turns away zero and negative strengths, so amount below lies above
  // 0 and at most 1.
  if (!std::isfinite(strength) || !(strength > 0)) return result;
  const float amount = strength > 100 ? 1.0f : float(strength / 100);

  const img::Rect extent = image.extent();
  if (!image.node() || !finiteRect(extent) || extent.isEmpty() || extent.width < 8 || extent.height < 8)
    return result;
  const auto& kernel = repairDustKernel();
  if (!kernel) return result;

  img::Rect search = region ? standardized(*region) : extent;
  if (!finiteRect(search)) return result;
  search = search.intersection(extent);
  if (search.isEmpty() || search.width < 6 || search.height < 6) return result;

  // Detection on a rendering at most 4096 pixels on its long side; the repair runs at full size.
  const double W = extent.width, H = extent.height, X = extent.x, Y = extent.y;
  // The scale never exceeds 1, so small pictures are not enlarged. A 6000 × 4000 picture gets s =
  // 0.6827 and is searched at 4096 × 2731.
  const double s = std::min(4096.0 / std::max(W, H), 1.0);
  const long long wl = std::llround(W * s), hl = std::llround(H * s);
  if (wl < 8 || hl < 8 || wl > 4096 || hl > 4096) return result;
  const int w = int(wl), h = int(hl);

  // The patch distance is in full-size pixels, p is the same distance in detection pixels, rounded
  // up. For a long side of 6000, d = 9 and p = 7, which with the ring radius of 2 gives a margin m
  // of 9. The margin keeps the repair's samples, taken d away from a speck, inside the searched
  // area.
  const double d = std::clamp(0.0015 * std::max(W, H), 2.0, 32.0);
  const int p = int(std::ceil(d * std::min(h / H, w / W)));
  const DustGeometry g;
  const int m = std::max(p + g.ringRadius, g.ringRadius);

  // Search window in detection pixels with the origin at the bottom, then as rows from the top.
  const double bx = (search.x - X) * w / W, by = (search.y - Y) * h / H;
  const double bw = search.width * w / W, bh = search.height * h / H;
  const double left = std::max(bx, 0.0), right = std::min(bx + bw, double(w));
  const double bottom = std::max(by, 0.0), top = std::min(by + bh, double(h));
  DustScanWindow win;
  win.x0 = std::max(int(std::ceil(left)) + m, g.ringRadius);
  win.x1 = std::min(int(std::floor(right)) - m, w - g.ringRadius);
  const int rowFrom = std::max(int(std::ceil(bottom)) + m, g.ringRadius);
  const int rowTo = std::min(int(std::floor(top)) - m, h - g.ringRadius);
  // Rows were counted from the bottom so far, but detectDust counts them from the top, so the two
  // ends swap as they are flipped.
  win.y0 = h - rowTo;
  win.y1 = h - rowFrom;
  if (win.isEmpty()) return result;

  const img::Image moved = image.translated(-X, -Y);
  // A whole-number size that needed no reduction skips both scalings, here and for the mask, so
  // mask and picture pixels coincide.
  const bool exact = double(w) == W && double(h) == H;
  const img::Image reduced = exact ? moved : moved.transformed(img::Affine::scale(w / W, h / H));
  const img::Rect whole{0, 0, double(w), double(h)};
  result.width = w;
  result.height = h;

  auto mask = img::Bitmap::allocate(w, h, img::PixelFormat::R8, nullptr);
  // detectDust addresses the map as w bytes per row without padding, so a bitmap with wider rows
  // cannot be used.
  if (!mask || mask->rowBytes != size_t(w)) return result;
  {
    auto levels = img::Bitmap::allocateUninitialized(w, h, img::PixelFormat::RGBA8, color::srgb());
    if (!levels ||
        !context.render(reduced, whole, img::PixelFormat::RGBA8, color::srgb(), levels->data.get(), levels->rowBytes))
      return result;
    const DustDetection found = detectDust(levels->data.get(), levels->rowBytes, w, h, g, win, mask->data.get());
    result.candidates = found.candidates;
    result.specks = found.specks;
    result.pixels = found.pixels;
  }
  if (result.specks == 0) return result;

  // The mask is stretched over the full-size frame; the kernel copies every unmasked pixel, so the
  // repair costs only where specks were found.
  img::Image maskImage = img::Image::fromBitmap(*mask);
  if (!exact) maskImage = maskImage.transformed(img::Affine::scale(W / w, H / h));
  const img::Rect full{0, 0, W, H};
  auto repaired = kernel->apply(full, repairDustRegionOfInterest(float(d), full), {moved, maskImage, float(d), amount});
  if (!repaired || repaired->isEmpty()) return result;
  // The kernel worked with the picture's corner at 0, so the result moves back to where the input
  // lay.
  result.image = repaired->translated(X, Y);
  return result;
}

}  // namespace

DustRemovalResult removeDust(const img::Context& context, const img::Image& image, double strength,
                             const std::optional<img::Rect>& region) {
  try {
    // Only running out of memory is turned into an unchanged picture; other exceptions pass on to
    // the caller.
    return searchAndRepair(context, image, strength, region);
  } catch (const std::bad_alloc&) {  // the search's maps when memory is short
    DustRemovalResult unchanged;
    unchanged.image = image;
    return unchanged;
  }
}

}  // namespace kv
