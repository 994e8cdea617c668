#include "engine/decode/lens/LensCorrection.hpp"

#include <cmath>

#include "engine/decode/lens/LensGeometry.hpp"

namespace kv {

std::optional<img::Image> applyEmbeddedLensProfile(const img::Image& image, const EmbeddedLensProfile& profile,
                                                   std::optional<double> aperture,
                                                   std::optional<double> focusDistance,
                                                   const std::optional<img::WarpKernel>& lensWarpKernel,
                                                   const std::optional<img::ColorKernel>& lensVignetteKernel,
                                                   const std::optional<img::ColorKernel>& lensRGBMergeKernel) {
  if (!lensWarpKernel || !lensRGBMergeKernel) return std::nullopt;
  const img::Rect extent = image.extent();
  // A clamped (infinite) or empty image has no centre to correct around.
  const auto frame = lensFrame(extent);
  if (!frame) return std::nullopt;

  const LensDistortionUniforms distortion = lensDistortionUniforms(profile.distortion);
  const auto channels = lensChannelTCAs(profile.tca);
  const float outputScale = lensOutputScale(distortion, channels, frame->rCorner);
  if (!std::isfinite(outputScale)) return std::nullopt;

  const bool closeFocus = focusDistance && std::isfinite(*focusDistance) && *focusDistance > 0 && *focusDistance < 1;
  const std::array<float, 3> k =
      closeFocus ? std::array<float, 3>{0, 0, 0} : EmbeddedLensProfile::vignettingCoefficients(profile, aperture);

  img::Image corrected = image;
  if (k[0] != 0 || k[1] != 0 || k[2] != 0) {
    if (!lensVignetteKernel) return std::nullopt;
    auto out = lensVignetteKernel->apply(
        extent, {image, k[0], k[1], k[2], frame->cx, frame->cy, frame->halfDiagonal});
    if (!out) return std::nullopt;
    corrected = *out;
  }

  // Three channel warps, each pulling the vignette pass over its grown region: 24 MP takes ~3 s on
  // 15 threads, nearly all of it in that repeated pass. Channels with the same fringe polynomial
  // warp alike, so one warp then stands for all three (the merge would rebuild the same image).
  const bool sameChannels = channels[0].b == channels[1].b && channels[0].c == channels[1].c &&
                            channels[0].v == channels[1].v && channels[2].b == channels[1].b &&
                            channels[2].c == channels[1].c && channels[2].v == channels[1].v;
  img::KernelArgs merged;
  for (const auto& tca : channels) {
    const float margin = lensWarpMargin(*frame, outputScale, lensLargestDisplacement(distortion, tca, frame->rCorner));
    if (!std::isfinite(margin)) return std::nullopt;
    const double m = margin;
    const img::RegionOfInterest roi = [m, extent](int, const img::Rect& dest) {
      return img::Rect{dest.x - m, dest.y - m, dest.width + 2 * m, dest.height + 2 * m}.intersection(extent);
    };
    auto warped = lensWarpKernel->apply(extent, roi, corrected,
                                        {distortion.model, distortion.p0, distortion.p1, distortion.p2, tca.b, tca.c,
                                         tca.v, frame->cx, frame->cy, frame->halfShort, outputScale});
    if (!warped) return std::nullopt;
    if (sameChannels) return warped;
    merged.push_back(*warped);
  }
  return lensRGBMergeKernel->apply(extent, merged);
}

}  // namespace kv
