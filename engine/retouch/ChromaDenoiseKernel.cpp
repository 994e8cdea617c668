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

using noise::kLog2e;
using noise::Plane;

// One grid position relative to the pixel: a whole offset, and the fraction towards the next
// column and row for bilinear reading.
struct Tap {
  long ox, oy;
  float wx, wy;
  float spatial;  // r²/8 in log2 units
};

// The kernel factory fills this by position, so the field order must match the argument order
// there.
struct Uniforms {
  float chroma[3];
  float factor, amount, smoothness, u;
};

// Colour-distance-weighted sums of the colour part over one 7 × 7 grid for `n` pixels of a row;
// `kr`, `kg` are the colour planes at the row's first pixel. Blue's colour part is minus the
// sum of the other two, so |k − k0|² = dr² + dg² + (dr + dg)². ~1.5 k flops a pixel per grid.
KV_KERNEL_CLONES
void colourSums(const float* kr, const float* kg, long planeW, const Tap* taps, long n, const float* k0r,
                const float* k0g, const float* a, float* W, float* Sr, float* Sg) {
  for (long x = 0; x < n; ++x) W[x] = Sr[x] = Sg[x] = 0;
  for (int t = 0; t < 49; ++t) {
    const Tap& tp = taps[t];
    // May be negative: the colour planes have to extend around the row as far as the taps reach,
    // which is 24·u pixels for the far grid, rounded up when u is fractional.
    const long off = tp.oy * planeW + tp.ox;
    const float* r0 = kr + off;
    const float* g0 = kg + off;
    const float wx = tp.wx, wy = tp.wy, sp = tp.spatial;
    // Whole offsets need no interpolation, and this branch does not touch the next column or row.
    // When u is a whole number every tap takes it.
    if (wx == 0 && wy == 0) {
#pragma omp simd
      for (long x = 0; x < n; ++x) {
        const float cr = r0[x], cg = g0[x];
        const float dr = cr - k0r[x], dg = cg - k0g[x], db = dr + dg;
        // Colour distance and grid distance add up in the exponent. The centre tap has an exponent
        // of zero, so the weight sum that writeRow divides by is not empty.
        const float w = noise::weight2(-(dr * dr + dg * dg + db * db) * a[x] - sp);
        W[x] += w, Sr[x] += w * cr, Sg[x] += w * cg;
      }
    } else {
      const float* r1 = r0 + planeW;
      const float* g1 = g0 + planeW;
#pragma omp simd
      for (long x = 0; x < n; ++x) {
        const float rt = r0[x] + (r0[x + 1] - r0[x]) * wx, rb = r1[x] + (r1[x + 1] - r1[x]) * wx;
        const float gt = g0[x] + (g0[x + 1] - g0[x]) * wx, gb = g1[x] + (g1[x + 1] - g1[x]) * wx;
        const float cr = rt + (rb - rt) * wy, cg = gt + (gb - gt) * wy;
        const float dr = cr - k0r[x], dg = cg - k0g[x], db = dr + dg;
        const float w = noise::weight2(-(dr * dr + dg * dg + db * db) * a[x] - sp);
        W[x] += w, Sr[x] += w * cr, Sg[x] += w * cg;
      }
    }
  }
}

KV_KERNEL_CLONES
void centreRow(const float* src, long n, const float* kr, const float* kg, const float m[3], float factor, float* y0,
               float* k0r, float* k0g, float* aNear, float* aFar) {
#pragma omp simd
  for (long x = 0; x < n; ++x) {
    y0[x] = noise::level(src + 4 * x);
    k0r[x] = kr[x];
    k0g[x] = kg[x];
    const float sr = factor * noise::sigmaAt(y0[x], m);
    // Rewrites exp(-d² / 2σ²) as a power of two by scaling the exponent with log2(e). A σ of 0.1
    // gives about 72.1.
    aNear[x] = 0.5f * kLog2e / (sr * sr);
    aFar[x] = aNear[x] / 9;  // the far grid's σ is 3σR
  }
}

KV_KERNEL_CLONES
void writeRow(const float* src, long n, const float* y0, const float* k0r, const float* k0g, const float* acc,
              float smooth, float amount, float* out) {
  // The layout must match the order in which process hands these six rows to colourSums.
  const float *Wn = acc, *Rn = Wn + n, *Gn = Rn + n, *Wf = Gn + n, *Rf = Wf + n, *Gf = Rf + n;
#pragma omp simd
  for (long x = 0; x < n; ++x) {
    const float ar = Rn[x] / Wn[x], ag = Gn[x] / Wn[x];
    const float br = Rf[x] / Wf[x], bg = Gf[x] / Wf[x];
    // Blue has no plane of its own; the three colour parts sum to zero, so it follows from red and
    // green.
    const float k0b = -(k0r[x] + k0g[x]);
    // First blends the near average with the far one by smooth, then moves the pixel's own colour
    // towards the result by amount.
    const float kr = noise::mix(k0r[x], noise::mix(ar, br, smooth), amount);
    const float kg = noise::mix(k0g[x], noise::mix(ag, bg, smooth), amount);
    const float kb = noise::mix(k0b, noise::mix(-(ar + ag), -(br + bg), smooth), amount);
    // Taking the mean off keeps the three offsets summing to zero despite rounding, so the mean of
    // the exponents stays y0 and only colour changes.
    const float ky = (kr + kg + kb) * (1.0f / 3.0f);
    out[4 * x] = noise::expv(y0[x] + kr - ky);
    out[4 * x + 1] = noise::expv(y0[x] + kg - ky);
    out[4 * x + 2] = noise::expv(y0[x] + kb - ky);
    out[4 * x + 3] = src[4 * x + 3];
  }
}

// Smooths colour while keeping each pixel's level. The first sampler supplies the pixels to
// rewrite, the second the image from which the colour planes are built. The taps are fixed at
// construction and process writes no member, so all working memory belongs to the call.
class ChromaDenoiseOp final : public img::TileKernelOp {
 public:
  explicit ChromaDenoiseOp(const Uniforms& u) : u_(u) {
    int t = 0;
    for (int j = -3; j <= 3; ++j)
      for (int i = -3; i <= 3; ++i, ++t) {
        const float r2 = float(i * i + j * j);
        // Near taps are 2·u pixels apart and far taps 8·u, but both take r2 from the grid indices,
        // so the same position has the same spatial weight in either grid.
        near_[t] = tap(i * 2.0 * u.u, j * 2.0 * u.u, r2);
        far_[t] = tap(i * 8.0 * u.u, j * 8.0 * u.u, r2);
      }
  }

  void process(const img::TileSpan& s) const override {
    const img::Sampler& src = s.samplers[0];
    const img::Sampler& col = s.samplers[1];
    const img::IRect cr = col.region();
    const long n = s.area.width;
    img::Scratch planes(size_t(cr.width * cr.height) * 2);
    // Built once per tile over the whole second region, so the 98 taps of a pixel read ready
    // colour values.
    noise::colourPlanes(col, planes.data(), planes.data() + cr.width * cr.height);
    const Plane kr{planes.data(), cr}, kg{planes.data() + cr.width * cr.height, cr};
    // Five rows for the centre values and six for the sums. acc addresses the last six as one run
    // of 6·n floats, so the rows must lie next to each other.
    const noise::RowArrays rows(n, 11);
    // acc: six sums, near weight, red, green, then far weight, red, green.
    float *y0 = rows[0], *k0r = rows[1], *k0g = rows[2], *aNear = rows[3], *aFar = rows[4], *acc = rows[5];
    for (long r = 0; r < s.area.height; ++r) {
      const long Y = s.area.y + r, X0 = s.area.x;
      const float* p = src.pixel(X0, Y);
      const float* krRow = kr.row(Y) + X0;
      const float* kgRow = kg.row(Y) + X0;
      // Has to run first, as both sums need the centre colours and falloffs it writes.
      centreRow(p, n, krRow, kgRow, u_.chroma, u_.factor, y0, k0r, k0g, aNear, aFar);
      colourSums(krRow, kgRow, cr.width, near_, n, k0r, k0g, aNear, acc, acc + n, acc + 2 * n);
      colourSums(krRow, kgRow, cr.width, far_, n, k0r, k0g, aFar, acc + 3 * n, acc + 4 * n, acc + 5 * n);
      writeRow(p, n, y0, k0r, k0g, acc, u_.smoothness, u_.amount, s.out + size_t(r) * s.stride);
    }
  }

 private:
  static Tap tap(double dx, double dy, float r2) {
    // floor and not truncation keeps the fraction in 0..1 for negative offsets: -7.2 becomes -8
    // with a fraction of 0.8.
    const double fx = std::floor(dx), fy = std::floor(dy);
    // A corner tap has r2 = 18, so its spatial part is e^-2.25, about 0.105, before the conversion
    // to log2 units.
    return {long(fx), long(fy), float(dx - fx), float(dy - fy), r2 / 8 * kLog2e};
  }

  Uniforms u_;
  Tap near_[49], far_[49];
};

}  // namespace

const std::optional<img::TileKernel>& chromaDenoiseKernel() {
  // The function-local static is built on the first call and shared by all later ones.
  static const std::optional<img::TileKernel> kernel = img::compileTileKernel(
      "chromaDenoise", [](const img::KernelArgs& a) -> std::shared_ptr<const img::TileKernelOp> {
        // Expects two images, a three-part chroma vector, then factor, amount, smoothness and u;
        // any other argument list yields no operation.
        if (a.size() != 7 || !img::argImage(a, 0) || !img::argImage(a, 1)) return nullptr;
        const auto chroma = img::argVec3(a, 2);
        float f[4];
        if (!chroma || !img::argFloats(a, 3, 4, f)) return nullptr;
        const Uniforms u{{chroma->x, chroma->y, chroma->z}, f[0], f[1], f[2], f[3]};
        for (const float v : {u.chroma[0], u.chroma[1], u.chroma[2], u.factor, u.amount, u.smoothness, u.u})
          if (!std::isfinite(v)) return nullptr;
        // factor scales the σ that centreRow divides by, so it has to be positive. With u at 1 or
        // more, near taps stay at least two pixels apart.
        if (!(u.u >= 1) || !(u.factor > 0)) return nullptr;
        return std::make_shared<ChromaDenoiseOp>(u);
      });
  return kernel;
}

}  // namespace kv
