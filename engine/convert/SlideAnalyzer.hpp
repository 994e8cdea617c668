// Slides: measuring the light through the film, the film's darkest density and the brightest
// content, and the correction that normalises a slide by them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/Rect.hpp"
#include "engine/protocol/SlideAnalysis.hpp"

namespace kv {

// Extended linear Display P3 (else linear sRGB, else device RGB), and its 32-bit float context.
const color::ColorSpacePtr& slideSamplingSpace();
const img::Context& slideSamplingContext();

struct DownsampledPixels {
  std::vector<float> rgba;  // rows from the top
  int width = 0, height = 0;
};
DownsampledPixels renderDownsampledPixels(const img::Image& image, int width);

using Double3 = std::array<double, 3>;
Double3 channelMedians(const std::vector<std::array<float, 3>>& samples);
std::optional<Double3> sampleRegionMedian(const img::Image& image, const Rect& region);

SlideAnalysis analyzeSlide(const img::Image& image, const Rect& photoRegion, const std::optional<Rect>& filmBaseRegion,
                           const std::optional<Rect>& dmaxRegion, const std::optional<std::vector<double>>& light,
                           const std::optional<std::string>& lightSource);
img::Image applySlideAnalysis(const img::Image& image, const SlideAnalysis& analysis, double strength);

}  // namespace kv
