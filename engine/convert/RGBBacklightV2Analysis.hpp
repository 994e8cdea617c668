/*
 * Carries the outcome of measuring the signal range of three colour channels: the endpoints, an
 * overall confidence, and a detailed account of how each channel's endpoints were found. The
 * channel records nest a list of histogram islands, the occupied runs that had enough mass to
 * count. When the measurement cannot be made, an exception carries the reason as a case, and its
 * text is looked up from that case on demand.
 */
#pragma once
// Records of the narrow-band RGB backlight measurement; plain values, never sent in a message.
#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace kv {

// The bounds are the edges of the unexpanded run in signal units, while mass sums the raw counts
// over the expanded bins.
struct RGBBacklightV2HistogramIslandDiagnostics {
  int lowerBin = 0;
  int upperBin = 0;
  int expandedLowerBin = 0;
  int expandedUpperBin = 0;
  float lowerBound = 0;
  float upperBound = 0;
  float mass = 0;
};

struct RGBBacklightV2ChannelEndpointDiagnostics {
  std::string methodology;
  std::string endpointDomain;
  std::string curveCoordinate;
  std::string outputDomain;
  int binCount = 0;
  int lowerBin = 0;
  int upperBin = 0;
  float occupancyThreshold = 0;
  float estimatedNoiseFloor = 0;
  int sustainedWindow = 0;
  // Filled with the interpolated lower endpoint, which can lie inside a bin.
  float firstOccupiedBinLowerEdge = 0;
  float lastOccupiedBinUpperEdge = 0;
  float observedMinimum = 0;
  float observedMaximum = 0;
  int64_t finiteSampleCount = 0;
  int retainedRunCount = 0;
  float discardedMass = 0;
  float supportConfidence = 0;
  float lowerEndpointConfidence = 0;
  float upperEndpointConfidence = 0;
  float peakMass = 0;
  float supportMass = 0;
  float rejectedLowMass = 0;
  float rejectedHighMass = 0;
  std::vector<float> smoothingKernel;
  float minimumComponentMass = 0;
  std::vector<RGBBacklightV2HistogramIslandDiagnostics> effectiveIslands;
  float rejectedTailMass = 0;
  float refinementDomainLow = 0;
  float refinementDomainHigh = 0;
  int64_t refinementSampleCount = 0;
  int pass1IslandCount = 0;
  float pass1IslandMass = 0;
};

struct RGBBacklightV2Analysis {
  int version = 8;
  std::array<float, 3> lowerSignal{};
  std::array<float, 3> upperSignal{};
  std::array<float, 3> endpointCoverage{};
  std::vector<RGBBacklightV2ChannelEndpointDiagnostics> channelEndpointDiagnostics;  // R, G, B
  float confidence = 0;
};

// The analysis' failures; what() is the user text that reaches the reply.
class RGBBacklightV2Error : public std::exception {
 public:
  enum class Case { insufficientPhotoSamples, insufficientChannelRange };

  explicit RGBBacklightV2Error(Case c) : case_(c) {}
  Case errorCase() const { return case_; }
  const char* what() const noexcept override { return userText(case_); }

  // Returns string literals, so the pointer from what() needs no allocation and outlives the
  // exception.
  static const char* userText(Case c) {
    switch (c) {
      case Case::insufficientPhotoSamples: return "RGB V2 的画面取样不足";
      case Case::insufficientChannelRange: return "RGB V2 检测到的通道范围不足";
    }
    return "";
  }

 private:
  Case case_;
};

}  // namespace kv
