// Per-pixel maths of the camera-profile kernels: kvDcpTable (a hue/saturation/value table lookup)
// and kvDcpTone (a hue-preserving tone curve). Float32, as the kernels run.
// Negative components pass through unchanged; values above 1 keep their scale.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kv::dcp {

inline float srgbEncode(float x) { return x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f; }
inline float srgbDecode(float x) { return x <= 0.04045f ? x / 12.92f : std::pow((x + 0.055f) / 1.055f, 2.4f); }

// floor(v) held to [0, hi]; NaN lands on 0, so a damaged pixel never indexes outside the table.
// Truncation is floor for v >= 0 and, unlike std::floor without SSE4.1, no library call.
inline int cellIndex(float v, int hi) {
  if (!(v >= 0.0f)) return 0;
  if (v >= float(hi)) return hi;
  return int(v);
}

inline float mix(float a, float b, float t) { return a * (1 - t) + b * t; }

struct TableUniforms { int hue, sat, val; bool sRGB; };

// `cells`: the table's RGBA pixels, row vi·hue + hi (from the bottom) `rowStride` floats apart.
inline void tablePixel(const TableUniforms& u, const float* cells, size_t rowStride, const float* in, float* out) {
  float c[3], neg[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = in[k] > 0 ? in[k] : 0.0f;
    neg[k] = in[k] - c[k];
  }
  const float r = c[0], g = c[1], b = c[2];
  const float v = std::max(r, std::max(g, b));
  const float gap = v - std::min(r, std::min(g, b));
  float h = 0, s = 0;
  if (gap > 0) {
    if (r == v) {
      h = (g - b) / gap;
      if (h < 0) h += 6;
    } else if (g == v) {
      h = 2 + (b - r) / gap;
    } else {
      h = 4 + (r - g) / gap;
    }
    s = gap / v;
  }
  const float vIn = std::min(v, 1.0f);
  const float vEnc = u.sRGB ? srgbEncode(vIn) : vIn;
  const float hS = u.hue < 2 ? 0.0f : h * float(u.hue) / 6.0f;
  const float sS = s * float(u.sat - 1);
  const float vS = vEnc * float(u.val - 1);

  int hLo = cellIndex(hS, u.hue - 1), hHi = hLo + 1;
  if (hLo >= u.hue - 1) {
    hLo = u.hue - 1;
    hHi = 0;
  }
  const int sLo = cellIndex(sS, u.sat - 2), sHi = sLo + 1;
  const int vLo = u.val < 2 ? 0 : cellIndex(vS, u.val - 2);
  const int vHi = u.val < 2 ? vLo : vLo + 1;
  const float hf = hS - float(hLo), sf = sS - float(sLo), vf = u.val < 2 ? 0.0f : vS - float(vLo);

  auto cell = [&](int si, int vi, int hi) { return cells + size_t(vi * u.hue + hi) * rowStride + size_t(si) * 4; };
  float d[2][3];
  for (int k = 0; k < 2; ++k) {
    const int si = k == 0 ? sLo : sHi;
    const float *a0 = cell(si, vLo, hLo), *a1 = cell(si, vLo, hHi);
    const float *b0 = cell(si, vHi, hLo), *b1 = cell(si, vHi, hHi);
    for (int j = 0; j < 3; ++j) d[k][j] = mix(mix(a0[j], a1[j], hf), mix(b0[j], b1[j], hf), vf);
  }
  const float dh = mix(d[0][0], d[1][0], sf), ds = mix(d[0][1], d[1][1], sf), dv = mix(d[0][2], d[1][2], sf);

  h += dh * 6.0f / 360.0f;
  s = std::min(s * ds, 1.0f);
  float vOut = std::clamp(vEnc * dv, 0.0f, 1.0f);
  if (u.sRGB) vOut = srgbDecode(vOut);
  if (v > 1) vOut *= v;

  float ro = vOut, go = vOut, bo = vOut;
  if (s > 0) {
    if (h < 0) h += 6;
    else if (h >= 6) h -= 6;
    const int i = cellIndex(h, 5);
    const float f = h - float(i);
    const float p = vOut * (1 - s), q = vOut * (1 - s * f), t = vOut * (1 - s * (1 - f));
    // Sectors 0-5: (v,t,p) (q,v,p) (p,v,t) (p,q,v) (t,p,v) (v,p,q), as selects rather than a jump table.
    ro = i == 0 || i == 5 ? vOut : i == 1 ? q : i == 4 ? t : p;
    go = i == 1 || i == 2 ? vOut : i == 0 ? t : i == 3 ? q : p;
    bo = i == 3 || i == 4 ? vOut : i == 2 ? t : i == 5 ? q : p;
  }
  out[0] = ro + neg[0];
  out[1] = go + neg[1];
  out[2] = bo + neg[2];
  out[3] = in[3];
}

struct ToneUniforms { int n; float slope; };

// `samples`: the curve's RGBA pixels; the level is the first component of each.
inline float curveValue(const ToneUniforms& u, const float* samples, float z) {
  if (z > 1) return samples[size_t(u.n - 1) * 4] + u.slope * (z - 1);
  const float p = std::min(z, 1.0f) * float(u.n - 1);
  const int i = cellIndex(p, u.n - 2);
  const float a = samples[size_t(i) * 4], b = samples[size_t(i + 1) * 4];
  return a + (b - a) * (p - float(i));
}

inline void tonePixel(const ToneUniforms& u, const float* samples, const float* in, float* out) {
  float c[3], neg[3];
  for (int k = 0; k < 3; ++k) {
    c[k] = in[k] > 0 ? in[k] : 0.0f;
    neg[k] = in[k] - c[k];
  }
  const float mx = std::max(c[0], std::max(c[1], c[2])), mn = std::min(c[0], std::min(c[1], c[2]));
  const float ta = curveValue(u, samples, mx), tb = curveValue(u, samples, mn);
  if (mx > mn) {
    for (int j = 0; j < 3; ++j) out[j] = tb + (c[j] - mn) * (ta - tb) / (mx - mn) + neg[j];
  } else {
    for (int j = 0; j < 3; ++j) out[j] = ta + neg[j];
  }
  out[3] = in[3];
}

}  // namespace kv::dcp
