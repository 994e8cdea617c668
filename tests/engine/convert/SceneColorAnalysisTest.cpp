/*
 * Checks how white balance gains are derived from a cloud of near-neutral samples, and when the
 * analysis declines to correct. castCluster() makes clouds with a chosen cast and brightness
 * range. analyze() must counter one clear cast and keep unit gains for sparse, narrow or two-sided
 * clouds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/convert/SceneColorAnalysis.hpp"

using namespace kv;

namespace {

// Near-neutral samples with a colour cast (log2 offsets per channel), spread over `evSpan` stops.
std::vector<Float3> castCluster(int n, Float3 cast, float evTop, float evSpan, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> ev(evTop - evSpan, evTop), jitter(-0.03f, 0.03f);
  std::vector<Float3> s;
  for (int i = 0; i < n; ++i) {
    const float y = std::exp2(ev(rng));
    s.push_back({y * std::exp2(cast[0] + jitter(rng)), y * std::exp2(cast[1] + jitter(rng)),
                 y * std::exp2(cast[2] + jitter(rng))});
  }
  return s;
}

}  // namespace

TEST(SceneColorAnalysis, HistogramMedian) {
  // −1.9975 is 0.0025 above −2: the value −3 is held at the low end of the histogram, and of two
  // values the lower is taken, not their mean 0.
  EXPECT_FLOAT_EQ(SceneColorAnalysis::histogramMedian({-3, 3}), -1.9975f);
  EXPECT_EQ(SceneColorAnalysis::histogramMedian({}), 0.0f);
  EXPECT_NEAR(SceneColorAnalysis::histogramMedian({0.1f, 0.2f, 0.3f}), 0.2f, 0.005f);
}

TEST(SceneColorAnalysis, TooFewUsableSamplesAreNeutral) {
  auto s = castCluster(95, {0.2f, 0, -0.2f}, -0.5f, 4, 1);
  s.push_back({0.995f, 0.5f, 0.5f});  // a channel at the clip limit is not usable
  s.push_back({0.5f, 0.000001f, 0.5f});
  // 95 usable samples plus two rejected ones make 97, still too few; one more usable sample makes
  // 96 and the analysis starts.
  EXPECT_EQ(SceneColorAnalysis::analyze(s), SceneColorAnalysis::neutral());
  s.push_back({0.2f, 0.2f, 0.2f});
  EXPECT_NE(SceneColorAnalysis::analyze(s).candidateCount, 0);
}

TEST(SceneColorAnalysis, ACastClusterGetsOpposingGains) {
  const auto r = SceneColorAnalysis::analyze(castCluster(3000, {0.15f, 0, -0.25f}, -0.3f, 5, 2));
  EXPECT_GT(r.candidateCount, 2000);
  EXPECT_GT(r.confidence, 0.5f);
  EXPECT_LT(r.autoWhiteBalanceGains[0], 1.0f);  // too red: red pulled down
  EXPECT_GT(r.autoWhiteBalanceGains[2], 1.0f);  // too blue-poor: blue lifted
  const float l0 = std::log2(r.autoWhiteBalanceGains[0]), l1 = std::log2(r.autoWhiteBalanceGains[1]),
              l2 = std::log2(r.autoWhiteBalanceGains[2]);
  // Log2 gains that sum to zero have a product of 1, so the correction only moves channels against
  // each other, by at most half a stop each.
  EXPECT_NEAR(l0 + l1 + l2, 0, 1e-4);
  EXPECT_LE(std::max({std::fabs(l0), std::fabs(l1), std::fabs(l2)}), 0.5f + 1e-6f);
  EXPECT_GT(r.residualConfidence, 0.0f);
}

TEST(SceneColorAnalysis, NarrowOrAmbiguousClustersKeepUnitGains) {
  const auto narrow = SceneColorAnalysis::analyze(castCluster(2000, {0.1f, 0, -0.1f}, -1, 0.5f, 3));
  EXPECT_EQ(narrow.autoWhiteBalanceGains, (Float3{1, 1, 1}));
  EXPECT_EQ(narrow.confidence, 0.0f);
  EXPECT_GT(narrow.candidateCount, 0);

  auto two = castCluster(1500, {0.35f, 0.05f, -0.4f}, -0.5f, 4, 4);
  const auto other = castCluster(1500, {-0.3f, 0.0f, 0.45f}, -0.5f, 4, 5);
  two.insert(two.end(), other.begin(), other.end());
  const auto r = SceneColorAnalysis::analyze(two);
  // Two equally large groups with opposite casts leave no single one to follow, so no candidates
  // are counted.
  EXPECT_EQ(r.candidateCount, 0);
  EXPECT_EQ(r.autoWhiteBalanceGains, (Float3{1, 1, 1}));
}
