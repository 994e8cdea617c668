/*
 * Checks the extent and the integer lists, turns the lists into factors, and builds the corrected
 * image in up to two stages: a radial gain on the colours, then a radial resampling of that
 * result. apply drives the path: frame gives centre and half diagonal, makeModel the knots,
 * outputScale and roiMargin the scale and source region of the warp. The gain has to come first,
 * since its radii are measured in the frame before warping.
 */
#include "engine/decode/lens/SonyLensCorrection.hpp"

#include <algorithm>
#include <cmath>

namespace kv::SonyLensCorrection {
namespace {

struct Kernels {
  std::optional<img::ColorKernel> vignette;
  std::optional<img::WarpKernel> warp;
  std::optional<img::ColorKernel> merge;
};

// Compiled on first use, kept for the life of the process.
const Kernels& kernels() {
  // A kernel that failed to compile stays empty for the life of the process, so apply tests each
  // optional before using it.
  static const Kernels k{compileCorrectSonyVignettingKernel(), compileWarpSonyLensKernel(),
                         compileMergeSonyLensChannelsKernel()};
  return k;
}

// Lists read as unsigned shorts can hold up to 65535; values above 32767 are refused here, not
// reinterpreted as negative.
bool inShortRange(const std::vector<int32_t>& v) {
  return std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= -32768 && x <= 32767; });
}

bool usable(float f) { return std::isfinite(f) && f > 0; }

bool allOnes(const Knots& k) {
  return std::all_of(k.begin(), k.end(), [](float f) { return f == 1.0f; });
}

}  // namespace

// Absent lists leave neutral values: no gains, and factors of 1. Chromatic aberration carries 32
// values, 16 for red followed by 16 for blue.
std::optional<Model> makeModel(const std::optional<std::vector<int32_t>>& vignetting,
                               const std::optional<std::vector<int32_t>>& distortion,
                               const std::optional<std::vector<int32_t>>& chromaticAberration) {
  if (!vignetting && !distortion && !chromaticAberration) return std::nullopt;
  if (distortion && (distortion->size() != kKnotCount || !inShortRange(*distortion))) return std::nullopt;
  if (vignetting && (vignetting->size() != kKnotCount || !inShortRange(*vignetting))) return std::nullopt;
  if (chromaticAberration && (chromaticAberration->size() != 2 * kKnotCount || !inShortRange(*chromaticAberration)))
    return std::nullopt;

  Model m;
  m.distortion.fill(1.0f);
  m.red.fill(1.0f);
  m.green.fill(1.0f);
  m.blue.fill(1.0f);
  // Zero is neutral: exp2(0 - 1) - 0.5 is 0, and exp2(0) is 1. A value of 8192 gives exp2(1 -
  // 0.5), about 1.414.
  if (vignetting)
    for (const int32_t v : *vignetting) m.vignettingGains.push_back(std::exp2(std::exp2(float(v) / 8192.0f - 1.0f) - 0.5f));
  // -328 gives about 0.98. -16384 gives exactly 0, which passes the range check but is refused by
  // the usable check below.
  if (distortion)
    for (int k = 0; k < kKnotCount; ++k) m.distortion[k] = 1.0f + float((*distortion)[k]) / 16384.0f;
  // The divisor is 2^21, so a 16-bit value changes a channel's magnification by at most about
  // 1.6%.
  if (chromaticAberration)
    for (int k = 0; k < kKnotCount; ++k) {
      m.red[k] = 1.0f + float((*chromaticAberration)[k]) / 2097152.0f;
      m.blue[k] = 1.0f + float((*chromaticAberration)[kKnotCount + k]) / 2097152.0f;
    }

  if (!std::all_of(m.vignettingGains.begin(), m.vignettingGains.end(), usable)) return std::nullopt;
  for (const Knots* k : {&m.distortion, &m.red, &m.green, &m.blue})
    if (!std::all_of(k->begin(), k->end(), usable)) return std::nullopt;
  return m;
}

// sonyWarpPoint moves a pixel by its distance from the centre times (distortion x channel factor /
// outputScale - 1). The extreme products bound that term, and the half diagonal bounds the
// distance. With distortion from 0.98 to 1.02, neutral channels, scale 1.02 and a half diagonal of
// 3000, the result is about 118 pixels.
float roiMargin(const Knots& distortion, const Knots& red, const Knots& green, const Knots& blue,
                float outputScale, float halfDiagonal) {
  const auto [minD, maxD] = std::minmax_element(distortion.begin(), distortion.end());
  float minT = red[0], maxT = red[0];
  for (const Knots* k : {&red, &green, &blue})
    for (const float f : *k) {
      minT = std::min(minT, f);
      maxT = std::max(maxT, f);
    }
  return halfDiagonal * std::max(std::fabs(*minD * minT / outputScale - 1.0f),
                                 std::fabs(*maxD * maxT / outputScale - 1.0f));
}

std::optional<Frame> frame(const img::Rect& extent) {
  if (extent.isInfinite() || !std::isfinite(extent.minX()) || !std::isfinite(extent.minY()) ||
      !std::isfinite(extent.maxX()) || !std::isfinite(extent.maxY()) || !(extent.width > 1) ||
      !(extent.height > 1))
    return std::nullopt;
  Frame f;
  f.cx = float(extent.midX());
  f.cy = float(extent.midY());
  f.halfDiagonal = std::hypot(float(extent.width), float(extent.height)) / 2.0f;
  // Finite doubles can still become infinite when narrowed to float, so the results are checked
  // again.
  if (!std::isfinite(f.cx) || !std::isfinite(f.cy) || !std::isfinite(f.halfDiagonal) || !(f.halfDiagonal > 0))
    return std::nullopt;
  return f;
}

float outputScale(const Model& model) {
  const float maxD = *std::max_element(model.distortion.begin(), model.distortion.end());
  float maxT = 0;
  for (const Knots* k : {&model.red, &model.green, &model.blue})
    maxT = std::max(maxT, *std::max_element(k->begin(), k->end()));
  const float s = maxD * maxT;
  return s >= 1.0f ? s : 1.0f;  // also for NaN
}

std::optional<img::Image> apply(const img::Image& image, const std::optional<std::vector<int32_t>>& vignetting,
                                const std::optional<std::vector<int32_t>>& distortion,
                                const std::optional<std::vector<int32_t>>& chromaticAberration) {
  const img::Rect extent = image.extent();
  const auto fr = frame(extent);
  if (!fr) return std::nullopt;
  const auto model = makeModel(vignetting, distortion, chromaticAberration);
  if (!model) return std::nullopt;
  const float cx = fr->cx, cy = fr->cy, halfDiagonal = fr->halfDiagonal;

  img::Image vignetted = image;
  const auto& gains = model->vignettingGains;
  if (!gains.empty() && std::any_of(gains.begin(), gains.end(), [](float g) { return g != 1.0f; })) {
    if (!kernels().vignette) return std::nullopt;
    img::KernelArgs args{image};
    for (const float g : gains) args.push_back(g);
    args.insert(args.end(), {cx, cy, halfDiagonal});
    auto out = kernels().vignette->apply(extent, args);
    if (!out) return std::nullopt;
    vignetted = *out;
  }

  // Neutral factors would send each pixel to its own position, so returning here avoids a needless
  // resampling.
  if (allOnes(model->distortion) && allOnes(model->red) && allOnes(model->green) && allOnes(model->blue))
    return vignetted;

  const float s = outputScale(*model);
  if (std::isinf(s) || !kernels().warp) return std::nullopt;
  const double margin = double(roiMargin(model->distortion, model->red, model->green, model->blue, s, halfDiagonal)) + 2.0;
  if (!std::isfinite(margin)) return std::nullopt;
  // margin and extent are captured by value, so the callback does not depend on locals of apply.
  const img::RegionOfInterest roi = [margin, extent](int, const img::Rect& dest) {
    return img::Rect{dest.x - margin, dest.y - margin, dest.width + 2 * margin, dest.height + 2 * margin}
        .intersection(extent);
  };
  // Pushes 36 arguments in the order compileWarpSonyLensKernel unpacks them; a change here needs
  // the same change there.
  const auto warp = [&](const Knots& tca) {
    img::KernelArgs args;
    args.reserve(2 * kKnotCount + 4);
    for (const float f : model->distortion) args.push_back(f);
    for (const float f : tca) args.push_back(f);
    args.insert(args.end(), {cx, cy, halfDiagonal, s});
    return kernels().warp->apply(extent, roi, vignetted, args);
  };

  // Equal channel factors need a single warp. Otherwise the same vignetted image is warped once
  // per channel and the three results are merged.
  if (model->red == model->green && model->green == model->blue) return warp(model->green);
  auto r = warp(model->red);
  auto g = warp(model->green);
  auto b = warp(model->blue);
  if (!r || !g || !b || !kernels().merge) return std::nullopt;
  return kernels().merge->apply(extent, {*r, *g, *b});
}

}  // namespace kv::SonyLensCorrection
