/*
 * Estimates white balance gains from the samples that look nearly neutral, and the colour offsets
 * left over in shadows, midtones and highlights. Samples are thinned, turned into brightness-free
 * chroma in stops, filtered to plausible neutrals and reduced to one dense cluster. The cluster's
 * median cast, reversed and scaled by a confidence, gives the gains; the residuals are then
 * measured on the members with those gains applied. Too little or ambiguous evidence leaves the
 * gains at 1.
 */
#include "engine/convert/SceneColorAnalysis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

namespace kv::SceneColorAnalysis {

namespace {

float luminance(const Float3& v) { return 0.2880402f * v[0] + 0.7118741f * v[1] + 0.0000857f * v[2]; }

// `chroma` is log2 of each channel minus their mean, so it sums to zero and does not change with
// exposure: 0.4, 0.2, 0.1 gives 1, 0, -1. `toneBin` uses fixed brightness limits, 0 for the
// darkest.
struct NeutralSample {
  Float3 rgb;
  Float3 chroma;
  float brightnessEV;
  int toneBin;
};

std::optional<NeutralSample> neutralSample(const Float3& s) {
  for (float v : s)
    if (!std::isfinite(v)) return std::nullopt;
  if (std::min({s[0], s[1], s[2]}) < 0.00001f || !(std::max({s[0], s[1], s[2]}) < 0.995f)) return std::nullopt;
  const float y = luminance(s);
  if (!(y > 0)) return std::nullopt;
  Float3 l;
  for (int c = 0; c < 3; ++c) {
    l[c] = std::log2(s[c]);
    if (!std::isfinite(l[c])) return std::nullopt;
  }
  const float ev = std::log2(y);
  if (!std::isfinite(ev)) return std::nullopt;
  const float mean = (l[0] + l[1] + l[2]) / 3.0f;
  return NeutralSample{s, {l[0] - mean, l[1] - mean, l[2] - mean}, ev, ev < -3.3f ? 0 : (ev < -1.0f ? 1 : 2)};
}

// Scales all channels by one factor, so the direction of the colour shift survives: 1, 0, -1 with
// a limit of 0.5 becomes 0.5, 0, -0.5.
Float3 limitCentred(const Float3& t, float limit) {
  const float mean = (t[0] + t[1] + t[2]) / 3.0f;
  Float3 c{t[0] - mean, t[1] - mean, t[2] - mean};
  const float m = std::max({std::fabs(c[0]), std::fabs(c[1]), std::fabs(c[2])});
  if (m > limit)
    for (auto& v : c) v *= limit / m;
  return c;
}

Float3 correctedChroma(const NeutralSample& s, const Float3& q) {
  Float3 c;
  for (int k = 0; k < 3; ++k) c[k] = s.rgb[k] * std::exp2(q[k]);
  const float yc = luminance(c);
  // Since q is centred, adding it to the chroma is the same correction expressed in stops.
  if (!(yc > 0) || !std::isfinite(yc)) return {s.chroma[0] + q[0], s.chroma[1] + q[1], s.chroma[2] + q[2]};
  const float k = luminance(s.rgb) / yc;
  Float3 l;
  for (int i = 0; i < 3; ++i) l[i] = std::log2(c[i] * k);
  const float mean = (l[0] + l[1] + l[2]) / 3.0f;
  return {l[0] - mean, l[1] - mean, l[2] - mean};
}

long roundHalfAway(float v) { return long(std::round(v)); }

// Finds the densest group in the red/blue chroma plane; green follows because the three sum to
// zero. The result points into the caller's samples, and is empty when a second group is nearly as
// strong.
std::vector<const NeutralSample*> clusterMembers(const std::vector<const NeutralSample*>& cands) {
  struct Bucket { long red, blue; int count; };
  // Kept in a list because the map's order is unspecified: scanning it with a strict comparison
  // gives ties to the earliest candidate.
  std::vector<Bucket> buckets;  // in order of first candidate
  buckets.reserve(512);
  std::unordered_map<long long, size_t> index;
  // The mask stops the sign bits of a negative blue index from spilling into the red half.
  const auto key = [](long r, long b) { return (static_cast<long long>(r) << 32) ^ static_cast<long long>(b & 0xffffffff); };
  for (const auto* c : cands) {
    const long r = roundHalfAway(c->chroma[0] / 0.15f), b = roundHalfAway(c->chroma[2] / 0.15f);
    auto [it, fresh] = index.try_emplace(key(r, b), buckets.size());
    if (fresh) buckets.push_back({r, b, 0});
    ++buckets[it->second].count;
  }
  // Summing the 3 by 3 neighbourhood keeps a cluster that straddles a cell edge from being split.
  const auto score = [&](const Bucket& bk) {
    int s = 0;
    for (long dr = -1; dr <= 1; ++dr)
      for (long db = -1; db <= 1; ++db) {
        auto it = index.find(key(bk.red + dr, bk.blue + db));
        if (it != index.end()) s += buckets[it->second].count;
      }
    return s;
  };
  std::vector<int> scores(buckets.size());
  size_t best = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    scores[i] = score(buckets[i]);
    if (scores[i] > scores[best]) best = i;
  }
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (i == best) continue;
    // At three or more cells apart the two neighbourhoods share no cell, so this is a separate
    // cluster. A rival scoring 85 against 100 makes the choice ambiguous.
    const bool far = std::labs(buckets[i].red - buckets[best].red) > 2 || std::labs(buckets[i].blue - buckets[best].blue) > 2;
    if (far && double(scores[i]) >= 0.85 * double(scores[best])) return {};
  }
  std::vector<float> firstR, firstB;
  const float br = float(buckets[best].red) * 0.15f, bb = float(buckets[best].blue) * 0.15f;
  for (const auto* c : cands)
    if (std::fabs(c->chroma[0] - br) <= 0.225f && std::fabs(c->chroma[2] - bb) <= 0.225f) {
      firstR.push_back(c->chroma[0]);
      firstB.push_back(c->chroma[2]);
    }
  // The medians replace the coarse grid centre, and membership is decided again around them.
  const float P = histogramMedian(firstR), Q = histogramMedian(firstB);
  std::vector<const NeutralSample*> members;
  for (const auto* c : cands)
    if (std::fabs(c->chroma[0] - P) <= 0.24f && std::fabs(c->chroma[2] - Q) <= 0.24f) members.push_back(c);
  return members;
}

Float3 channelMedians(const std::vector<Float3>& v) {
  Float3 m;
  for (int c = 0; c < 3; ++c) {
    std::vector<float> ch;
    ch.reserve(v.size());
    for (const auto& x : v) ch.push_back(x[c]);
    m[c] = histogramMedian(ch);
  }
  return m;
}

}  // namespace

// Accurate to half a bin (0.0025) within -2 to 2; values outside fall into the end bins and NaN
// into the first. An even count takes the lower middle value. The bin's centre is returned, so a
// list of zeros gives about 0.0025.
float histogramMedian(const std::vector<float>& values) {
  if (values.empty()) return 0;
  std::array<long, 801> bins{};
  for (float v : values) {
    const float f = std::floor((v + 2.0f) / 0.005f);
    const long b = std::isnan(f) ? 0 : long(std::clamp(f, 0.0f, 800.0f));
    ++bins[size_t(b)];
  }
  const long half = long((values.size() - 1) / 2);
  long running = 0;
  for (size_t i = 0; i < bins.size(); ++i) {
    running += bins[i];
    if (running > half) return (float(i) + 0.5f) * 0.005f - 2.0f;
  }
  return 2.0f;
}

const RGBSceneColorAnalysis& neutral() {
  static const RGBSceneColorAnalysis n = [] {
    RGBSceneColorAnalysis a;
    a.autoWhiteBalanceGains = {1, 1, 1};
    return a;
  }();
  return n;
}

RGBSceneColorAnalysis analyze(const std::vector<Float3>& samples) {
  const size_t n = samples.size();
  // Rounds up to hold the sample count to 32768: 100000 samples give a step of 4 and 25000 looked
  // at.
  const size_t step = std::max<size_t>((n + 32767) / 32768, 1);
  std::vector<NeutralSample> valid;
  valid.reserve(n == 0 ? 0 : (n - 1) / step + 1);  // at most 32768
  for (size_t i = 0; i < n; i += step)
    if (auto s = neutralSample(samples[i])) valid.push_back(*s);
  if (valid.size() < 96) return neutral();
  // Holds pointers into `valid`, which must not grow from here on.
  std::vector<const NeutralSample*> cands;
  for (const auto& s : valid) {
    const Float3& c = s.chroma;
    if (c[1] >= -0.38f && c[1] <= 0.1f && std::fabs(c[0] - c[1]) <= 0.24f &&
        std::max({c[0], c[1], c[2]}) - std::min({c[0], c[1], c[2]}) <= 1.1f)
      cands.push_back(&s);
  }
  if (cands.empty()) return neutral();
  const auto members = clusterMembers(cands);
  const long m = long(members.size());
  float lo = 0, hi = 0;
  if (m > 0) {
    lo = hi = members[0]->brightnessEV;
    for (const auto* s : members) lo = std::min(lo, s->brightnessEV), hi = std::max(hi, s->brightnessEV);
  }
  const float range = hi - lo;
  bool tones[3] = {false, false, false};
  // These are thirds of the members' own brightness range, unlike the fixed toneBin limits. The
  // brightest member computes to about 3 and is capped at 2.
  for (const auto* s : members) tones[std::min(int((s->brightnessEV - lo) / std::max(range, 0.001f) * 3.0f), 2)] = true;
  const int k = int(tones[0]) + int(tones[1]) + int(tones[2]);
  const float share = float(m) / float(valid.size());
  RGBSceneColorAnalysis r = neutral();
  r.candidateCount = m;
  if (!(m >= 24 && share >= 0.03f && k >= 2 && range >= 0.9f)) return r;

  std::vector<Float3> chromas;
  for (const auto* s : members) chromas.push_back(s->chroma);
  Float3 E = channelMedians(chromas);
  // Medians taken per channel need not sum to zero, so the cast is centred again.
  const float meanE = (E[0] + E[1] + E[2]) / 3.0f;
  for (auto& v : E) v -= meanE;
  const Float3 G = limitCentred({-E[0], -E[1], -E[2]}, 0.5f);
  const float a = std::clamp(float(m) / 96.0f, 0.0f, 1.0f);
  const float b = std::clamp(share / 0.12f, 0.0f, 1.0f);
  const float c = std::clamp(1.0f - 0.6f * std::max(std::max({std::fabs(E[0]), std::fabs(E[1]), std::fabs(E[2])}) - 0.45f, 0.0f), 0.55f, 1.0f);
  const float s = (float(m) / float(std::max<size_t>(cands.size(), 1)) - 0.3f) / 0.7f;
  const float d = s <= 0 ? 0.6f : 0.6f + 0.4f * std::min(s, 1.0f);
  float e = std::clamp(range / 1.8f, 0.0f, 1.0f);
  if (k < 3) e *= 0.72f;
  // The factors multiply, so one weak piece of evidence lowers the whole. With 48 members at a 6%
  // share, a and b are 0.5 each; if 65% of the candidates joined, d is 0.8, and with c and e at 1
  // the confidence is 0.2.
  r.confidence = std::clamp(c * (b * a * d * e), 0.0f, 1.0f);
  const Float3 q = limitCentred({r.confidence * G[0], r.confidence * G[1], r.confidence * G[2]}, 0.5f);
  r.autoWhiteBalanceGains = {std::exp2(q[0]), std::exp2(q[1]), std::exp2(q[2])};

  std::vector<const NeutralSample*> groups[3];
  for (const auto* x : members) groups[x->toneBin].push_back(x);
  const size_t smallest = std::min({groups[0].size(), groups[1].size(), groups[2].size()});
  // All three groups need 8 members, otherwise the residuals keep their neutral values.
  if (smallest >= 8) {
    Float3 res[3];
    for (int g = 0; g < 3; ++g) {
      std::vector<Float3> cc;
      for (const auto* x : groups[g]) cc.push_back(correctedChroma(*x, q));
      Float3 med = channelMedians(cc);
      Float3 t{-med[0], -med[1], -med[2]};
      const float mean = (t[0] + t[1] + t[2]) / 3.0f;
      for (auto& v : t) v -= mean;
      const float big = std::max({std::fabs(t[0]), std::fabs(t[1]), std::fabs(t[2])});
      if (big > 0.2f)
        for (auto& v : t) v *= 0.2f / big;
      res[g] = t;
    }
    const float l = std::clamp(float(smallest) / 24.0f, 0.0f, 1.0f);
    for (int ch = 0; ch < 3; ++ch) {
      // Each set of weights sums to 1 and blends in neighbouring tones. With l = 1, a shadow
      // offset of 0.1 alone gives 0.072 in shadows and 0.02 in midtones.
      r.shadowResidual[ch] = l * (0.72f * res[0][ch] + 0.28f * res[1][ch]);
      r.midtoneResidual[ch] = l * (0.2f * res[0][ch] + 0.6f * res[1][ch] + 0.2f * res[2][ch]);
      r.highlightResidual[ch] = l * (0.28f * res[1][ch] + 0.72f * res[2][ch]);
    }
    r.residualConfidence = l;
  }
  return r;
}

}  // namespace kv::SceneColorAnalysis
