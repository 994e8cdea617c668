// Measuring a scanned colour negative: film base, black and white densities per channel, the
// frontier model's densities, processing-cast zones, film profile, and the narrow-band RGB path.
// All measurements are made on reduced renders in the pipeline's working space.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/convert/RegionRender.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv {

// Throws PipelineError::cannotRender or RGBBacklightV2Error. With `keep`, the photo region's render
// (and its densities) is taken from there when it holds the same one, and left there otherwise.
FilmBase analyzeNegative(const img::Context& context, const img::Image& image, const std::optional<Rect>& photoRegion,
                         const std::optional<Rect>& filmBaseRegion, const std::optional<Rect>& dmaxRegion,
                         ScanIllumination illumination, const std::optional<FilmBase>& filmBaseOverride,
                         double borderBuffer, RegionRender* keep = nullptr);

// True when the samples' densities above `base` are the same in every channel (silver film): such a
// picture is black-and-white even when its neutral base looks like a narrow-band light's.
bool isNeutralPicture(const std::vector<Float3>& samples, const Float3& base);

std::vector<Float3> sampleRegionPixels(const img::Context& context, const img::Image& image, int width,
                                       const img::Rect& rect);
// The finite samples of a reduced render per channel, in sample order.
struct RegionChannels {
  std::unique_ptr<float[]> values;  // three planes, `stride` floats apart
  size_t count = 0, stride = 0;
  std::span<float> channel(int c) const { return {values.get() + size_t(c) * stride, count}; }
};
RegionChannels sampleRegionChannels(const img::Context& context, const img::Image& image, int width,
                                    const img::Rect& rect);
// The percentile q of each channel.
Float3 channelPercentiles(const RegionChannels& channels, double q);

struct DmaxEstimate {
  Float3 density{};
  std::array<bool, 3> valid{};
};
DmaxEstimate estimateDmax(const img::Context& context, const img::Image& image, const img::Rect& rect,
                          const Float3& base);

struct DensityRanges {
  Float3 black, white;
};
DensityRanges frontierDensityRanges(const std::vector<Float3>& samples, const Float3& base, const Float3& black,
                                    const Float3& white);
FilmProfile detectFilmProfile(const Float3& base);

struct CastZones {
  Float3 midtone{0.5f, 0.5f, 0.5f};
  Float3 shadow{}, mid{}, highlight{};
};
CastZones processingCastZones(const std::vector<Float3>& samples, const Float3& base, const Float3& black,
                              const Float3& white);
Float3 tonalZoneWeights(float luma);

}  // namespace kv
