// The tuned denoise kernels against plain scalar versions written straight from their formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/platform/image/Filters.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/NoiseKernels.hpp"

namespace kv {
namespace {

// A float RGBA buffer over (−m, −m) … (w + m, h + m), rows bottom first, read bilinearly as the
// image layer does; edge pixels repeat beyond it.
struct Buffer {
  // w and h describe the inner area and m the margin on every side; v holds (w + 2m) × (h + 2m)
  // pixels of four floats.
  int w, h, m;
  std::vector<float> v;
  // Coordinates count from the inner area, so -m is the first stored column or row. Anything
  // further out is clamped to the border pixel.
  const float* at(int x, int y) const {
    x = std::clamp(x + m, 0, w + 2 * m - 1), y = std::clamp(y + m, 0, h + 2 * m - 1);
    return v.data() + (size_t(y) * (w + 2 * m) + x) * 4;
  }
  // Pixel centres lie at half coordinates. Sampling at x = 2.5 gives ix = 2 and wx = 0, which is
  // pixel 2 unmixed; x = 3 blends pixels 2 and 3 equally.
  std::array<double, 4> sample(double x, double y) const {
    const double fx = x - 0.5, fy = y - 0.5;
    const int ix = int(std::floor(fx)), iy = int(std::floor(fy));
    const double wx = fx - ix, wy = fy - iy;
    std::array<double, 4> o{};
    for (int c = 0; c < 4; ++c)
      o[size_t(c)] = (1 - wy) * ((1 - wx) * at(ix, iy)[c] + wx * at(ix + 1, iy)[c]) +
                     wy * ((1 - wx) * at(ix, iy + 1)[c] + wx * at(ix + 1, iy + 1)[c]);
    return o;
  }
};

// The floor keeps zero and negative values out of the logarithm.
double L(double v) { return std::log(std::max(v, 1e-5)); }
std::array<double, 3> D(const std::array<double, 4>& p) { return {L(p[0]), L(p[1]), L(p[2])}; }
// The plain mean of the three logs, with no channel weights.
double Y(const std::array<double, 3>& d) { return (d[0] + d[1] + d[2]) / 3; }
// Since d is a logarithm, x is the reciprocal of the value, and the variance is a polynomial in
// it. With the default luma numbers a value of 0.25 gives x = 4 and sqrt(0.002 + 0.0004) = 0.049.
// The floor keeps the result at 0.0001 or more, so it can be divided by.
double sigmaAt(double d, const img::Vec3& m) {
  const double x = std::exp(-d);
  return std::sqrt(std::max(m.x + m.y * x + m.z * x * x, 1e-8));
}
double smoothstep(double a, double b, double v) {
  const double t = std::clamp((v - a) / (b - a), 0.0, 1.0);
  return t * t * (3 - 2 * t);
}
double mix(double a, double b, double t) { return a * (1 - t) + b * t; }

struct LumaArgs {
  img::Vec3 luma{0.002f, 0.0001f, 0}, center{0.0008f, 0, 0};
  float factor = 2.0f, amount = 0.8f, u = 1, keep = 0.3f, zone = 0;
};

// Computes one pixel from the source and a guide picture, nb. Guide values at 48 neighbours are
// averaged by closeness in brightness and position; near strong edges a second average of source
// values is blended in. The kernel call in the test passes 3, 20, 32, 0.7 and 3 as arguments where
// the code here has them written in, so the two places must change together.
std::array<double, 4> lumaReference(const Buffer& src, const Buffer& nb, const LumaArgs& a, int ix, int iy) {
  const double dx = ix + 0.5, dy = iy + 0.5, u = a.u;
  const auto p = src.sample(dx, dy);
  const auto dp = D(p);
  const double y0 = Y(dp), b0 = Y(D(nb.sample(dx, dy))), e = y0 - b0;
  const double sl = sigmaAt(b0, a.luma), sc = sigmaAt(b0, a.center);
  const auto nbY = [&](double x, double y) { return Y(D(nb.sample(x, y))); };
  double edge = 0;
  const double dxp = nbY(dx + u, dy) - b0, dxm = nbY(dx - u, dy) - b0, dyp = nbY(dx, dy + u) - b0,
               dym = nbY(dx, dy - u) - b0;
  if (a.zone > 0) {
    const double sg = std::max(sl, 0.7 * sc);
    // The edge share is zero up to a guide difference of 20 sigma and reaches the full zone at 32.
    // With a zone of 0 the second average is skipped altogether.
    edge = a.zone * smoothstep(20 * sg, 32 * sg, std::max({std::fabs(dxp), std::fabs(dxm), std::fabs(dyp), std::fabs(dym)}));
  }
  // A source that differs from the guide by less than 3 sc counts as the guide value; beyond that
  // only the excess is kept. With sc = 0.028, a difference of 0.2 moves the centre by about 0.115.
  const double soft = b0 + (e > 0 ? 1 : e < 0 ? -1 : 0) * std::max(std::fabs(e) - 3 * sc, 0.0);
  const double sr = a.factor * sl;
  // The sums start with the pixel itself at weight 1, which is why the loop skips i = j = 0 and
  // why no divisor can be zero.
  double num = y0, den = 1, sn = y0, sw = 1, first = y0, firstW = 1;
  double ox = 0, oy = u / 3, su = 3 * std::sqrt(sc * sc + sl * sl);
  if (edge > 0) {
    const double k = 0.70710678 * u;
    const double dpp = nbY(dx + k, dy + k) - b0, dmm = nbY(dx - k, dy - k) - b0, dpm = nbY(dx + k, dy - k) - b0,
                 dmp = nbY(dx - k, dy + k) - b0;
    // hd compares the squared slopes across and up, and jxy the two diagonals. Together they give
    // the direction in which the guide changes most.
    const double hd = (dxp * dxp + dxm * dxm - dyp * dyp - dym * dym) / 4;
    const double jxy = (dpp * dpp + dmm * dmm - dpm * dpm - dmp * dmp) / 4;
    const double rt = std::sqrt(hd * hd + jxy * jxy);
    // Both forms describe the same direction. Choosing by the sign of hd avoids subtracting nearly
    // equal numbers. The offset is then turned by 90 degrees to run along the edge, a third of a
    // step long; with no direction the upright default stays.
    const double ax = hd >= 0 ? hd + rt : jxy, ay = hd >= 0 ? jxy : rt - hd, len = std::hypot(ax, ay);
    if (len > 0) ox = -ay / len * u / 3, oy = ax / len * u / 3;
  }
  for (int j = -3; j <= 3; ++j)
    for (int i = -3; i <= 3; ++i) {
      if (i == 0 && j == 0) continue;
      const double r2 = i * i + j * j, qx = dx + i * u, qy = dy + j * u;
      const double g = nbY(qx, qy);
      // Neighbours are compared with soft rather than with the noisy source, and r2 counts in
      // steps, so the falloff widens along with u.
      const double w = std::exp(-std::pow((g - soft) / sr, 2) / 2 - r2 / 8);
      num += g * w, den += w;
      // A narrower average by position alone, used below to give back some of the local detail.
      sn += g * std::exp(-r2 / 2), sw += std::exp(-r2 / 2);
      if (edge > 0) {
        const auto srcY = [&](double x, double y) { return Y(D(src.sample(x, y))); };
        const double raw = (srcY(qx - ox, qy - oy) + srcY(qx, qy) + srcY(qx + ox, qy + oy)) / 3;
        // A neighbour must agree twice here: its guide value with b0, and its source value,
        // averaged over three points along the edge, with y0.
        const double w1 = std::exp(-std::pow((g - b0) / sr, 2) / 2 - std::pow((raw - y0) / su, 2) / 2 - r2 / 8);
        first += raw * w1, firstW += w1;
      }
    }
  double estimate = num / den;
  if (edge > 0) estimate = mix(estimate, first / firstW, edge);
  // Keep moves the estimate 0.3 of the way towards the position-only average, then amount takes
  // 0.8 of the step from the original to that.
  const double result = mix(y0, estimate + a.keep * (sn / sw - estimate), a.amount);
  // The same log change is added to the three channels, which multiplies them by one factor and
  // preserves their ratios. Alpha passes through.
  return {std::exp(dp[0] + result - y0), std::exp(dp[1] + result - y0), std::exp(dp[2] + result - y0), p[3]};
}

struct ChromaArgs {
  img::Vec3 chroma{0.001f, 0.0002f, 0};
  float factor = 2.0f, amount = 0.9f, smoothness = 0.4f, u = 1;
};

// Smooths colour while holding brightness: the channels are logs with their mean removed, averaged
// over a near and a far 7 by 7 grid.
std::array<double, 4> chromaReference(const Buffer& src, const ChromaArgs& a, int ix, int iy) {
  const double dx = ix + 0.5, dy = iy + 0.5;
  const auto p = src.sample(dx, dy);
  const auto dp = D(p);
  const double y0 = Y(dp), sr = a.factor * sigmaAt(y0, a.chroma);
  const std::array<double, 3> k0 = {dp[0] - y0, dp[1] - y0, dp[2] - y0};
  std::array<double, 3> A{}, B{};
  double wa = 0, wb = 0;
  for (int j = -3; j <= 3; ++j)
    for (int i = -3; i <= 3; ++i) {
      const double r2 = i * i + j * j;
      for (const int far : {0, 1}) {
        // The near grid reaches 3 × 2 = 6 u and the far one 3 × 8 = 24 u. The far grid accepts
        // three times the colour difference.
        const double step = far ? 8 * a.u : 2 * a.u, s = far ? 3 * sr : sr;
        const auto d = D(src.sample(dx + i * step, dy + j * step));
        const double yd = Y(d);
        const std::array<double, 3> k = {d[0] - yd, d[1] - yd, d[2] - yd};
        const double dist = std::sqrt(std::pow(k[0] - k0[0], 2) + std::pow(k[1] - k0[1], 2) + std::pow(k[2] - k0[2], 2));
        const double w = std::exp(-std::pow(dist / s, 2) / 2 - r2 / 8);
        for (int c = 0; c < 3; ++c) (far ? B : A)[size_t(c)] += w * k[size_t(c)];
        (far ? wb : wa) += w;
      }
    }
  std::array<double, 3> k;
  for (int c = 0; c < 3; ++c) k[size_t(c)] = mix(k0[size_t(c)], mix(A[size_t(c)] / wa, B[size_t(c)] / wb, a.smoothness), a.amount);
  // Removing the mean again guarantees that the result's Y equals y0, whatever the averages gave.
  const double yk = (k[0] + k[1] + k[2]) / 3;
  return {std::exp(y0 + k[0] - yk), std::exp(y0 + k[1] - yk), std::exp(y0 + k[2] - yk), p[3]};
}

// Grain over a few blocks and a diagonal edge, so every branch meets both flat and edge pixels.
img::Image testImage(int w, int h) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  // A fixed seed gives both tests the same grain on each run.
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0, 1);
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      const int y = h - 1 - row;
      const float v = (x + y < w / 2 ? 0.05f : 0.25f) * ((x / 16) % 2 ? 1.3f : 1.0f);
      float* p = b->rowAs<float>(row) + 4 * x;
      p[0] = v * std::exp(0.05f * g(rng)), p[1] = 0.7f * v * std::exp(0.05f * g(rng));
      p[2] = 0.4f * v * std::exp(0.05f * g(rng)), p[3] = 1;
    }
  return img::Image::fromBitmap(*b);
}

// With a margin, the render starts at (-m, -m), so real values from outside the picture are stored
// instead of repeated edge pixels.
Buffer bufferOf(const img::Image& im, int w, int h, const img::Context& ctx, int m = 0) {
  // renderFloatRGBA gives rows top first; the buffer keeps them bottom first.
  const int W = w + 2 * m, H = h + 2 * m;
  const auto top = renderFloatRGBA(im, nullptr, {double(-m), double(-m), double(W), double(H)}, ctx);
  Buffer b{w, h, m, std::vector<float>(top.size())};
  for (int y = 0; y < H; ++y) std::copy_n(top.data() + size_t(H - 1 - y) * W * 4, size_t(W) * 4, b.v.data() + size_t(y) * W * 4);
  return b;
}

// The tolerance is relative, with a floor for values near zero: 0.25 at 2e-4 allows an error of
// 5e-5. After five reports further mismatches are only counted, which keeps a broken kernel's
// output readable.
void expectClose(const Buffer& got, const std::function<std::array<double, 4>(int, int)>& want, double tol) {
  int bad = 0;
  for (int y = 0; y < got.h; ++y)
    for (int x = 0; x < got.w; ++x) {
      const auto r = want(x, y);
      const float* g = got.at(x, y);
      for (int c = 0; c < 4; ++c)
        if (std::fabs(g[c] - r[size_t(c)]) > tol * std::max(std::fabs(r[size_t(c)]), 1e-3) && bad++ < 5)
          ADD_FAILURE() << "pixel " << x << "," << y << " channel " << c << ": " << g[c] << " want " << r[size_t(c)];
    }
}

struct LumaCase {
  const char* name;
  float u, zone, blur;
  double tolerance;
};

TEST(NoiseKernels, LumaMatchesItsPlainForm) {
  const LumaCase cases[] = {
      {"one sample a pixel", 1, 0, 0, 2e-4},
      // Off the whole-pixel grid the kernel interpolates logs, the plain form values: within 1 %
      // where a sample straddles a strong edge, far closer elsewhere.
      {"whole steps of two with the edge branch", 2, 1, 0.9f, 1e-2},
      {"fractional steps with the edge branch", 1.8f, 0.7f, 0.75f, 1e-2},
  };
  const int w = 96, h = 64;
  const auto ctx = makeCIContext(linearProPhotoColorSpace(), std::nullopt, false);
  // Clamping makes the edge pixels repeat outwards, the same rule Buffer::at follows.
  const img::Image src = testImage(w, h).clampedToExtent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const img::Image nb = c.blur > 0 ? img::filters::gaussianBlur(src, c.blur) : src;
    LumaArgs a;
    a.u = c.u, a.zone = c.zone;
    const auto out = lumaDenoiseKernel()->apply(
        {0, 0, double(w), double(h)}, [&](int, const img::Rect& r) { return r.insetBy(-4 * c.u, -4 * c.u); },
        {src, nb, a.luma, a.center, a.factor, a.amount, a.u, a.keep, 3.0f, 20.0f, 32.0f, 0.7f, 3.0f, a.zone});
    ASSERT_TRUE(out);
    // Only the guide needs a margin: beyond the border a blurred picture keeps changing, so
    // repeating its edge pixels would be wrong.
    const Buffer s = bufferOf(src, w, h, *ctx), n = bufferOf(nb, w, h, *ctx, 40), got = bufferOf(*out, w, h, *ctx);
    expectClose(got, [&](int x, int y) { return lumaReference(s, n, a, x, y); }, c.tolerance);
  }
}

TEST(NoiseKernels, ChromaMatchesItsPlainForm) {
  const int w = 96, h = 64;
  const auto ctx = makeCIContext(linearProPhotoColorSpace(), std::nullopt, false);
  const img::Image src = testImage(w, h).clampedToExtent();
  // A step of 1 keeps the samples on whole pixels and allows the tight tolerance. At 1.25 the near
  // spacing is 2.5 pixels, so interpolation comes into play.
  for (const float u : {1.0f, 1.25f}) {
    ChromaArgs a;
    a.u = u;
    // The far grid's 24 u plus one more u for interpolation. Input 0 is needed only at the pixel
    // itself, input 1 over this wider region, though both are the same picture.
    const float far = 25 * u;
    const auto out = chromaDenoiseKernel()->apply(
        {0, 0, double(w), double(h)},
        [&](int i, const img::Rect& r) { return i == 0 ? r : r.insetBy(-far, -far); },
        {src, src, a.chroma, a.factor, a.amount, a.smoothness, a.u});
    ASSERT_TRUE(out);
    const Buffer s = bufferOf(src, w, h, *ctx), got = bufferOf(*out, w, h, *ctx);
    expectClose(got, [&](int x, int y) { return chromaReference(s, a, x, y); }, u == 1 ? 2e-4 : 1e-2);
  }
}

}  // namespace
}  // namespace kv
