/*
 * Checks the analysis that finds, for each channel of a scan, where the real signal begins and
 * ends, and the inversion that uses such endpoints. The tests follow the data: illumination
 * detection, sample collection, one histogram pass, the support of a single channel, then
 * analyze() over whole frames and its errors. spread() and frame() supply even distributions with
 * known limits, so an endpoint can be compared with the range put in.
 */
#include "engine/convert/RGBBacklightV2Analyzer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace kv {
namespace {

namespace rb = RGBBacklightV2Analyzer;
using rb::RGB;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct IlluminationCase {
  const char* name;
  std::optional<RGB> color;
  ScanIllumination want;
};

TEST(RGBBacklightDetect, Cases) {
  // Two conditions decide: each channel within the plausible range, and a limited spread between
  // channels. For 0.1 against 0.14 the spread is log2(1.4) ≈ 0.49, while 0.1 against 0.2 gives 1
  // and fails.
  const IlluminationCase cases[] = {
      {"even grey", RGB{0.1f, 0.1f, 0.1f}, ScanIllumination::rgbBacklight},
      {"too dark", RGB{0.02f, 0.1f, 0.1f}, ScanIllumination::standard},
      {"too bright", RGB{0.1f, 0.1f, 0.95f}, ScanIllumination::standard},
      {"log2 ratio 1", RGB{0.1f, 0.2f, 0.2f}, ScanIllumination::standard},
      {"log2 ratio under 0.55", RGB{0.1f, 0.14f, 0.12f}, ScanIllumination::rgbBacklight},
      {"not a number", RGB{0.1f, kNaN, 0.1f}, ScanIllumination::standard},
      {"infinite", RGB{0.1f, 0.1f, std::numeric_limits<float>::infinity()}, ScanIllumination::standard},
      {"absent", std::nullopt, ScanIllumination::standard},
  };
  for (const auto& c : cases) EXPECT_EQ(rb::detectIllumination(c.color), c.want) << c.name;
}

TEST(RGBBacklightDetect, PlausibleBaseBoundsAreInclusive) {
  EXPECT_TRUE(rb::isPlausibleBase({0.025f, 0.5f, 0.9f}));
  EXPECT_FALSE(rb::isPlausibleBase({0.0249f, 0.5f, 0.5f}));
  EXPECT_FALSE(rb::isPlausibleBase({0.5f, 0.5f, 0.9001f}));
  EXPECT_FALSE(rb::isPlausibleBase({0.5f, kNaN, 0.5f}));
}

TEST(RGBBacklightSamples, KeepsOpaqueFinitePixelsOnly) {
  const std::vector<float> rgba = {
      0.1f, 0.2f, 0.3f, 1.0f,     // kept
      0.4f, 0.5f, 0.6f, 0.999f,   // kept: alpha at the threshold
      0.7f, 0.8f, 0.9f, 0.998f,   // dropped: not opaque
      kNaN, 0.1f, 0.1f, 1.0f,     // dropped: not finite
      0.2f, 0.2f, 0.2f,           // partial pixel
  };
  // The 19 floats hold four whole pixels and three values left over; the tail must be ignored and
  // not read as a pixel with missing alpha.
  const auto s = rb::collectSamples(rgba);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0], (RGB{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(s[1], (RGB{0.4f, 0.5f, 0.6f}));
  EXPECT_TRUE(rb::collectSamples(std::vector<float>{1, 1, 1}).empty());
}

// `count` values spread evenly over [lo, hi], in an order that differs per `stride`.
std::vector<float> spread(float lo, float hi, int count, int stride = 1) {
  std::vector<float> v(count);
  for (int i = 0; i < count; ++i) {
    // The index visits 0 to count − 1 once each as long as stride and count share no factor. The
    // product needs 64 bits: 119999 · 104729 is about 1.26e10.
    const int k = static_cast<int>((static_cast<int64_t>(i) * stride) % count);
    // Values sit at cell centres, so lo and hi themselves are not reached: 6000 values over [0, 1]
    // start at 0.5 / 6000 ≈ 0.00008.
    v[i] = lo + (hi - lo) * (k + 0.5f) / count;
  }
  return v;
}

// A frame under a narrow-band light: each channel's signal fills its own range.
std::vector<RGB> frame(int count, const RGB& lo, const RGB& hi) {
  // The different strides put the channels in unrelated orders, while each still covers its range
  // evenly; the primes 7919 and 104729 divide none of the counts used.
  const auto r = spread(lo[0], hi[0], count, 1), g = spread(lo[1], hi[1], count, 7919), b = spread(lo[2], hi[2], count, 104729);
  std::vector<RGB> s(count);
  for (int i = 0; i < count; ++i) s[i] = {r[i], g[i], b[i]};
  return s;
}

TEST(RGBBacklightHistogram, ComponentNeedsEnoughMassForTheSampleCount) {
  // A block of 100 equal values beside an even spread: a run of about 100.
  std::vector<float> v = spread(0.0f, 1.0f, 6000);
  v.insert(v.end(), 100, 2.0f);
  // The second argument is the sample count the mass limit is measured against, and may differ
  // from the list size. 6100 / 100000 is far below 64, so the floor of 64 applies and the block of
  // 100 passes.
  const auto few = rb::histogramPass(v, 6100);
  EXPECT_FLOAT_EQ(few.minimumComponentMass, 64.0f);
  ASSERT_EQ(few.qualified.size(), 2u);
  // The block lies alone at the maximum, with empty bins between 1 and 2, so it forms a run of its
  // own ending in the last of 512 bins.
  EXPECT_EQ(few.qualified.back().last, 511);
  EXPECT_FLOAT_EQ(few.qualified.back().mass, 100.0f);

  // Counted against twenty million samples the block weighs less than N / 100000.
  const auto many = rb::histogramPass(v, 20'000'000);
  EXPECT_FLOAT_EQ(many.minimumComponentMass, 200.0f);
  ASSERT_EQ(many.qualified.size(), 1u);
  EXPECT_EQ(many.qualified.front().first, 0);
}

TEST(RGBBacklightHistogram, ABigListCountsAsOneByOne) {
  // Lists of a full narrow-band render are counted across the cores: each bin as the sum of ones.
  std::vector<float> v;
  for (long i = 0; i < 400'000; ++i) v.push_back(0.02f + 0.6f * std::pow(float((i * 7919) % 400'000) / 400'000.0f, 3.0f));
  const auto p = rb::histogramPass(v, long(v.size()));
  ASSERT_TRUE(p.histogram);
  std::array<float, rb::kBinCount> want{};
  const float lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
  for (const float x : v)
    want[size_t(std::clamp(std::trunc((x - lo) / (hi - lo) * rb::kBinCount), 0.0f, float(rb::kBinCount - 1)))] += 1;
  EXPECT_EQ(*p.histogram, want);
}

TEST(RGBBacklightHistogram, EqualValuesGiveNoHistogram) {
  const std::vector<float> v(1000, 0.3f);
  const auto p = rb::histogramPass(v, 1000);
  EXPECT_FALSE(p.histogram);
  EXPECT_EQ(p.binWidth, 0.0f);
  EXPECT_TRUE(p.qualified.empty());
  EXPECT_TRUE(std::isnan(rb::channelSupport(v).lower));
}

TEST(RGBBacklightSupport, RunsAtTheEdgesGiveTheExtremes) {
  const auto v = spread(0.2f, 0.7f, 50000);
  // About 50000 / 512 ≈ 98 values fall in each bin, so the run spans all bins and the endpoints
  // are the observed extremes, not bin edges.
  const auto s = rb::channelSupport(v);
  EXPECT_EQ(s.diagnostics.lowerBin, 0);
  EXPECT_EQ(s.diagnostics.upperBin, 511);
  EXPECT_EQ(s.lower, *std::min_element(v.begin(), v.end()));
  EXPECT_EQ(s.upper, *std::max_element(v.begin(), v.end()));
  EXPECT_EQ(s.diagnostics.discardedMass, 0.0f);
  EXPECT_EQ(s.diagnostics.supportConfidence, 1.0f);
}

TEST(RGBBacklightSupport, SparseTailsAndLoneSpikesDoNotMoveTheEndpoints) {
  // Signal over [0.2, 0.6]; a thin noise floor down to 0 and a hot spike at 0.95.
  std::vector<float> v = spread(0.2f, 0.6f, 200000);
  const auto tail = spread(0.0f, 0.2f, 40);
  // With bins of 0.95 / 512 ≈ 0.0019 the signal puts over 900 values in a bin, while the tail has
  // fewer than one per bin and the spike 12 in total, under the limit of 64.
  v.insert(v.end(), tail.begin(), tail.end());
  v.insert(v.end(), 12, 0.95f);
  const auto s = rb::channelSupport(v);
  const float pass1Bin = 0.95f / 512;
  EXPECT_NEAR(s.lower, 0.2f, 3 * pass1Bin);
  EXPECT_NEAR(s.upper, 0.6f, 3 * pass1Bin);
  EXPECT_EQ(s.diagnostics.pass1IslandCount, 1);
  EXPECT_EQ(s.diagnostics.observedMinimum, *std::min_element(v.begin(), v.end()));
  EXPECT_FLOAT_EQ(s.diagnostics.observedMaximum, 0.95f);
  EXPECT_FLOAT_EQ(s.diagnostics.rejectedHighMass, 12.0f);
  EXPECT_FLOAT_EQ(s.diagnostics.discardedMass, s.diagnostics.rejectedLowMass + s.diagnostics.rejectedHighMass);
  EXPECT_FLOAT_EQ(s.diagnostics.supportMass, static_cast<float>(v.size()) - s.diagnostics.discardedMass);
  EXPECT_LT(s.diagnostics.refinementSampleCount, static_cast<int64_t>(v.size()));
  ASSERT_EQ(s.diagnostics.effectiveIslands.size(), static_cast<size_t>(s.diagnostics.retainedRunCount));
  EXPECT_GE(s.diagnostics.effectiveIslands.front().lowerBound, s.diagnostics.refinementDomainLow);
  EXPECT_LE(s.diagnostics.effectiveIslands.back().upperBound, s.diagnostics.refinementDomainHigh);
}

TEST(RGBBacklightAnalyze, FindsEachChannelsEndpoints) {
  const RGB lo{0.05f, 0.04f, 0.03f}, hi{0.6f, 0.5f, 0.4f};
  const auto samples = frame(120000, lo, hi);
  const auto a = rb::analyze(samples, {1, 1, 1});
  EXPECT_EQ(a.version, 8);
  ASSERT_EQ(a.channelEndpointDiagnostics.size(), 3u);
  for (int c = 0; c < 3; ++c) {
    // The tolerance is about a tenth of a first-pass bin, 0.55 / 512 ≈ 0.001 for red, so endpoints
    // must be finer than that grid.
    EXPECT_NEAR(a.lowerSignal[c], lo[c], 1e-4f) << c;
    EXPECT_NEAR(a.upperSignal[c], hi[c], 1e-4f) << c;
    EXPECT_FLOAT_EQ(a.endpointCoverage[c], a.upperSignal[c] - a.lowerSignal[c]);
    const auto& d = a.channelEndpointDiagnostics[c];
    EXPECT_EQ(d.methodology, "two-pass-smoothed-component-effective-support-v7");
    EXPECT_EQ(d.endpointDomain, "linear-ROMM");
    EXPECT_EQ(d.curveCoordinate, "exact-sRGB-TRC-on-ROMM-channels");
    EXPECT_EQ(d.outputDomain, "linear-ROMM");
    EXPECT_EQ(d.binCount, 512);
    EXPECT_EQ(d.finiteSampleCount, 120000);
    EXPECT_EQ(d.smoothingKernel, (std::vector<float>{0.0625f, 0.25f, 0.375f, 0.25f, 0.0625f}));
  }
  // Every sample within the support, spans far above 0.25: full confidence.
  EXPECT_FLOAT_EQ(a.confidence, 1.0f);
}

TEST(RGBBacklightAnalyze, GainsScaleTheChannelsAndNonFiniteSamplesAreDropped) {
  auto samples = frame(60000, {0.1f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.5f});
  samples.push_back({kNaN, 0.2f, 0.2f});
  samples.push_back({1e38f, 0.2f, 0.2f});  // overflows under a gain of 4
  const auto a = rb::analyze(samples, {4, 1, 0.5f});
  EXPECT_NEAR(a.lowerSignal[0], 0.4f, 1e-4f);
  EXPECT_NEAR(a.upperSignal[0], 2.0f, 1e-4f);
  EXPECT_NEAR(a.lowerSignal[2], 0.05f, 1e-4f);
  EXPECT_NEAR(a.upperSignal[2], 0.25f, 1e-4f);
  // Both added samples must be gone: the infinity only appears after the gain, so the finite check
  // has to follow the multiplication.
  EXPECT_EQ(a.channelEndpointDiagnostics[0].finiteSampleCount, 60000);
}

TEST(RGBBacklightAnalyze, ConfidenceFollowsTheNarrowestSpan) {
  const auto a = rb::analyze(frame(60000, {0.1f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.2f}), {1, 1, 1});
  // Blue spans about 0.1, which gives (0.1 − 0.001) · 4 ≈ 0.396; the wider channels do not make up
  // for it.
  EXPECT_NEAR(a.confidence, (a.endpointCoverage[2] - 0.001f) * 4, 1e-5f);
}

void expectError(const std::vector<RGB>& samples, RGBBacklightV2Error::Case want, const char* text) {
  try {
    rb::analyze(samples, {1, 1, 1});
    // Reaching this line means analyze() returned, which would otherwise pass unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const RGBBacklightV2Error& e) {
    EXPECT_EQ(e.errorCase(), want);
    EXPECT_STREQ(e.what(), text);
  }
}

TEST(RGBBacklightAnalyze, Errors) {
  const char* fewText = "RGB V2 的画面取样不足";
  const char* rangeText = "RGB V2 检测到的通道范围不足";
  // 63 good samples and one with a NaN: counted together they would reach the minimum of 64, so
  // the error shows that the bad one is dropped first.
  auto few = frame(63, {0.1f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.5f});
  few.push_back({0.2f, kNaN, 0.2f});
  expectError(few, RGBBacklightV2Error::Case::insufficientPhotoSamples, fewText);
  // 64 usable samples go on to the channels, which are too sparse to show any support.
  expectError(frame(64, {0.1f, 0.1f, 0.1f}, {0.5f, 0.5f, 0.5f}), RGBBacklightV2Error::Case::insufficientChannelRange,
              rangeText);
  // A flat green channel.
  expectError(frame(10000, {0.1f, 0.3f, 0.1f}, {0.5f, 0.3f, 0.5f}), RGBBacklightV2Error::Case::insufficientChannelRange,
              rangeText);
  // A span below 0.001.
  expectError(frame(10000, {0.1f, 0.3f, 0.1f}, {0.5f, 0.3008f, 0.5f}), RGBBacklightV2Error::Case::insufficientChannelRange,
              rangeText);
}

TEST(RGBBacklightInvert, EndpointsMapToWhiteAndBlack) {
  EXPECT_EQ(rb::invert(0.05f, 0.1f, 0.6f), 1.0f);
  EXPECT_EQ(rb::invert(0.1f, 0.1f, 0.6f), 1.0f);
  EXPECT_EQ(rb::invert(0.6f, 0.1f, 0.6f), 0.0f);
  EXPECT_EQ(rb::invert(0.9f, 0.1f, 0.6f), 0.0f);
  // Halfway in sRGB-encoded terms gives the decoded half.
  const auto enc = [](float x) { return 1.055f * std::pow(x, 1 / 2.4f) - 0.055f; };
  const auto dec = [](float c) { return std::pow((c + 0.055f) / 1.055f, 2.4f); };
  // The encoded ends are about 0.349 and 0.798, their mean 0.573 decodes to 0.288, and the result
  // is dec(0.5) ≈ 0.214. A midpoint taken in linear terms would be 0.35.
  const float mid = dec((enc(0.1f) + enc(0.6f)) / 2);
  EXPECT_NEAR(rb::invert(mid, 0.1f, 0.6f), dec(0.5f), 1e-5f);
  // Endpoints closer than 0.001 in encoded terms do not divide by zero.
  EXPECT_TRUE(std::isfinite(rb::invert(0.3f, 0.3f, 0.3f)));
}

}  // namespace
}  // namespace kv
