// The dominant near-neutral colour cluster of positive samples (linear ROMM, 0..1) in log-chroma
// space: an automatic white balance, its confidence, and per-tone colour residuals.
#pragma once

#include <vector>

#include "engine/protocol/FilmBase.hpp"

namespace kv::SceneColorAnalysis {

const RGBSceneColorAnalysis& neutral();
RGBSceneColorAnalysis analyze(const std::vector<Float3>& samples);

// Exposed for tests: the median through an 801-bin histogram over −2..2.
float histogramMedian(const std::vector<float>& values);

}  // namespace kv::SceneColorAnalysis
