// Lets the compiler compute both sides of the selects of the vector maths; results are unchanged,
// and without it the loops stay scalar.
#pragma GCC optimize("no-trapping-math")

#include <cmath>
#include <memory>

#include "engine/platform/image/Node.hpp"
#include "engine/platform/image/TileKernel.hpp"
#include "engine/retouch/NoiseKernelMath.hpp"
#include "engine/retouch/NoiseKernels.hpp"
#include "engine/retouch/NoisePlanes.hpp"

namespace kv {

namespace {

using noise::expv;
using noise::kLog2e;
using noise::Plane;

// One point of the 7 × 7 grid (centre left out) at (i, j)·u: whole-pixel offset, bilinear
// fraction, and the two spatial weights.
struct Tap {
  long ox, oy;
  float wx, wy;
  float spatial;   // r²/8 in log2 units, subtracted from the exponent
  float gaussian;  // exp(−r²/2) of the small Gaussian mean
  float fdx, fdy;  // the offset itself, for the edge branch
};

struct Uniforms {
  float luma[3], center[3];
  float factor, amount, u, keep, tauK, edgeLo, edgeHi, edgeFloor, rawTol, zone;
};

// Σ w·y, Σ w and Σ g·y over the grid for `n` pixels of a row; `nb` is the pre-blurred level
// plane at the row's first pixel. ~1.5 k flops a pixel: the whole pass's cost.
KV_KERNEL_CLONES
void plainSums(const float* nb, long planeW, const Tap* taps, int count, long n, const float* soft,
               const float* a, float* num, float* wsum, float* small) {
  for (long x = 0; x < n; ++x) num[x] = wsum[x] = small[x] = 0;
  for (int t = 0; t < count; ++t) {
    const Tap& tp = taps[t];
    const float* r0 = nb + tp.oy * planeW + tp.ox;
    const float* r1 = r0 + planeW;
    const float wx = tp.wx, wy = tp.wy, sp = tp.spatial, g = tp.gaussian;
    if (wx == 0 && wy == 0) {
#pragma omp simd
      for (long x = 0; x < n; ++x) {
        const float y = r0[x], d = y - soft[x];
        const float w = noise::weight2(-d * d * a[x] - sp);
        num[x] += w * y, wsum[x] += w, small[x] += g * y;
      }
    } else {
#pragma omp simd
      for (long x = 0; x < n; ++x) {
        const float top = r0[x] + (r0[x + 1] - r0[x]) * wx, bot = r1[x] + (r1[x + 1] - r1[x]) * wx;
        const float y = top + (bot - top) * wy, d = y - soft[x];
        const float w = noise::weight2(-d * d * a[x] - sp);
        num[x] += w * y, wsum[x] += w, small[x] += g * y;
      }
    }
  }
}

// Per pixel of a row: the centre and pre-blurred levels, the modelled noise there, the shrunk
// target of the range weights and the range weights' scale.
KV_KERNEL_CLONES
void prepareRow(const Uniforms& U, const float* ysRow, const float* ynRow, long n, float* y0, float* b0, float* soft,
                float* a, float* sl, float* sc) {
#pragma omp simd
  for (long x = 0; x < n; ++x) {
    y0[x] = ysRow[x];
    b0[x] = ynRow[x];
    const float e = y0[x] - b0[x];
    sl[x] = noise::sigmaAt(b0[x], U.luma);
    sc[x] = noise::sigmaAt(b0[x], U.center);
    const float shrunk = std::fabs(e) - U.tauK * sc[x];
    soft[x] = b0[x] + (e > 0 ? 1.0f : (e < 0 ? -1.0f : 0.0f)) * (shrunk > 0 ? shrunk : 0.0f);
    const float sr = U.factor * sl[x];
    a[x] = 0.5f * kLog2e / (sr * sr);
  }
}

KV_KERNEL_INLINE float bilinear(const float* r0, long planeW, const Tap& t, long x) {
  const float* p = r0 + t.oy * planeW + t.ox + x;
  const float top = p[0] + (p[1] - p[0]) * t.wx, bot = p[planeW] + (p[planeW + 1] - p[planeW]) * t.wx;
  return top + (bot - top) * t.wy;
}

// How much of an edge each pixel sits on: the largest one-step level difference against the noise.
KV_KERNEL_CLONES
void edgeWeights(const Uniforms& U, const float* nb, long planeW, const Tap* steps, long n, const float* b0,
                 const float* sl, const float* sc, float* edge) {
#pragma omp simd
  for (long x = 0; x < n; ++x) {
    const float d0 = std::fabs(bilinear(nb, planeW, steps[0], x) - b0[x]);
    const float d1 = std::fabs(bilinear(nb, planeW, steps[1], x) - b0[x]);
    const float d2 = std::fabs(bilinear(nb, planeW, steps[2], x) - b0[x]);
    const float d3 = std::fabs(bilinear(nb, planeW, steps[3], x) - b0[x]);
    const float m = noise::maxf(noise::maxf(d0, d1), noise::maxf(d2, d3));
    const float sg = noise::maxf(sl[x], U.edgeFloor * sc[x]);
    edge[x] = U.zone * noise::smoothstep(U.edgeLo * sg, U.edgeHi * sg, m);
  }
}

// The new level mixed in by `amount`; every channel moves by the same log amount:
// exp(ln(max(p, 1e-5)) + delta).
KV_KERNEL_CLONES
void writeRow(const Uniforms& U, const float* src, long n, const float* y0, const float* den, const float* small,
              float gaussianSum, float* out) {
#pragma omp simd
  for (long x = 0; x < n; ++x) {
    const float sm = (y0[x] + small[x]) / gaussianSum;
    const float result = noise::mix(y0[x], den[x] + U.keep * (sm - den[x]), U.amount);
    const float f = expv(result - y0[x]);
    const float* p = src + 4 * x;
    out[4 * x] = noise::maxf(p[0], noise::kFloor) * f;
    out[4 * x + 1] = noise::maxf(p[1], noise::kFloor) * f;
    out[4 * x + 2] = noise::maxf(p[2], noise::kFloor) * f;
    out[4 * x + 3] = p[3];
  }
}

Tap tapAt(double dx, double dy, float r2) {
  const double fx = std::floor(dx), fy = std::floor(dy);
  return {long(fx), long(fy), float(dx - fx), float(dy - fy), r2 / 8 * kLog2e, std::exp(-r2 / 2), float(dx), float(dy)};
}

class LumaDenoiseOp final : public img::TileKernelOp {
 public:
  explicit LumaDenoiseOp(const Uniforms& u) : u_(u) {
    for (int j = -3; j <= 3; ++j)
      for (int i = -3; i <= 3; ++i) {
        if (i == 0 && j == 0) continue;
        taps_[n_] = tapAt(i * double(u.u), j * double(u.u), float(i * i + j * j));
        gaussianSum_ += taps_[n_++].gaussian;
      }
    const double s = u.u;
    steps_[0] = tapAt(s, 0, 0), steps_[1] = tapAt(-s, 0, 0), steps_[2] = tapAt(0, s, 0), steps_[3] = tapAt(0, -s, 0);
    const double k = 0.70710678 * s;
    diagonals_[0] = tapAt(k, k, 0), diagonals_[1] = tapAt(-k, -k, 0);
    diagonals_[2] = tapAt(k, -k, 0), diagonals_[3] = tapAt(-k, k, 0);
  }

  void process(const img::TileSpan& s) const override {
    const img::Sampler& src = s.samplers[0];
    const img::Sampler& nbs = s.samplers[1];
    const long n = s.area.width;
    const img::IRect rs = src.region(), rn = nbs.region();
    img::Scratch planes(size_t(rs.width * rs.height + rn.width * rn.height));
    noise::levelPlane(src, planes.data());
    noise::levelPlane(nbs, planes.data() + rs.width * rs.height);
    const Plane ys{planes.data(), rs}, yn{planes.data() + rs.width * rs.height, rn};
    const noise::RowArrays rows(n, 11);
    float *y0 = rows[0], *b0 = rows[1], *soft = rows[2], *a = rows[3], *sl = rows[4], *sc = rows[5], *num = rows[6],
          *wsum = rows[7], *small = rows[8], *edge = rows[9], *den = rows[10];
    const Uniforms& U = u_;
    for (long r = 0; r < s.area.height; ++r) {
      const long Y = s.area.y + r, X0 = s.area.x;
      const float* ynRow = yn.row(Y) + X0;
      prepareRow(U, ys.row(Y) + X0, ynRow, n, y0, b0, soft, a, sl, sc);
      plainSums(ynRow, rn.width, taps_, n_, n, soft, a, num, wsum, small);
      for (long x = 0; x < n; ++x) den[x] = (y0[x] + num[x]) / (1 + wsum[x]);
      if (U.zone > 0) {
        edgeWeights(U, ynRow, rn.width, steps_, n, b0, sl, sc, edge);
        for (long x = 0; x < n; ++x)
          if (edge[x] > 0)
            den[x] = noise::mix(den[x], edgeEstimate(ys, yn, X0 + x, Y, y0[x], b0[x], sl[x], sc[x]),
                                edge[x]);
      }
      writeRow(U, src.pixel(X0, Y), n, y0, den, small, gaussianSum_, s.out + size_t(r) * s.stride);
    }
  }

 private:
  // The estimate across an edge: neighbours weighted by their pre-blurred level and by the raw
  // level along the edge direction, so the edge is not smeared. Only pixels near edges take it.
  float edgeEstimate(const Plane& ys, const Plane& yn, long X, long Y, float y0, float b0, float sl, float sc) const {
    const Uniforms& U = u_;
    const float* ynC = yn.row(Y) + X;
    const float* ysC = ys.row(Y) + X;
    const long wn = yn.region.width, ws = ys.region.width;
    const float dxp = bilinear(ynC, wn, steps_[0], 0) - b0, dxm = bilinear(ynC, wn, steps_[1], 0) - b0;
    const float dyp = bilinear(ynC, wn, steps_[2], 0) - b0, dym = bilinear(ynC, wn, steps_[3], 0) - b0;
    const float dpp = bilinear(ynC, wn, diagonals_[0], 0) - b0, dmm = bilinear(ynC, wn, diagonals_[1], 0) - b0;
    const float dpm = bilinear(ynC, wn, diagonals_[2], 0) - b0, dmp = bilinear(ynC, wn, diagonals_[3], 0) - b0;
    const float hd = (dxp * dxp + dxm * dxm - dyp * dyp - dym * dym) / 4;
    const float jxy = (dpp * dpp + dmm * dmm - dpm * dpm - dmp * dmp) / 4;
    const float rt = std::sqrt(hd * hd + jxy * jxy);
    const float ax = hd >= 0 ? hd + rt : jxy, ay = hd >= 0 ? jxy : rt - hd;
    const float len = std::sqrt(ax * ax + ay * ay);
    const float u3 = U.u / 3;
    const float ox = len > 0 ? -ay / len * u3 : 0, oy = len > 0 ? ax / len * u3 : u3;
    const float sr = U.factor * sl;
    const float su = U.rawTol * std::sqrt(sc * sc + sl * sl);
    const float ig = 0.5f * kLog2e / (sr * sr), ir = 0.5f * kLog2e / (su * su);
    float sum = y0, wsum = 1;
    for (int t = 0; t < n_; ++t) {
      const Tap& tp = taps_[t];
      const float g = bilinear(ynC, wn, tp, 0);
      const float raw = (along(ysC, ws, tp.fdx - ox, tp.fdy - oy) + bilinear(ysC, ws, tp, 0) +
                         along(ysC, ws, tp.fdx + ox, tp.fdy + oy)) * (1.0f / 3.0f);
      const float dg = g - b0, dr = raw - y0;
      const float w = noise::weight2(-dg * dg * ig - dr * dr * ir - tp.spatial);
      sum += w * raw, wsum += w;
    }
    return sum / wsum;
  }

  // Bilinear at an offset (dx, dy) from the pixel `c` points at.
  static float along(const float* c, long w, float dx, float dy) {
    const float fx = std::floor(dx), fy = std::floor(dy);
    const float wx = dx - fx, wy = dy - fy;
    const float* p = c + long(fy) * w + long(fx);
    const float top = p[0] + (p[1] - p[0]) * wx, bot = p[w] + (p[w + 1] - p[w]) * wx;
    return top + (bot - top) * wy;
  }

  Uniforms u_;
  Tap taps_[48];
  Tap steps_[4];      // one step right, left, up, down
  Tap diagonals_[4];  // (k, k), (−k, −k), (k, −k), (−k, k), k = u/√2
  int n_ = 0;
  float gaussianSum_ = 1;  // the centre's weight and the taps'
};

}  // namespace

const std::optional<img::TileKernel>& lumaDenoiseKernel() {
  static const std::optional<img::TileKernel> kernel = img::compileTileKernel(
      "lumaDenoise", [](const img::KernelArgs& a) -> std::shared_ptr<const img::TileKernelOp> {
        if (a.size() != 14 || !img::argImage(a, 0) || !img::argImage(a, 1)) return nullptr;
        const auto luma = img::argVec3(a, 2), center = img::argVec3(a, 3);
        float f[10];
        if (!luma || !center || !img::argFloats(a, 4, 10, f)) return nullptr;
        Uniforms u{{luma->x, luma->y, luma->z}, {center->x, center->y, center->z}, f[0], f[1], f[2], f[3], f[4],
                   f[5], f[6], f[7], f[8], f[9]};
        for (const float v : {u.luma[0], u.luma[1], u.luma[2], u.center[0], u.center[1], u.center[2], u.factor,
                              u.amount, u.u, u.keep, u.tauK, u.edgeLo, u.edgeHi, u.edgeFloor, u.rawTol, u.zone})
          if (!std::isfinite(v)) return nullptr;
        if (!(u.u >= 1) || !(u.factor > 0) || !(u.edgeHi > u.edgeLo)) return nullptr;
        return std::make_shared<LumaDenoiseOp>(u);
      });
  return kernel;
}

}  // namespace kv
