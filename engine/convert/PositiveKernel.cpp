/*
 * Applies a slide's edits to one pixel at a time, in a fixed order where each step works on the
 * values left by the one before. restorePositiveArguments flattens the image and settings into a
 * list, and the function registered by compileRestorePositive reads that list back by position
 * into PositiveUniforms, so the two must change together. The resulting operation runs
 * restorePositivePixel over a span of pixels. No pixel depends on its neighbours.
 */
#include "engine/convert/PositiveKernel.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/image/KernelCompiler.hpp"

namespace kv {

namespace {

// The weights add up to 1, so a grey pixel's luminance equals its channel value.
inline float Y(const float* v) { return 0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2]; }
// The sRGB transfer curve, with dec as its inverse; neither clamps above 1. Linear 0.18 encodes to
// about 0.46, which puts the tone thresholds below on a roughly perceptual scale.
inline float enc(float y) { return y <= 0.0031308f ? 12.92f * y : 1.055f * std::pow(y, 1.0f / 2.4f) - 0.055f; }
inline float dec(float p) { return p <= 0.04045f ? p / 12.92f : std::pow((p + 0.055f) / 1.055f, 2.4f); }
inline float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }
inline float smoothstep(float e0, float e1, float x) {
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}
inline float mix(float a, float b, float t) { return a + (b - a) * t; }
// Using floor wraps negative values upward: -0.25 gives 0.75, as hue arithmetic needs.
inline float fract(float x) { return x - std::floor(x); }

// Hues as fractions of a turn, unevenly spaced, in the same order as the bands array in
// restorePositiveArguments.
constexpr float kHueCentres[8] = {0.0f, 0.0833333f, 0.1666667f, 0.3333333f, 0.5f, 0.6666667f, 0.75f, 0.8333333f};

class RestorePositiveOp final : public img::ColorKernelOp {
 public:
  explicit RestorePositiveOp(const PositiveUniforms& u) : u_(u) {}
  void process(const img::ColorSpan& s) const override {
    const PositiveUniforms u = u_;
    for (long i = 0; i < s.count; ++i) restorePositivePixel(u, s.in[0] + 4 * i, s.out + 4 * i);
  }

 private:
  PositiveUniforms u_;
};

}  // namespace

void restorePositivePixel(const PositiveUniforms& u, const float* in, float* out) {
  float v[3] = {std::max(in[0], 0.0f), std::max(in[1], 0.0f), std::max(in[2], 0.0f)};
  const float alpha = in[3];

  if (std::fabs(u.exposure) >= 0.000001f) {
    float m[3] = {std::max(v[0], 0.0f), std::max(v[1], 0.0f), std::max(v[2], 0.0f)};
    const float y = Y(m);
    if (y > 0.000001f) {
      const float yb = clamp01(y), g = std::exp2(u.exposure);
      // This curve pins 0 and 1, so brightening does not push white over the top: exposure 1 gives
      // g = 2 and moves 0.25 to 0.5 / 1.25 = 0.4.
      float ym = g * yb / std::max(1.0f + (g - 1.0f) * yb, 0.000001f);
      // Luminance above 1 keeps its excess, so 1.3 stays 1.3 instead of flattening to 1.
      if (y > 1) ym += y - 1;
      // Scaling the three channels by one ratio changes brightness but keeps their proportions.
      for (float& c : v) c = c * ym / y;
    }
  }

  if (std::fabs(u.highlights) + std::fabs(u.shadows) + std::fabs(u.whites) + std::fabs(u.blacks) >= 0.000001f) {
    float m[3] = {std::max(v[0], 0.0f), std::max(v[1], 0.0f), std::max(v[2], 0.0f)};
    const float y = Y(m);
    float q = std::max(enc(y), 0.0f);
    float a = clamp01(q);
    // The factor a * (1 - a) is zero at both ends, so pure black and white stay put. With shadows
    // at 1, a tone of 0.12 rises by 0.12 * 0.88 * 0.70, to about 0.19.
    q += u.shadows * (1.0f - smoothstep(0.12f, 0.52f, a)) * a * (1.0f - a) * 0.70f;
    q = std::max(q, 0.0f);
    a = clamp01(q);
    q += u.highlights * smoothstep(0.48f, 0.88f, a) * a * (1.0f - a) * 0.70f;
    q = std::max(q, 0.0f);
    // Fades in between 0.70 and 0.96, leaving darker tones alone. With whites at 1 the divisor is
    // 0.78, so 0.96 becomes about 1.23; the excess is dealt with by the squeeze at the end.
    q = mix(q, q / std::max(1.0f - 0.22f * u.whites, 0.50f), smoothstep(0.70f, 0.96f, clamp01(q)));
    const float weight = 1.0f - smoothstep(0.04f, 0.35f, clamp01(q));
    float target;
    // Raising blacks lifts the floor, so 0 becomes 0.12 at full setting. Lowering them moves the
    // black point up; a target below zero is caught by the max after the mix.
    if (u.blacks >= 0) {
      target = q + (1.0f - q) * 0.12f * u.blacks;
    } else {
      const float b0 = -0.12f * u.blacks;
      target = (q - b0) / std::max(1.0f - b0, 0.001f);
    }
    q = std::max(mix(q, target, weight), 0.0f);
    const float ym = dec(q);
    // A black pixel has no channel ratio to keep and y would be a near-zero divisor, so it becomes
    // neutral grey. That is what lets lifted blacks show.
    if (y <= 0.000001f) v[0] = v[1] = v[2] = ym;
    else for (float& c : v) c = c * ym / y;
  }

  if (std::fabs(u.contrast) >= 0.000001f) {
    float m[3] = {std::max(v[0], 0.0f), std::max(v[1], 0.0f), std::max(v[2], 0.0f)};
    const float y = Y(m);
    if (y > 0.000001f) {
      // An S-curve on encoded luminance, pivoting at 0.5. Contrast 1 gives a slope of about 1.68:
      // 0.5 stays, while 0.25 drops to about 0.14.
      const float p = enc(y), pb = clamp01(p), slope = std::exp2(0.75f * u.contrast);
      const float lo = std::pow(std::max(pb, 0.000001f), slope), up = std::pow(std::max(1.0f - pb, 0.000001f), slope);
      float pm = lo / std::max(lo + up, 0.000001f);
      if (p > 1) pm += p - 1;
      const float k = dec(pm) / y;
      for (float& c : v) c *= k;
    }
  }

  // Settings act as powers of two: temperature 1 multiplies red by about 1.15 and blue by about
  // 0.87. A positive tint lifts red and blue and lowers green.
  v[0] *= std::exp2(0.20f * u.temperature + 0.08f * u.tint + 0.20f * u.balance[0]);
  v[1] *= std::exp2(-0.12f * u.tint + 0.20f * u.balance[1]);
  v[2] *= std::exp2(-0.20f * u.temperature + 0.08f * u.tint + 0.20f * u.balance[2]);

  {
    // Zone weights come from one luminance taken before grading, so no zone shifts another's
    // weight. At L = 0.5 the midtone weight is 1 and the other two are about 0.02.
    const float L = Y(v);
    const float w[3] = {1.0f - smoothstep(0.0f, 0.55f, L),
                        std::clamp(smoothstep(0.0f, 0.5f, L) * (1.0f - smoothstep(0.5f, 1.0f, L)) * 1.6f, 0.0f, 1.0f),
                        smoothstep(0.45f, 1.0f, L)};
    float e[3] = {0, 0, 0};
    for (int z = 0; z < 3; ++z) {
      const float T = u.zone[z][0], t = u.zone[z][1], l = u.zone[z][2], X = u.zone[z][3], Yc = u.zone[z][4];
      // X and Yc are a point on a colour wheel, projected onto three axes 120 degrees apart. X = 1
      // alone adds 0.35 to red's exponent and takes 0.175 from green's and blue's, so the shift
      // sums to zero.
      const float grade[3] = {0.35f * X + 0.20f * T + 0.08f * t + 0.50f * l,
                              0.35f * (-0.5f * X + 0.8660254f * Yc) - 0.12f * t + 0.50f * l,
                              0.35f * (-0.5f * X - 0.8660254f * Yc) - 0.20f * T + 0.08f * t + 0.50f * l};
      for (int c = 0; c < 3; ++c) e[c] += grade[c] * w[z];
    }
    for (int c = 0; c < 3; ++c) v[c] *= std::exp2(e[c]);
  }

  {
    const float r = std::max(v[0], 0.0f), g = std::max(v[1], 0.0f), b = std::max(v[2], 0.0f);
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b}), d = mx - mn;
    float hue = 0;
    if (d > 0.000001f) {
      if (mx == r) {
        const float a = (g - b) / d;
        // The floor wraps hues just below red: a = -0.5 becomes 5.5 / 6, about 0.92.
        hue = (a - 6.0f * std::floor(a / 6.0f)) / 6.0f;
      } else if (mx == g) {
        hue = ((b - r) / d + 2.0f) / 6.0f;
      } else {
        hue = ((r - g) / d + 4.0f) / 6.0f;
      }
      if (hue < 0) hue += 1;
    }
    float sat = mx > 0.000001f ? d / mx : 0.0f;
    float val = mx;
    float total = 0, hA = 0, sA = 0, lA = 0;
    for (int k = 0; k < 8; ++k) {
      // Hue is circular, so the shorter way round counts: 0.95 lies 0.05 from red at 0, not 0.95,
      // and gets full weight.
      const float dist0 = std::fabs(hue - kHueCentres[k]);
      const float w = 1.0f - smoothstep(0.055f, 0.155f, std::min(dist0, 1.0f - dist0));
      total += w;
      hA += w * u.hslHue[k];
      sA += w * u.hslSat[k];
      lA += w * u.hslLum[k];
    }
    total = std::max(total, 0.000001f);
    // Hue is unreliable in near-grey pixels, so the band edits fade out and vanish below a
    // saturation of 0.025.
    const float conf = smoothstep(0.025f, 0.16f, sat);
    // Dividing by total averages overlapping bands instead of adding them: at hue 0.25, yellow and
    // green count half each. A full hue setting turns by one twelfth, or 30 degrees.
    hue = fract(hue + hA / total * conf / 12.0f + 1.0f);
    sat = std::clamp(sat * (1.0f + sA / total * conf), 0.0f, 2.0f);
    val *= std::exp2(lA / total * conf * 0.75f);
    const float off[3] = {0.0f, 0.6666667f, 0.3333333f};
    for (int c = 0; c < 3; ++c) {
      const float k = std::fabs(fract(hue + off[c]) * 6.0f - 3.0f);
      const float chroma = clamp01(k - 1.0f);
      // With sat above 1 this extrapolates past zero into negative channels, which the final
      // squeeze brings back.
      v[c] = val * mix(1.0f, chroma, sat);
    }
  }

  {
    const float y = Y(v);
    for (float& c : v) c = mix(y, c, 1.0f + u.saturation);
  }

  {
    const float mn = std::min({v[0], v[1], v[2]}), mx = std::max({v[0], v[1], v[2]});
    if (mn < 0 || mx > 1) {
      const float lo = clamp01(mn), hi = clamp01(mx), span = std::max(mx - mn, 0.000001f);
      // Fits the pixel's own range into 0 to 1 instead of clipping channels separately, which
      // keeps their order. For (1.4, 0.6, 0.2) the result is (1, 0.47, 0.2).
      for (float& c : v) c = lo + (c - mn) / span * (hi - lo);
    }
  }
  out[0] = std::max(v[0], 0.0f);
  out[1] = std::max(v[1], 0.0f);
  out[2] = std::max(v[2], 0.0f);
  out[3] = alpha;
}

img::KernelArgs restorePositiveArguments(const img::Image& image, const EditSettings& e) {
  const auto f = [](double v) { return float(v); };
  img::KernelArgs a{image, f(e.brightness), f(e.contrast / 100), f(e.saturation / 100), f(e.highlights / 100),
                    f(e.shadows / 100), f(e.whites / 100), f(e.blacks / 100), f(e.temperature / 100), f(e.tint / 100)};
  for (const auto* z : {&e.shadowColor, &e.midtoneColor, &e.highlightColor}) {
    a.push_back(f(z->temperature / 100));
    a.push_back(f(z->tint / 100));
    a.push_back(f(z->luminance / 100));
    a.push_back(f(z->colorX));
    a.push_back(f(z->colorY));
  }
  const HSLBandAdjustment* bands[8] = {&e.hslMixer.red,  &e.hslMixer.orange, &e.hslMixer.yellow, &e.hslMixer.green,
                                       &e.hslMixer.aqua, &e.hslMixer.blue,   &e.hslMixer.purple, &e.hslMixer.magenta};
  const auto vec = [&](int from, double HSLBandAdjustment::*field) {
    return img::Vec4{f(bands[from]->*field / 100), f(bands[from + 1]->*field / 100), f(bands[from + 2]->*field / 100),
                     f(bands[from + 3]->*field / 100)};
  };
  for (auto field : {&HSLBandAdjustment::hue, &HSLBandAdjustment::saturation, &HSLBandAdjustment::luminance}) {
    a.push_back(vec(0, field));
    a.push_back(vec(4, field));
  }
  a.push_back(f(e.redBalance / 2.4));
  a.push_back(f(e.greenBalance / 2.4));
  a.push_back(f(e.blueBalance / 2.4));
  return a;
}

std::optional<img::ColorKernel> compileRestorePositive() {
  return img::compileColorKernel("restorePositive", [](const img::KernelArgs& a) -> std::shared_ptr<const img::ColorKernelOp> {
    // One image, 9 scalars, 15 zone values, 6 vectors for the hue bands and 3 balances make 34.
    // The index i runs on through the loops, so the reading order is the contract.
    if (a.size() != 34 || !img::argImage(a, 0)) return nullptr;
    PositiveUniforms u{};
    float* scalars[9] = {&u.exposure, &u.contrast, &u.saturation, &u.highlights, &u.shadows,
                         &u.whites,   &u.blacks,   &u.temperature, &u.tint};
    size_t i = 1;
    for (float* s : scalars) {
      auto v = img::argFloat(a, i++);
      if (!v) return nullptr;
      *s = *v;
    }
    for (auto& z : u.zone)
      for (float& c : z) {
        auto v = img::argFloat(a, i++);
        if (!v) return nullptr;
        c = *v;
      }
    for (float* dst : {u.hslHue, u.hslSat, u.hslLum})
      for (int half = 0; half < 2; ++half) {
        auto v = img::argVec4(a, i++);
        if (!v) return nullptr;
        dst[4 * half] = v->x, dst[4 * half + 1] = v->y, dst[4 * half + 2] = v->z, dst[4 * half + 3] = v->w;
      }
    for (float& b : u.balance) {
      auto v = img::argFloat(a, i++);
      if (!v) return nullptr;
      b = *v;
    }
    return std::make_shared<RestorePositiveOp>(u);
  });
}

}  // namespace kv
