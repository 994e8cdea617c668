// The three kernels of noise reduction, each made once per process; absent when it cannot be made.
//
// noiseProbe (src, nb, lumaDist, chromaDist, step): per pixel (difference of two neighbouring
//   pre-blurred levels, their mean level, level against the pre-blurred level, length of the colour
//   part of the Laplacian of the logs), on a grid of one value every `step` source pixels: output
//   pixel X is the probe of source pixel floor((X + 0.5)·step), so only the values kept are made.
//   src and nb are read within 2·lumaDist + 2 of the source pixel.
// lumaDenoise (src, nb, luma, center, factor, amount, u, keep, tauK, edgeLo, edgeHi, edgeFloor,
//   rawTol, zone): moves each pixel's level only; reads src and nb within 4u.
// chromaDenoise (src, colour, chroma, factor, amount, smoothness, u): moves each pixel's colour
//   only, keeping its level. The neighbourhood's colours come from `colour`, an image with the same
//   colour part as src (src itself, or the image src was made from by a pass that moved levels
//   only), so src is read at the pixel alone and `colour` within 25u.
#pragma once

#include <optional>

#include "engine/platform/image/Image.hpp"
#include "engine/platform/image/TileKernel.hpp"

namespace kv {

const std::optional<img::TileKernel>& noiseProbeKernel();
const std::optional<img::TileKernel>& lumaDenoiseKernel();
const std::optional<img::TileKernel>& chromaDenoiseKernel();

}  // namespace kv
