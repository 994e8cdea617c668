/*
 * Checks how a colour cast is estimated from negative samples and turned into per-channel
 * corrections for shadows, midtones and highlights. castSamples() builds synthetic frames with a
 * known contrast per layer, estimate() recovers levels from them, and the tests compare these with
 * the contrast put in. Smaller cases pin the tone weights, the neutral result for too little data
 * and the weight taken from the neutral fraction.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/convert/ProcessingCast.hpp"

using namespace kv;

TEST(ProcessingCast, ToneWeights) {
  const auto s = ProcessingCast::toneWeights(0);
  EXPECT_FLOAT_EQ(s[0], 1);
  EXPECT_FLOAT_EQ(s[1], 0);
  EXPECT_FLOAT_EQ(s[2], 0);
  const auto m = ProcessingCast::toneWeights(0.5f);
  EXPECT_FLOAT_EQ(m[1], 1);  // 1.6·1·(1 − 0) clamped
  // S is a smoothstep, 3t² − 2t³, here with t = 0.0909: 0.02479 − 0.00150 = 0.02329.
  EXPECT_NEAR(m[2], 0.02329f, 1e-4);  // S(0.05 / 0.55)
  EXPECT_FLOAT_EQ(ProcessingCast::toneWeights(1)[2], 1);
}

TEST(ProcessingCast, FewPointsGiveTheNeutralCorrection) {
  const auto c = ProcessingCast::fitCorrection({{{0.3f, 0.3f, 0.3f}, 0.3f}, {{0.6f, 0.6f, 0.6f}, 0.6f}});
  EXPECT_EQ(c.inputMidtone, (Float3{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(c.shadows, (Float3{0, 0, 0}));
}

namespace {

// Samples of a negative whose normalised densities are n_c = Y^(1/γ_c): a neutral scene
// seen through layers of different contrast.
std::vector<Float3> castSamples(Float3 base, Float3 black, Float3 white, Float3 gamma, int perBin) {
  std::vector<Float3> s;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> jitter(-0.004f, 0.004f);
  for (int b = 1; b < 9; ++b)
    for (int k = 0; k < perBin; ++k) {
      // The eight levels run from 0.15 to 0.85 in steps of 0.1, and the jitter of 0.004 is too
      // small to carry a sample over a multiple of 0.1.
      const float y = 0.1f * float(b) + 0.05f + jitter(rng);
      Float3 v;
      for (int c = 0; c < 3; ++c) {
        const float n = std::pow(y, 1.0f / gamma[c]);
        const float d = black[c] + n * (white[c] - black[c]);
        // Density is log10 of base over signal, so dividing by 10^d inverts it: y = 0.15 with
        // gamma 1, black 0.1 and white 1.9 gives d = 0.37 and a red value of 0.8 / 2.34 ≈ 0.34.
        v[c] = base[c] / std::pow(10.0f, d);
      }
      s.push_back(v);
    }
  return s;
}

}  // namespace

TEST(ProcessingCast, NeutralFramesGiveNeutralLevels) {
  const Float3 base{0.8f, 0.5f, 0.3f}, black{0.1f, 0.1f, 0.1f}, white{1.9f, 1.9f, 1.9f};
  const auto r = ProcessingCast::estimate(castSamples(base, black, white, {1, 1, 1}, 40), base, black, white, 0.2f);
  EXPECT_EQ(r.fullWeight, 1.0f);
  EXPECT_GE(r.accepted.size(), 6u);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(r.correction.inputMidtone[c], 0.5f, 0.02f);
    EXPECT_NEAR(r.correction.shadows[c], 0.0f, 0.02f);
    EXPECT_NEAR(r.correction.highlights[c], 0.0f, 0.02f);
  }
  // No sample falls below 0.146, so the first bin stays without a score.
  EXPECT_FALSE(r.binScores[0].has_value());
}

TEST(ProcessingCast, AContrastyLayerGetsItsOwnMidtone) {
  const Float3 base{0.8f, 0.5f, 0.3f}, black{0.1f, 0.1f, 0.1f}, white{1.9f, 1.9f, 1.9f};
  const auto r = ProcessingCast::estimate(castSamples(base, black, white, {1.3f, 1, 1}, 40), base, black, white, 0.2f);
  EXPECT_GT(r.correction.inputMidtone[0], 0.53f);  // 2^(−1/1.3) ≈ 0.59 for the red layer alone
  EXPECT_LT(r.correction.inputMidtone[1], r.correction.inputMidtone[0]);
  for (const auto* v : {&r.correction.shadows, &r.correction.midtones, &r.correction.highlights})
    for (float o : *v) EXPECT_LE(std::fabs(o), 0.35f);
}

TEST(ProcessingCast, NeutralFractionWeighsTheTwoFits) {
  struct Case { float f, want; };
  // The weight climbs from 0 at 0.09 to 1 at 0.15, so 0.12 lies halfway; it is reported even when
  // there are no samples.
  for (const auto& c : {Case{0.05f, 0}, Case{0.09f, 0}, Case{0.12f, 0.5f}, Case{0.15f, 1}, Case{0.5f, 1}})
    EXPECT_NEAR(ProcessingCast::estimate({}, {1, 1, 1}, {0, 0, 0}, {1, 1, 1}, c.f).fullWeight, c.want, 1e-5) << c.f;
}

TEST(ProcessingCast, NothingInRangeGivesNoBins) {
  // Every sample at the base itself: normalised 0.015, luma below 0.06.
  std::vector<Float3> s(500, Float3{0.8f, 0.5f, 0.3f});
  const auto r = ProcessingCast::estimate(s, {0.8f, 0.5f, 0.3f}, {0, 0, 0}, {0.1f, 0.1f, 0.1f}, 0.5f);
  for (const auto& b : r.binScores) EXPECT_FALSE(b.has_value());
  EXPECT_TRUE(r.accepted.empty());
  EXPECT_EQ(r.correction.inputMidtone, (Float3{0.5f, 0.5f, 0.5f}));
}
