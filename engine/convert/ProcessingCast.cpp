/*
 * Estimates a colour cast that changes with tone and returns a correction for shadows, midtones
 * and highlights. estimate normalizes the samples, sorts them into ten luminance bins and reduces
 * the most neutral part of a bin to one tone point. fitCorrection fits a gamma per channel to
 * those points, then solves for the colour that remains. It runs on the accepted points and on all
 * points, and f decides how the two fits are blended.
 */
#include "engine/convert/ProcessingCast.hpp"

#include <algorithm>
#include <cmath>

#include "engine/convert/AnalysisTiles.hpp"
#include "engine/convert/RankSelection.hpp"

namespace kv::ProcessingCast {

namespace {

float smooth(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float luma(const Float3& v) { return 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2]; }

struct Entry {
  Float3 n;
  float y;
  float score;
};

}  // namespace

// The zone curves of restorePositivePixel written as ratios: y = 0 gives (1, 0, 0), y = 0.5 is
// nearly all midtone and y = 1 gives (0, 0, 1).
Float3 toneWeights(float y) {
  return {1.0f - smooth(y / 0.55f), std::clamp(1.6f * smooth(2.0f * y) * (1.0f - smooth(2.0f * y - 1.0f)), 0.0f, 1.0f),
          smooth((y - 0.45f) / 0.55f)};
}

ProcessingColorCorrection fitCorrection(const std::vector<TonePoint>& points) {
  ProcessingColorCorrection c;
  c.inputMidtone = {0.5f, 0.5f, 0.5f};
  // Too few points to fit: the neutral input midtone of 0.5 is returned and the tone fields stay
  // as constructed.
  if (points.size() < 4) return c;
  const float lnFloor = std::log(0.015f);
  Float3 gamma{};
  for (int ch = 0; ch < 3; ++ch) {
    float sab = 0, saa = 0;
    for (const auto& p : points) {
      const float a = p.v[ch] > 0.015f ? std::log(p.v[ch]) : lnFloor;
      const float b = p.luma > 0.015f ? std::log(std::max(p.luma, 0.015f)) : lnFloor;
      sab += a * b;
      saa += a * a;
    }
    // Least-squares slope, through the origin, of log luminance against the channel's log value.
    // The 0.1 on both sides pulls a weakly supported slope toward 1.
    gamma[ch] = std::clamp((sab + 0.1f) / (saa + 0.1f), 0.61f, 2.11f);
    // The channel value that this gamma maps to 0.5: gamma 1 gives 0.5 and gamma 2 gives about
    // 0.71.
    c.inputMidtone[ch] = std::clamp(std::exp2(-1.0f / gamma[ch]), 0.32f, 0.72f);
  }
  // Starting the diagonal at 0.08 keeps the normal equations solvable when a tone has no points,
  // and draws its result toward zero.
  float M[3][3] = {{0.08f, 0, 0}, {0, 0.08f, 0}, {0, 0, 0.08f}};
  float rhs[3][3] = {};  // [channel][tone]
  for (const auto& p : points) {
    Float3 L;
    for (int ch = 0; ch < 3; ++ch) L[ch] = std::pow(p.v[ch], gamma[ch]);
    const float Y = luma(L);
    const Float3 w = toneWeights(Y);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) M[i][j] += w[i] * w[j];
    for (int ch = 0; ch < 3; ++ch) {
      // The cast left after the gamma, in powers of two from neutral; a grey point contributes 0.
      const float chroma = std::log2(std::max(L[ch] / Y, 0.000001f));
      for (int i = 0; i < 3; ++i) rhs[ch][i] += w[i] * chroma;
    }
  }
  const float det = M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                    M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                    M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0]);
  Float3 tones[3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};  // shadow, midtone, highlight; per channel
  if (std::fabs(det) > 0.000001f) {
    const float adj[3][3] = {
        {M[1][1] * M[2][2] - M[1][2] * M[2][1], M[0][2] * M[2][1] - M[0][1] * M[2][2], M[0][1] * M[1][2] - M[0][2] * M[1][1]},
        {M[1][2] * M[2][0] - M[1][0] * M[2][2], M[0][0] * M[2][2] - M[0][2] * M[2][0], M[0][2] * M[1][0] - M[0][0] * M[1][2]},
        {M[1][0] * M[2][1] - M[1][1] * M[2][0], M[0][1] * M[2][0] - M[0][0] * M[2][1], M[0][0] * M[1][1] - M[0][1] * M[1][0]}};
    for (int ch = 0; ch < 3; ++ch)
      for (int i = 0; i < 3; ++i) {
        float x = 0;
        for (int j = 0; j < 3; ++j) x += adj[i][j] * rhs[ch][j];
        // Cramer's rule through the adjugate. The minus sign turns the measured cast into its
        // correction.
        tones[i][ch] = -(x / det);
      }
  }
  Float3* out[3] = {&c.shadows, &c.midtones, &c.highlights};
  for (int i = 0; i < 3; ++i) {
    // Taking out the luminance part leaves a shift in colour, not brightness, before the limit is
    // applied.
    const float l = luma(tones[i]);
    for (int ch = 0; ch < 3; ++ch) (*out[i])[ch] = std::clamp(tones[i][ch] - l, -0.35f, 0.35f);
  }
  return c;
}

Result estimate(const std::vector<Float3>& samples, Float3 base, Float3 black, Float3 white, float f,
                const std::vector<Float3>* logs) {
  Result r;
  std::vector<Entry> bins[10];
  Float3 range;
  // The floor of 0.3 stops a flat channel from being stretched by a tiny divisor.
  for (int c = 0; c < 3; ++c) range[c] = std::max(white[c] - black[c], 0.3f);
  // Each sample on its own across the cores (the logarithms), then into the bins in sample order.
  std::vector<Entry> entries(samples.size());
  std::vector<int> binOf(samples.size(), -1);
  const long count = long(samples.size());
#pragma omp parallel for schedule(static) num_threads(threadsFor(count, 16384)) if (count >= 32768)
  for (long i = 0; i < count; ++i) {
    const Float3& s = samples[size_t(i)];
    Float3 n;
    for (int c = 0; c < 3; ++c) {
      // Given logs replace this density calculation, so they must be indexed like samples.
      const float d = logs ? (*logs)[size_t(i)][c] : std::log10(std::max(base[c] / s[c], 0.000001f));
      n[c] = std::clamp((d - black[c]) / range[c], 0.015f, 0.985f);
    }
    const float Y = luma(n);
    // Near-black and near-white samples, and NaN, keep bin -1 and drop out.
    if (!(Y > 0.06f && Y < 0.94f)) continue;
    float score = 0;
    for (int c = 0; c < 3; ++c) score += std::fabs(std::log2(std::max(n[c] / Y, 0.000001f)));
    entries[size_t(i)] = {n, Y, score};
    binOf[size_t(i)] = std::clamp(int(Y * 10.0f), 0, 9);
  }
  for (size_t i = 0; i < entries.size(); ++i)
    if (binOf[i] >= 0) bins[binOf[i]].push_back(entries[i]);
  std::vector<TonePoint> all, accepted;
  for (int b = 0; b < 10; ++b) {
    auto& e = bins[b];
    if (e.size() < 12) continue;
    std::vector<float> v(e.size());
    for (size_t i = 0; i < e.size(); ++i) v[i] = e[i].score;
    // Keeps the quarter nearest to grey, but at least 6: 12 entries give 6 and 100 give 25.
    const auto best = lowestScores(v, std::max<size_t>(size_t(double(e.size()) * 0.25), 6));
    v.resize(best.size());
    for (size_t i = 0; i < best.size(); ++i) v[i] = e[best[i]].score;
    const float score = selectRank(v, best.size() / 2);
    r.binScores[size_t(b)] = score;
    TonePoint p;
    for (int c = 0; c < 3; ++c) {
      for (size_t i = 0; i < best.size(); ++i) v[i] = e[best[i]].n[c];
      p.v[c] = orderStatistic(v, 0.5);
    }
    p.luma = luma(p.v);
    all.push_back(p);
    // A bin whose best samples are still strongly coloured counts in the full fit but not in the
    // accepted one.
    if (score <= 0.3f) {
      accepted.push_back(p);
      r.accepted.push_back(b);
    }
  }
  // Ramps from 0 at f = 0.09 through 0.5 at 0.12 to 1 at 0.15, moving from the accepted fit to the
  // full one.
  r.fullWeight = std::clamp((f - 0.09f) / 0.06f, 0.0f, 1.0f);
  const auto A = fitCorrection(accepted), B = fitCorrection(all);
  const float w = r.fullWeight;
  const auto blend = [w](const Float3& a, const Float3& b) {
    return Float3{(1 - w) * a[0] + w * b[0], (1 - w) * a[1] + w * b[1], (1 - w) * a[2] + w * b[2]};
  };
  r.correction.inputMidtone = blend(A.inputMidtone, B.inputMidtone);
  r.correction.shadows = blend(A.shadows, B.shadows);
  r.correction.midtones = blend(A.midtones, B.midtones);
  r.correction.highlights = blend(A.highlights, B.highlights);
  return r;
}

}  // namespace kv::ProcessingCast
