/*
 * Finds the usable signal range of each colour channel and maps values within such a range to a
 * positive. The samples are multiplied by the gains and split into channels, then each channel
 * goes through two histogram passes: the first drops sparse outliers, the second measures the
 * remaining values with bins fitted to their narrower range. The endpoints are where the smoothed
 * counts cross an occupancy threshold. A channel without support yields NaN endpoints, which the
 * analysis turns into an exception. The inversion works on sRGB-encoded values and takes the
 * endpoints as arguments, so it shares no state with the measurement.
 */
#include "engine/convert/RGBBacklightV2Analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/convert/AnalysisTiles.hpp"

namespace kv::RGBBacklightV2Analyzer {
namespace {

constexpr float kSmallestPositive = 1.4e-45f;  // smallest positive (denormal) float
constexpr int kMinimumSamples = 64;
constexpr float kMinimumSpan = 0.001f;

// The NaN endpoints make the span in analyze() NaN, so its finite check rejects the channel.
const HistogramSupport& unsupportedSupport() {
  static const HistogramSupport s{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(), {}};
  return s;
}

// The bin of one value in a pass; the same formula builds the histogram and the refinement.
int binOf(float value, float minimum, float maximum) {
  // Needs maximum > minimum. The maximum itself gives t = 1 and would land in bin 512, so the
  // clamp puts it in bin 511; a value halfway up goes to bin 256.
  const float t = (value - minimum) / (maximum - minimum);
  const float scaled = std::trunc(t * kBinCount);
  return static_cast<int>(std::clamp(scaled, 0.0f, float(kBinCount - 1)));
}

// Bins beyond either end count as empty, so a spike of 16 in bin 0 becomes 6, 4 and 1 in bins 0 to
// 2 and the rest is lost.
std::array<float, kBinCount> smooth(const std::array<float, kBinCount>& h) {
  const auto& k = smoothingKernel();
  std::array<float, kBinCount> s{};
  for (int i = 0; i < kBinCount; ++i) {
    float sum = 0;
    for (int j = 0; j < 5; ++j) {
      const int b = i + j - 2;
      if (b >= 0 && b < kBinCount) sum += h[b] * k[j];
    }
    s[i] = sum;
  }
  return s;
}

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

}  // namespace

// The weights sum to 1, so smoothed counts stay in units of samples and can be compared with a
// threshold in samples.
const std::array<float, 5>& smoothingKernel() {
  static const std::array<float, 5> k{0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f};
  return k;
}

ScanIllumination detectIllumination(const std::optional<RGB>& color) {
  if (!color) return ScanIllumination::standard;
  const RGB& c = *color;
  if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return ScanIllumination::standard;
  const float lo = std::min({c[0], c[1], c[2]});
  const float hi = std::max({c[0], c[1], c[2]});
  // The lower limit is tested first, which keeps the ratio finite. A spread of 0.55 stops is a
  // ratio of about 1.46: 0.3 to 0.4 passes, 0.3 to 0.5 does not.
  if (lo >= 0.025f && hi <= 0.9f && std::log2(hi / lo) <= 0.55f) return ScanIllumination::rgbBacklight;
  return ScanIllumination::standard;
}

// Uses the range limits of detectIllumination() without its limit on the channel ratio, so a
// strongly tinted base such as 0.6, 0.3, 0.15 passes.
bool isPlausibleBase(const RGB& c) {
  if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return false;
  return std::min({c[0], c[1], c[2]}) >= 0.025f && std::max({c[0], c[1], c[2]}) <= 0.9f;
}

std::vector<RGB> collectSamples(std::span<const float> rgba) {
  std::vector<RGB> out;
  if (rgba.size() < 4) return out;
  const size_t pixels = rgba.size() / 4;
  out.reserve(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    const float* p = rgba.data() + 4 * i;
    if (p[3] >= 0.999f && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
      out.push_back({p[0], p[1], p[2]});
  }
  return out;
}

// Bins the values, smooths the counts and collects the runs of occupied bins that hold enough
// samples. An early return leaves `histogram` empty, so callers must test it before using the
// rest. `totalCount` only sets the mass limit and may exceed the number of values, as it does in a
// second pass over a subset.
HistogramPass histogramPass(std::span<const float> values, int64_t totalCount) {
  HistogramPass pass;
  if (values.empty()) return pass;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  pass.minimum = *lo;
  pass.maximum = *hi;
  const float range = pass.maximum - pass.minimum;
  if (!std::isfinite(pass.minimum) || !std::isfinite(pass.maximum) || !std::isfinite(range) || !(range > 0))
    return pass;

  std::array<float, kBinCount> h{};
  if (values.size() < (size_t(1) << 24)) {
    // Whole counts are the float sums of ones exactly below 2²⁴, so the samples count across the cores.
    int counts[kBinCount] = {};
    // An OpenMP loop cannot return early, so bad values are counted here and the pass is abandoned
    // afterwards.
    int unusable = 0;
    const long n = long(values.size());
    const float lo = pass.minimum, hi = pass.maximum;
#pragma omp parallel for schedule(static) reduction(+ : counts[:kBinCount], unusable) \
    num_threads(threadsFor(n, 65536)) if (n >= 131072)
    for (long i = 0; i < n; ++i) {
      const float v = values[size_t(i)];
      if (!std::isfinite((v - lo) / range)) {
        ++unusable;
        continue;
      }
      ++counts[binOf(v, lo, hi)];
    }
    if (unusable) return pass;  // binWidth stays 0: no histogram
    for (int b = 0; b < kBinCount; ++b) h[b] = float(counts[b]);
  } else {
    for (const float v : values) {
      const float t = (v - pass.minimum) / range;
      if (!std::isfinite(t)) return pass;
      h[binOf(v, pass.minimum, pass.maximum)] += 1;
    }
  }
  pass.binWidth = range / kBinCount;
  const auto s = smooth(h);
  pass.peakMass = *std::max_element(s.begin(), s.end());
  // A smoothed peak of 100000 gives a threshold of 50; below a peak of 6000 the floor of 3 samples
  // applies.
  pass.occupancyThreshold = std::max(pass.peakMass * 0.0005f, 3.0f);
  pass.minimumComponentMass = std::max(static_cast<float>(totalCount) * 0.00001f, 64.0f);

  for (int i = 0; i < kBinCount;) {
    if (!(s[i] >= pass.occupancyThreshold)) {
      ++i;
      continue;
    }
    const int first = i;
    while (i + 1 < kBinCount && s[i + 1] >= pass.occupancyThreshold) ++i;
    const int last = i++;
    // Smoothing spreads a count two bins each way, so the run is widened by two to take in the raw
    // counts behind it. Widened ranges may overlap: runs ending at 10 and starting at 13 both
    // count bins 11 and 12.
    HistogramComponent c{first, last, std::max(first - 2, 0), std::min(last + 2, kBinCount - 1), 0};
    for (int b = c.expandedLowerBin; b <= c.expandedUpperBin; ++b) c.mass += h[b];
    if (c.mass >= pass.minimumComponentMass) pass.qualified.push_back(c);
  }
  // Set even when no run qualified, which is why channelSupport() also checks `qualified`.
  pass.histogram = h;
  pass.smoothed = s;
  return pass;
}

HistogramSupport channelSupport(std::span<const float> values) {
  const auto n = static_cast<int64_t>(values.size());
  const HistogramPass p1 = histogramPass(values, n);
  if (!p1.histogram || p1.qualified.empty()) return unsupportedSupport();

  // Marking bins first keeps a sample once even where two widened ranges overlap.
  std::array<bool, kBinCount> keepBin{};
  for (const auto& c : p1.qualified)
    for (int b = c.expandedLowerBin; b <= c.expandedUpperBin; ++b) keepBin[b] = true;
  std::vector<float> kept;
  kept.reserve(values.size());
  for (const float v : values)
    if (keepBin[binOf(v, p1.minimum, p1.maximum)]) kept.push_back(v);
  if (kept.size() < static_cast<size_t>(kMinimumSamples)) return unsupportedSupport();

  // The full count n is passed, not the kept count, so the mass limit is the same in both passes.
  const HistogramPass p2 = histogramPass(kept, n);
  if (!p2.histogram || p2.qualified.empty()) return unsupportedSupport();
  const float m = p2.minimum, M = p2.maximum, w = p2.binWidth, theta = p2.occupancyThreshold;
  const auto& s = *p2.smoothed;
  const int lowerBin = p2.qualified.front().first;
  const int upperBin = p2.qualified.back().last;

  // The endpoint is where the line between two bin centres crosses the threshold. With theta = 3,
  // lowerBin = 10 and smoothed counts 1 and 5 in bins 9 and 10, f is 0.5 and the endpoint is m +
  // 10w. When the run starts at bin 0 there is no earlier bin, so the minimum stands.
  float lower = m;
  if (lowerBin >= 1) {
    const float f = clamp01((theta - s[lowerBin - 1]) / std::max(s[lowerBin] - s[lowerBin - 1], kSmallestPositive));
    lower = std::clamp(m + w * (static_cast<float>(lowerBin - 1) + 0.5f + f), m, M);
  }
  float upper = M;
  if (upperBin + 1 < kBinCount) {
    const float f = clamp01((theta - s[upperBin]) / std::min(s[upperBin + 1] - s[upperBin], -kSmallestPositive));
    upper = std::clamp(m + w * (static_cast<float>(upperBin) + 0.5f + f), m, M);
  }

  // Counted over all values, so outliers dropped by the first pass are included, while samples in
  // a gap between two islands are not.
  int64_t below = 0, above = 0;
  for (const float v : values) {
    below += v < lower;
    above += v > upper;
  }
  const float rejectedLow = static_cast<float>(below), rejectedHigh = static_cast<float>(above);
  const float discarded = rejectedLow + rejectedHigh;
  const float total = static_cast<float>(n);

  HistogramSupport out;
  out.lower = lower;
  out.upper = upper;
  auto& d = out.diagnostics;
  d.methodology = "two-pass-smoothed-component-effective-support-v7";
  d.endpointDomain = "linear-ROMM";
  d.curveCoordinate = "exact-sRGB-TRC-on-ROMM-channels";
  d.outputDomain = "linear-ROMM";
  d.binCount = kBinCount;
  d.lowerBin = lowerBin;
  d.upperBin = upperBin;
  d.occupancyThreshold = theta;
  d.estimatedNoiseFloor = 0;
  d.sustainedWindow = 0;
  d.firstOccupiedBinLowerEdge = lower;
  d.lastOccupiedBinUpperEdge = upper;
  // The observed range comes from the first pass and still includes the outliers; the refinement
  // domain below is the range after they were dropped.
  d.observedMinimum = p1.minimum;
  d.observedMaximum = p1.maximum;
  d.finiteSampleCount = n;
  d.retainedRunCount = static_cast<int>(p2.qualified.size());
  d.discardedMass = discarded;
  d.supportConfidence = clamp01((total - discarded) / total);
  d.lowerEndpointConfidence = clamp01(s[lowerBin] / theta);
  d.upperEndpointConfidence = clamp01(s[upperBin] / theta);
  d.peakMass = p2.peakMass;
  d.supportMass = total - discarded;
  d.rejectedLowMass = rejectedLow;
  d.rejectedHighMass = rejectedHigh;
  d.smoothingKernel.assign(smoothingKernel().begin(), smoothingKernel().end());
  d.minimumComponentMass = p2.minimumComponentMass;
  for (const auto& c : p2.qualified) {
    d.effectiveIslands.push_back({c.first, c.last, c.expandedLowerBin, c.expandedUpperBin,
                                  std::clamp(m + w * static_cast<float>(c.first), m, M),
                                  std::clamp(m + w * static_cast<float>(c.last + 1), m, M), c.mass});
  }
  d.rejectedTailMass = discarded;
  d.refinementDomainLow = m;
  d.refinementDomainHigh = M;
  d.refinementSampleCount = static_cast<int64_t>(kept.size());
  d.pass1IslandCount = static_cast<int>(p1.qualified.size());
  for (const auto& c : p1.qualified) d.pass1IslandMass += c.mass;
  return out;
}

// A sample is dropped whole if one channel is not finite before or after the gain, which keeps the
// three lists equal in length. The size check can therefore look at the first list alone.
RGBBacklightV2Analysis analyze(std::span<const RGB> samples, const RGB& gains) {
  std::array<std::vector<float>, 3> channels;
  for (auto& c : channels) c.reserve(samples.size());
  for (const RGB& s : samples) {
    if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2])) continue;
    const RGB g{s[0] * gains[0], s[1] * gains[1], s[2] * gains[2]};
    if (!std::isfinite(g[0]) || !std::isfinite(g[1]) || !std::isfinite(g[2])) continue;
    for (int c = 0; c < 3; ++c) channels[c].push_back(g[c]);
  }
  if (channels[0].size() < static_cast<size_t>(kMinimumSamples))
    throw RGBBacklightV2Error(RGBBacklightV2Error::Case::insufficientPhotoSamples);

  RGBBacklightV2Analysis a;
  a.version = 8;
  float smallestSupport = 1, smallestSpan = std::numeric_limits<float>::infinity();
  for (int c = 0; c < 3; ++c) {
    HistogramSupport s = channelSupport(channels[c]);
    const float span = s.upper - s.lower;
    if (!std::isfinite(span) || span < kMinimumSpan)
      throw RGBBacklightV2Error(RGBBacklightV2Error::Case::insufficientChannelRange);
    a.lowerSignal[c] = s.lower;
    a.upperSignal[c] = s.upper;
    a.endpointCoverage[c] = span;
    smallestSupport = std::min(smallestSupport, s.diagnostics.supportConfidence);
    smallestSpan = std::min(smallestSpan, span);
    a.channelEndpointDiagnostics.push_back(std::move(s.diagnostics));
  }
  // The weaker of two limits decides. The narrowest span contributes 0.4 at 0.101 and reaches 1 at
  // 0.251.
  a.confidence = std::min(smallestSupport, clamp01((smallestSpan - kMinimumSpan) * 4));
  return a;
}

namespace {

float encodeSRGB(float x) {
  if (x <= 0) return 0;
  if (x <= 0.0031308f) return 12.92f * x;
  return 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
}

float decodeSRGB(float c) {
  if (c <= 0.04045f) return c / 12.92f;
  return std::pow((c + 0.055f) / 1.055f, 2.4f);
}

}  // namespace

// Runs backwards because the signal is a negative: `upper` gives 0 and `lower` gives 1, with
// values outside clamped. The position is taken between encoded values and then decoded, so with
// endpoints 0 and 1 a value of 0.214 encodes to about 0.5 and returns about 0.214. The floor of
// 0.001 keeps equal endpoints from dividing by zero.
float invert(float value, float lower, float upper) {
  const float eu = encodeSRGB(upper);
  float c = (eu - encodeSRGB(value)) / std::max(eu - encodeSRGB(lower), 0.001f);
  if (c <= 0) return 0;
  if (c > 1) c = 1;
  return decodeSRGB(c);
}

}  // namespace kv::RGBBacklightV2Analyzer
