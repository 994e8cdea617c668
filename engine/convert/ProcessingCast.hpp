// The processing cast of a negative along its tone scale: per-channel midtones (a gamma per dye
// layer) and shadow/midtone/highlight colour offsets in stops, measured on neutral-looking content.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "engine/protocol/FilmBase.hpp"

namespace kv::ProcessingCast {

struct Result {
  ProcessingColorCorrection correction;
  std::array<std::optional<float>, 10> binScores;
  std::vector<int> accepted;
  float fullWeight = 0;
};

struct TonePoint {
  Float3 v;
  float luma;
};

Float3 toneWeights(float luma);
ProcessingColorCorrection fitCorrection(const std::vector<TonePoint>& points);
// `logs`: log10(max(base / v, 0.000001)) of each sample, when already taken.
Result estimate(const std::vector<Float3>& samples, Float3 base, Float3 black, Float3 white, float neutralFraction,
                const std::vector<Float3>* logs = nullptr);

}  // namespace kv::ProcessingCast
