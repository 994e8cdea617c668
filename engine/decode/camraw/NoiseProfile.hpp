// An estimate of the DNG noise model (variance of a normalised signal x is S·x + O, one pair per
// colour plane) measured on the mosaic itself: local variance against local mean on fixed,
// pseudo-random 64 × 64 patches, then a robust line per colour. Same file, same profile.
#pragma once

#include <array>
#include <optional>

#include "engine/decode/camraw/LibRawBridge.hpp"

namespace kv::CameraRaw {

// S red, O red, S green, O green, S blue, O blue; nothing when the mosaic is too small, too dark or
// too bright to measure, or any colour's fit fails.
std::optional<std::array<double, 6>> estimateNoiseProfile(const RawBridgeInfo& info);

}  // namespace kv::CameraRaw
