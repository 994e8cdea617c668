// The negative's white (its densest, highlight end) from a D-max box or the densest neutral patch,
// and the check whether an analysed film base is foreign to the frame. All in densities against
// the base: log10(base / value).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/convert/RegionRender.hpp"
#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/Rect.hpp"

namespace kv::WhitePoint {

enum class Source { dmaxRegion, neutral, blend, percentile };
const char* sourceName(Source s);

struct Samples {
  int width = 0, height = 0;
  std::vector<Float3> rgb;  // (0, 0, 0) where the render was not finite
};

struct DensityField {
  int width = 0, height = 0;
  long count = 0;
  std::vector<Float3> densities;
  std::vector<bool> valid;
  std::vector<float> luma;
  std::vector<float> chroma;
  std::vector<bool> candidate;
  long candidateCount = 0;
  float threshold = 0;
  long validCount = 0;
};

struct NeutralCluster {
  Float3 white;
  float lumaP98 = 0;
  long members = 0;
  std::array<float, 2> centroid{};
};

struct Estimate {
  FilmBase filmBase;
  Source source = Source::percentile;
  std::optional<float> neutralFraction;
};

const img::Context& whitePointContext();

// With `given`, its pixels when it holds this render.
std::optional<Samples> sampleRGB(const img::Image& image, int width, int minRows, const img::Rect& rect,
                                 const RegionRender* given = nullptr);
Float3 density(const Float3& value, const Float3& base);
// `logs`: log10(max(base / v, 0.000001)) of each sample, when already taken.
std::optional<DensityField> makeDensityField(const Samples& samples, const Float3& base, const Float3& black,
                                             const std::vector<Float3>* logs = nullptr);
std::vector<bool> neighbourFilter(const std::vector<bool>& mask, int width, int height, long& setCount);
std::optional<float> densestLuma(const DensityField& field);
std::optional<NeutralCluster> neutralCluster(const DensityField& field, const Float3& black);
Float3 componentMax(const Float3& a, const Float3& b);

// The region the frame statistics are taken from.
img::Rect samplingRegion(const img::Rect& extent, const std::optional<Rect>& photo, double borderBuffer);

// `given`: the analysis's render of the photo region, used when it is the one these read.
Estimate estimate(const FilmBase& filmBase, const img::Image& image, const std::optional<Rect>& photoRegion,
                  const std::optional<Rect>& dmaxRegion, double borderBuffer, const RegionRender* given = nullptr);
bool baseCheckForeign(const img::Image& image, const std::optional<Rect>& photoRegion, const Float3& base,
                      double borderBuffer, const RegionRender* given = nullptr);

}  // namespace kv::WhitePoint
