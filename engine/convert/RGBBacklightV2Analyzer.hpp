#pragma once
// Narrow-band RGB backlight: detection, and per-channel signal endpoints from a two-pass smoothed
// histogram, all in linear ROMM channel values (32-bit floats).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/convert/RGBBacklightV2Analysis.hpp"
#include "engine/protocol/SettingEnums.hpp"

namespace kv::RGBBacklightV2Analyzer {

using RGB = std::array<float, 3>;

inline constexpr int kBinCount = 512;

struct HistogramComponent {
  int first = 0;  // the run's first and last occupied bin
  int last = 0;
  int expandedLowerBin = 0;
  int expandedUpperBin = 0;
  float mass = 0;
};

struct HistogramPass {
  float minimum = 0;
  float maximum = 0;
  float binWidth = 0;
  std::optional<std::array<float, kBinCount>> histogram;
  std::optional<std::array<float, kBinCount>> smoothed;
  float peakMass = 0;
  float occupancyThreshold = 0;
  float minimumComponentMass = 0;
  std::vector<HistogramComponent> qualified;
};

struct HistogramSupport {
  float lower = 0;  // both NaN when there is no support
  float upper = 0;
  RGBBacklightV2ChannelEndpointDiagnostics diagnostics;
};

const std::array<float, 5>& smoothingKernel();

ScanIllumination detectIllumination(const std::optional<RGB>& color);
bool isPlausibleBase(const RGB& color);
// Opaque pixels with finite colour, from a buffer of RGBA floats.
std::vector<RGB> collectSamples(std::span<const float> rgba);
HistogramPass histogramPass(std::span<const float> values, int64_t totalCount);
HistogramSupport channelSupport(std::span<const float> values);
// Throws RGBBacklightV2Error.
RGBBacklightV2Analysis analyze(std::span<const RGB> samples, const RGB& gains);
// Positive 0..1 from a value between the channel's endpoints (the upper one, the film base, is black).
float invert(float value, float lower, float upper);

}  // namespace kv::RGBBacklightV2Analyzer
