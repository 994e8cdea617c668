// Mask construction: each component kind as a mask image over the output, and their combination.
#include <algorithm>
#include <cmath>

#include "engine/retouch/BrushRaster.hpp"
#include "engine/retouch/LocalAdjuster.hpp"
#include "engine/retouch/LocalAdjustNodes.hpp"
#include "engine/retouch/MaskKernels.hpp"

namespace kv {

namespace {

constexpr double kMinAngle = 0.001;  // degrees; below this the frame is not rotated

img::Vec2 vec2(const MaskPoint& p) { return {float(p.x), float(p.y)}; }

// Builds an ellipse in output pixels. The centre goes through mapPoint, while the radii are
// fractions of the source's width and height scaled by lengthScale: rx 0.1 of 4000 pixels at scale
// 0.25 is 100 pixels. The floor of one pixel matters because the kernel refuses radii that are not
// positive.
std::optional<img::Image> radial(const MaskComponent& c, const MaskGeometry& g, const img::Rect& e) {
  const auto& k = maskRadialKernel();
  if (!k || !c.center || c.center->size() < 2) return std::nullopt;
  const double f = g.lengthScale();
  const MaskPoint center = g.mapPoint((*c.center)[0], (*c.center)[1]);
  const double rx = std::max(c.rx.value_or(0.1) * g.srcW * f, 1.0);
  const double ry = std::max(c.ry.value_or(0.1) * g.srcH * f, 1.0);
  const double straight = std::fabs(g.angle) > kMinAngle ? g.angle * M_PI / 180 : 0;
  // The mask's own angle is subtracted from the straighten angle: 10 and 30 degrees give -20. The
  // kernel receives it as a cosine and sine pair.
  const double phi = straight - c.angle.value_or(0) * M_PI / 180;
  const double feather = c.feather ? std::clamp(*c.feather / 100, 0.0, 1.0) : 0.5;
  // Feather 30 gives e0 = 0.7, so the fade runs from 70% of the radius to the rim. The cap of
  // 0.999 keeps the two edges of the fade apart when feather is 0.
  const float e0 = float(std::min(1 - feather, 0.999));
  return k->apply(e, {vec2(center), img::Vec2{float(rx), float(ry)},
                      img::Vec2{float(std::cos(phi)), float(std::sin(phi))}, e0});
}

// The mask is 1 at `from` and behind it, and falls to 0 at `to`.
std::optional<img::Image> linear(const MaskComponent& c, const MaskGeometry& g, const img::Rect& e) {
  const auto& k = maskLinearKernel();
  if (!k || !c.from || !c.to || c.from->size() < 2 || c.to->size() < 2) return std::nullopt;
  return k->apply(e, {vec2(g.mapPoint((*c.from)[0], (*c.from)[1])), vec2(g.mapPoint((*c.to)[0], (*c.to)[1]))});
}

// With nothing set, the range 0 to 1 with a margin of 0.1 selects every lightness from black to
// white.
std::optional<img::Image> luminance(const MaskComponent& c, const img::Image& source, const img::Rect& e) {
  const auto& k = maskLuminanceKernel();
  if (!k) return std::nullopt;
  return k->apply(e, {source, img::Vec3{float(c.lo.value_or(0)), float(c.hi.value_or(1)), float(c.smooth.value_or(0.1))}});
}

// The kernel takes exactly seven arguments: the source, five samples and a tolerance. Samples with
// fewer than three numbers are skipped, those after the fifth usable one are ignored, and empty
// slots are filled with w = 0, which the kernel leaves out. With no usable sample there is no
// mask.
std::optional<img::Image> colour(const MaskComponent& c, const img::Image& source, const img::Rect& e) {
  const auto& k = maskColorKernel();
  if (!k || !c.samples) return std::nullopt;
  img::KernelArgs args{source};
  for (const auto& s : *c.samples) {
    if (s.size() < 3) continue;
    args.push_back(img::Vec4{float(s[0]), float(s[1]), float(s[2]), 1});
    if (args.size() == 6) break;
  }
  if (args.size() == 1) return std::nullopt;
  while (args.size() < 6) args.push_back(img::Vec4{0, 0, 0, 0});
  // The tolerance runs from 0.04 at refine 0 to 0.20 at 100. Refine 50 gives kk = 8 and so 0.12,
  // the same as when refine is unset.
  const double kk = !c.refine ? 8 : (*c.refine <= 0 ? 0 : std::min(*c.refine, 100.0) * 0.16);
  args.push_back(float(kk / 100 + 0.04));
  return k->apply(e, args);
}

}  // namespace

// Uploads only the painted box of the raster. An empty box still returns a black mask, so the
// component stays a step in combinedMask; only a failed raster or allocation drops it.
std::optional<img::Image> LocalAdjuster::brushMask(const std::vector<MaskBrushStroke>& strokes, const MaskGeometry& g,
                                                   const img::Rect& e) {
  const auto raster = rasterizeBrush(strokes, g, e.width, e.height);
  if (!raster) return std::nullopt;
  if (raster->boxW < 1 || raster->boxH < 1)
    return img::Image::constant(0, 0, 0, 1).cropped({e.x, e.y, double(raster->width), double(raster->height)});
  auto b = img::Bitmap::allocateUninitialized(raster->boxW, raster->boxH, img::PixelFormat::R8, nullptr);
  if (!b) return std::nullopt;
  for (int r = 0; r < raster->boxH; ++r)
    std::copy_n(raster->bytes.data() + size_t(r) * raster->boxW, raster->boxW, b->row(r));
  // The painted box is placed where it lies in the whole picture; outside it the mask is 0.
  const double bottom = double(raster->height - (raster->row0 + raster->boxH));
  // Raster rows count down from the top but image y counts up from the bottom: height 100, row0 20
  // and boxH 30 put the box's lower edge at 50.
  return img::Image::fromBitmap(*b).translated(e.x + raster->col0, e.y + bottom);
}

std::optional<img::Image> LocalAdjuster::componentMask(const MaskComponent& c, const img::Image& source,
                                                       const MaskGeometry& g, const img::Rect& e) {
  if (c.kind == "radial") return radial(c, g, e);
  if (c.kind == "linear") return linear(c, g, e);
  if (c.kind == "luminance") return luminance(c, source, e);
  if (c.kind == "color") return colour(c, source, e);
  if (c.kind == "brush") return brushMask(c.strokes.value_or(std::vector<MaskBrushStroke>{}), g, e);
  return std::nullopt;
}

// Turns the components into steps, keeping their order. Those that yield no mask are left out. An
// op other than "subtract" or "intersect", or none, gets code 0. Without the combine kernel the
// result is black, so nothing is selected.
img::Image LocalAdjuster::combinedMask(const std::vector<MaskComponent>& components, const img::Image& source,
                                       const MaskGeometry& g, const img::Rect& e) {
  if (!maskCombineKernel()) return img::Image::constant(0, 0, 0, 1).cropped(e);
  std::vector<MaskStep> steps;
  for (const auto& c : components) {
    auto m = componentMask(c, source, g, e);
    if (!m) continue;
    const float op = c.op == "subtract" ? 1.0f : (c.op == "intersect" ? 2.0f : 0.0f);
    steps.push_back({std::move(*m), op, c.invert.value_or(false)});
  }
  return combinedMaskImage(std::move(steps), e);
}

img::Image LocalAdjuster::overlayMask(const LocalMask& mask, const img::Image& source, const MaskGeometry& g,
                                      const img::Rect& e) {
  return combinedMask(mask.components, source, g, e);
}

}  // namespace kv
