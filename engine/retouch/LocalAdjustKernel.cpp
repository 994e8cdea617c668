/*
 * Applies the local adjustments to masked pixels and supplies the small kernels that prepare
 * images for them. localAdjustLRKernel checks its arguments and builds a LocalAdjustOp, whose
 * process gathers the samples of each pixel and passes them to localAdjustPixel. There the table
 * rows, the shift away from a given colour, the saturation changes and the detail gain run in that
 * order, each on the result of the one before. darkChannel, guidedAB and guidedApply form a
 * separate chain for a guided filter.
 */
#include "engine/retouch/LocalAdjustKernel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "engine/platform/image/KernelCompiler.hpp"
#include "engine/retouch/MaskKernels.hpp"

namespace kv {

namespace {

using img::ColorKernelOp;
using img::ColorSpan;
using img::KernelArgs;

constexpr float kWr = 0.2880402f, kWg = 0.7118741f, kWb = 0.0000857f;  // luminance of linear ProPhoto
// A table row holds 256 curve entries, and its settings sit at pixel 257; localAdjustPixel steps
// through the table by this width.
constexpr int kRowPixels = 260;
constexpr float kLog2Mid = -2.4739312f;  // log2(0.18)

inline float lum(const float* p) { return p[0] * kWr + p[1] * kWg + p[2] * kWb; }
// L* of a linear value, with ylin as its inverse; the two branches meet near L* 8. 0.18 gives
// about 49.5, and values above 1 give more than 100.
inline float lstar(float v) { return v > 0.008856f ? 116.0f * std::cbrt(v) - 16.0f : 903.3f * std::max(v, 0.0f); }
inline float ylin(float L) {
  if (L > 8) {
    const float f = (L + 16) / 116;
    return f * f * f;
  }
  return std::max(L, 0.0f) / 903.3f;
}
inline float mixf(float a, float b, float t) { return a + (b - a) * t; }

// The curve row's value (0..1) for L* L on channel c, linear between the 256 entries.
inline float curveAt(const float* row, float L, int c) {
  // L* 50 lands at 127.5, halfway between entries 127 and 128. The index stops at 254 so that L*
  // 100 still has a right neighbour, reached with fraction 1.
  const float pos = std::clamp(L / 100 * 255, 0.0f, 255.0f);
  const int j = std::min(int(pos), 254);
  const float f = pos - float(j);
  return mixf(row[4 * j + c], row[4 * (j + 1) + c], f);
}

// Bilinear lookup in the first channel of an N × N table, u along a row and v across rows.
// Positions outside take the edge value, and a table too small to interpolate gives no gain.
inline float gridAt(const float* g, int N, float u, float v) {
  if (N < 2) return 0;
  u = std::clamp(u, 0.0f, float(N - 1));
  v = std::clamp(v, 0.0f, float(N - 1));
  const int cu = std::min(int(u), N - 2), cv = std::min(int(v), N - 2);
  const float fu = u - float(cu), fv = v - float(cv);
  const float g00 = g[4 * (cv * N + cu)], g01 = g[4 * (cv * N + cu + 1)];
  const float g10 = g[4 * ((cv + 1) * N + cu)], g11 = g[4 * ((cv + 1) * N + cu + 1)];
  return mixf(mixf(g00, g01, fu), mixf(g10, g11, fu), fv);
}

// Saturation factor k about the pixel's mid value (k < 1) or its maximum (k > 1), the boost
// weakened towards pure red down to `floor` within `width` degrees of hue.
inline void satK(float* p, float k, float floor, float width) {
  // k = 0 collapses the channels onto the mid value, which is grey; k = 1 matches neither branch
  // and changes nothing.
  if (k < 1) {
    const float mid = (std::max({p[0], p[1], p[2]}) + std::min({p[0], p[1], p[2]})) / 2;
    const float kk = std::max(k, 0.0f);
    for (int c = 0; c < 3; ++c) p[c] = mid + (p[c] - mid) * kk;
  } else if (k > 1) {
    float q[3];
    for (int c = 0; c < 3; ++c) q[c] = std::pow(std::max(p[c], 0.0f), 1 / 2.2f);
    const float mx = std::max({q[0], q[1], q[2]}), mn = std::min({q[0], q[1], q[2]}), span = mx - mn;
    float H = 0;
    if (span > 0) {
      if (mx == q[0]) H = 60 * std::fmod((q[1] - q[2]) / span, 6.0f);
      else if (mx == q[1]) H = 60 * ((q[2] - q[0]) / span + 2);
      else H = 60 * ((q[0] - q[1]) / span + 4);
      // fmod keeps the sign of its operand, so hues just below red come out negative: (1, 0, 0.5)
      // gives -30, which becomes 330.
      if (H < 0) H += 360;
    }
    // The distance to red is taken the short way round the circle. With floor 0.5 and width 40,
    // hue 350 is 10 degrees away, the weight is 0.75 and hm is 0.625.
    const float hm = 1 - (1 - floor) * std::max(0.0f, 1 - std::min(H, 360 - H) / width);
    const float kk = 1 + (k - 1) * hm;
    // The largest channel stays put and the others move away from it, on gamma-coded values,
    // stopping at 0.
    for (int c = 0; c < 3; ++c) p[c] = std::pow(std::max(mx - (mx - q[c]) * kk, 0.0f), 2.2f);
  }
}

}  // namespace

void localAdjustPixel(const LocalAdjustUniforms& u, const LocalAdjustInputs& in, const float* src, float* out) {
  const float a = std::clamp(in.mask, 0.0f, 1.0f) * u.p1.x;
  // Written as a negation so that a NaN also takes the copy path. The copy is skipped when output
  // and source are the same pixel.
  if (!(a > 0)) {
    if (out != src) std::memcpy(out, src, 16);
    return;
  }
  float p[3] = {std::max(src[0], 0.0f), std::max(src[1], 0.0f), std::max(src[2], 0.0f)};
  const float alpha = src[3];
  // Stops from mid grey, taken before any edit, so the detail terms at the end measure the source
  // and not the adjusted colour.
  const float l0 = std::log2(std::max(lum(p), 1e-7f) / 0.18f);

  for (int i = 0; i < u.rows; ++i) {
    const float* row = in.lut + 4 * kRowPixels * i;
    const float* w = row + 4 * 257;
    float res[3];
    if (w[0] > 2.5f) {
      float q[3];
      for (int c = 0; c < 3; ++c) q[c] = std::pow(p[c], 1 / 2.2f);
      // h and e are the lightness and the channel spread of the HSL model, on gamma-coded values.
      // Only h goes through the table or grid; the colour is rebuilt around the new lightness h2.
      const float top = std::max({q[0], q[1], q[2]}), bot = std::min({q[0], q[1], q[2]});
      const float h = (top + bot) / 2, e = top - bot;
      float h2;
      if (w[2] > 0.5f) {
        const float z = u.p6.x;
        const float lp = std::log2(std::max(lum(p), 1e-7f)) - z;
        // Adding kLog2Mid turns stops from 0.18 into a plain log2, the scale lp uses, so both grid
        // coordinates share one origin.
        const float lc = in.cx + kLog2Mid - z;
        const float g = gridAt(in.grid, int(u.p6.w), (lp - u.p6.y) * u.p6.z, (lc - u.p6.y) * u.p6.z);
        // The gain is in stops of linear light, but h is gamma-coded, hence the division by 2.2.
        h2 = h * std::exp2(g / 2.2f);
      } else {
        const float lin = std::pow(h, 2.2f), Ls = lstar(lin);
        // The curve ends at L* 100; any excess is added back, so highlights above white are kept
        // instead of flattened.
        const float Lo = curveAt(row, Ls, 1) * 100 + std::max(Ls - 100, 0.0f);
        h2 = h * std::pow(ylin(Lo) / std::max(lin, 1e-7f), 1 / 2.2f);
      }
      const float r0 = std::max(1 - std::fabs(2 * h - 1), 1e-6f), r2 = std::max(1 - std::fabs(2 * h2 - 1), 1e-6f);
      const float f = top > 1 ? 0.0f : w[1];
      // Blends two ways of carrying the spread: in proportion to lightness, or at constant HSL
      // saturation. Moving h from 0.5 to 0.75 makes e 1.5 times as large the first way and half as
      // large the second. The second needs values within 0..1, so f is 0 once a channel exceeds 1.
      const float e2 = mixf(e * h2 / std::max(h, 1e-6f), e / r0 * r2, f);
      const float hi = std::max(top, 1.0f), scale = e2 / std::max(e, 1e-9f);
      for (int c = 0; c < 3; ++c) res[c] = std::pow(std::clamp(h2 + (q[c] - h) * scale, 0.0f, hi), 2.2f);
    } else {
      for (int c = 0; c < 3; ++c) {
        const float Lc = lstar(p[c]);
        res[c] = ylin(curveAt(row, Lc, c) * 100 + std::max(Lc - 100, 0.0f));
      }
    }
    // Mixed in by the mask weight before the next row runs, so rows build on each other and their
    // order matters.
    for (int c = 0; c < 3; ++c) p[c] = mixf(p[c], res[c], a);
  }

  if (u.p4.z > 0) {
    const float k = std::clamp(in.d / std::max(u.p5.w, 1e-4f), 0.0f, 1.0f);
    // Dividing by tau below 1 pushes a colour away from A. With p4.z = 0.5 and k = 1, tau is 0.5,
    // and 0.6 against A = 0.8 becomes 0.4. p4.w is the lower limit of tau.
    const float tau = std::max(1 - u.p4.z * k, u.p4.w);
    const float A[3] = {u.p5.x, u.p5.y, u.p5.z};
    for (int c = 0; c < 3; ++c) p[c] = mixf(p[c], std::max((p[c] - A[c]) / tau + A[c], 0.0f), a);
  }

  const float dz = u.p2.x * a;
  // dz = -0.25 gives k = 1 + 0.5 · p2.y. A floor of 1 switches off the weakening near red.
  if (dz < 0) satK(p, 1 + dz / -0.5f * u.p2.y, 1, 1);
  const float x = u.p3.x * a;
  if (x != 0) {
    // Piecewise linear in x and continuous at the joins: -1 gives 0 (grey), 0 gives 1, 0.5 gives
    // p3.y and 1 gives p3.z.
    float k;
    if (x < 0) k = 1 + x;
    else if (x <= 0.5f) k = 1 + (u.p3.y - 1) * x / 0.5f;
    else k = u.p3.y + (u.p3.z - u.p3.y) * (x - 0.5f) / 0.5f;
    satK(p, k, u.p4.x, u.p4.y);
  }

  float delta = 0;
  if (u.p1.y != 0 || u.p1.z != 0) {
    const float fine = l0 - in.t;
    // Falls from 1 to 0.4 as the difference grows from 0.4 to 1.6 stops, so strong edges get less
    // of the p1.y boost than fine texture.
    const float tame = 1 - 0.6f * smoothstep(0.4f, 1.6f, std::fabs(fine));
    delta = u.p1.y * a * 1.1f * std::clamp(fine, -1.0f, 1.0f) * tame + u.p1.z * a * 0.78f * std::clamp(fine, -0.8f, 0.8f);
  }
  if (u.p1.w != 0) {
    const float det = std::clamp(l0 - in.b, -2.5f, 2.5f);
    // The weight is 1 at mid grey and sinks towards 0.35 in deep shadows and bright highlights; at
    // 3.2 stops away it is about 0.59.
    delta += u.p1.w * a * 0.85f * det * (0.35f + 0.65f * std::exp(-(l0 / 3.2f) * (l0 / 3.2f)));
  }
  // The detail terms add up in stops and become one factor for all three channels, which keeps the
  // ratios between them.
  const float gain = delta != 0 ? std::exp2(delta) : 1.0f;
  for (int c = 0; c < 3; ++c) out[c] = std::max(p[c] * gain, 0.0f);
  out[3] = alpha;
}

namespace {

class LocalAdjustOp final : public img::GeneralKernelOp {
 public:
  explicit LocalAdjustOp(LocalAdjustUniforms u) : u_(u) {}
  void process(const img::GeneralSpan& s) const override {
    const img::Sampler* sm = s.samplers;
    const long iy = long(std::floor(s.y));
    // The tables are one-row images at the origin, held whole by their samplers.
    const float* lut = sm[4].pixel(0, 0);
    const float* grid = sm[6].pixel(0, 0);
    const float zero[4] = {0, 0, 0, 0};
    const auto red = [&](const img::Sampler& x, long ix) {
      const float* q = x.pixel(ix, iy);
      return q ? q[0] : 0.0f;
    };
    for (long i = 0; i < s.count; ++i) {
      const long ix = long(std::floor(s.x)) + i;
      const float* src = sm[0].pixel(ix, iy);
      float* o = s.out + 4 * i;
      if (!src) src = zero;
      const float m = red(sm[1], ix);
      // Tested before the other samplers are read, so pixels outside the mask cost only a copy.
      if (!(m * u_.p1.x > 0)) {
        std::memcpy(o, src, 16);
        continue;
      }
      const LocalAdjustInputs in{m, red(sm[2], ix), red(sm[3], ix), red(sm[5], ix), red(sm[7], ix),
                                 lut ? lut : zero, grid ? grid : zero};
      localAdjustPixel(u_, in, src, o);
    }
  }

 private:
  LocalAdjustUniforms u_;
};

bool finite4(const img::Vec4& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z) && std::isfinite(v.w); }

// Wraps a function of one pixel as a colour kernel. The factory refuses anything but a single
// image argument.
template <class F>
std::optional<img::ColorKernel> unaryKernel(const char* name, F per) {
  class Op final : public ColorKernelOp {
   public:
    explicit Op(F f) : f_(f) {}
    void process(const ColorSpan& s) const override {
      for (long i = 0; i < s.count; ++i) f_(s.in[0] + 4 * i, s.out + 4 * i);
    }

   private:
    F f_;
  };
  return img::compileColorKernel(name, [per](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    if (a.size() != 1 || !img::argImage(a, 0)) return nullptr;
    return std::make_shared<Op>(per);
  });
}

// log2 of the smallest channel after a matrix whose rows each sum to about 1, so greys stay grey.
// The floor of 1/256 limits the result to -8.
inline float darkLog(const float* p) {
  const float r = 2.0340763f * p[0] - 0.7273343f * p[1] - 0.3067417f * p[2];
  const float g = -0.2288135f * p[0] + 1.2317302f * p[1] - 0.0029169f * p[2];
  const float b = -0.0085698f * p[0] - 0.1532866f * p[1] + 1.1618565f * p[2];
  return std::log2(std::max(std::min({r, g, b}), 1.0f / 256));
}

}  // namespace

const std::optional<img::GeneralKernel>& localAdjustLRKernel() {
  static const auto k = img::compileGeneralKernel("localAdjustLR", [](const KernelArgs& a) -> std::shared_ptr<const img::GeneralKernelOp> {
    if (a.size() != 15) return nullptr;
    for (size_t i = 0; i < 8; ++i)
      if (!img::argImage(a, i)) return nullptr;
    const auto rows = img::argFloat(a, 8);
    // The negated comparison also rejects a NaN row count.
    if (!rows || !(*rows >= 0) || *rows > 10) return nullptr;
    LocalAdjustUniforms u;
    img::Vec4* p[6] = {&u.p1, &u.p2, &u.p3, &u.p4, &u.p5, &u.p6};
    for (size_t i = 0; i < 6; ++i) {
      const auto v = img::argVec4(a, 9 + i);
      if (!v || !finite4(*v)) return nullptr;
      *p[i] = *v;
    }
    u.rows = int(*rows);
    // The grid is N×N: a larger N than the grid image holds would read past it.
    if (!(u.p6.w == 0 || u.p6.w == 64)) return nullptr;
    return std::make_shared<LocalAdjustOp>(u);
  });
  return k;
}

// The table and the grid are read through a pointer to their first pixel, so they are needed whole
// whatever area is drawn. Every other input is read only at the output pixel.
img::RegionOfInterest localAdjustLRROI(const img::Rect& lutExtent, const img::Rect& gridExtent) {
  return [lutExtent, gridExtent](int index, const img::Rect& dest) {
    if (index == 4) return lutExtent;
    if (index == 6) return gridExtent;
    return dest;
  };
}

const std::optional<img::ColorKernel>& logLumKernel() {
  static const auto k = unaryKernel("logLum", [](const float* p, float* o) {
    // The same formula as l0 in localAdjustPixel, so differences between the two are in stops:
    // 0.18 gives 0 and 0.72 gives 2.
    o[0] = o[1] = o[2] = std::log2(std::max(lum(p), 1e-7f) / 0.18f);
    o[3] = 1;
  });
  return k;
}

const std::optional<img::ColorKernel>& darkChannelKernel() {
  static const auto k = unaryKernel("darkChannel", [](const float* p, float* o) {
    const float l = darkLog(p);
    // Stores the value and its square, so that averaging this image yields the mean and mean
    // square from which guidedAB takes a variance.
    o[0] = l, o[1] = l * l, o[2] = 0, o[3] = 1;
  });
  return k;
}

const std::optional<img::ColorKernel>& guidedABKernel() {
  static const auto k = unaryKernel("guidedAB", [](const float* p, float* o) {
    // Mean square less squared mean is the variance, held at 0 against rounding. A variance of 0.3
    // gives a = 0.5; a flat area gives a = 0, leaving just the mean.
    const float r = p[0], v = std::max(p[1] - r * r, 0.0f), a = v / (v + 0.3f);
    o[0] = a, o[1] = r * (1 - a), o[2] = 0, o[3] = 1;
  });
  return k;
}

const std::optional<img::ColorKernel>& guidedApplyKernel() {
  class Op final : public ColorKernelOp {
   public:
    void process(const ColorSpan& s) const override {
      for (long i = 0; i < s.count; ++i) {
        const float* p = s.in[0] + 4 * i;
        const float* ab = s.in[1] + 4 * i;
        float* o = s.out + 4 * i;
        // Evaluates the linear model a · x + b on the pixel's own dark value and leaves the log
        // domain.
        o[0] = o[1] = o[2] = std::exp2(ab[0] * darkLog(p) + ab[1]);
        o[3] = 1;
      }
    }
  };
  static const auto k = img::compileColorKernel("guidedApply", [](const KernelArgs& a) -> std::shared_ptr<const ColorKernelOp> {
    if (a.size() != 2 || !img::argImage(a, 0) || !img::argImage(a, 1)) return nullptr;
    return std::make_shared<Op>();
  });
  return k;
}

}  // namespace kv
