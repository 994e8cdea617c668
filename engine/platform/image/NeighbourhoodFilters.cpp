// Built-in filters that read around each pixel: blur, Lanczos scaling, morphology, sharpening.
// Each asks its input for the tile grown by its reach and works separably on the tile.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/Lanczos.hpp"
#include "engine/platform/image/Node.hpp"

namespace kv::img::filters {

namespace {

IRect grownBy(const IRect& r, long dx, long dy) { return {r.x - dx, r.y - dy, r.width + 2 * dx, r.height + 2 * dy}; }

std::vector<float> gaussianWeights(double sigma, long radius) {
  std::vector<float> w(size_t(2 * radius + 1));
  double sum = 0;
  for (long k = -radius; k <= radius; ++k) sum += (w[size_t(k + radius)] = float(std::exp(-0.5 * double(k * k) / (sigma * sigma))));
  for (auto& v : w) v = float(v / sum);
  return w;
}

// dst[y][x] = Σ w[k]·src[y][x + k] for rows of 4-channel pixels; src rows are w.size()-1 wider.
void convolveRows(const float* src, size_t srcStride, float* dst, size_t dstStride, long width, long rows,
                  const std::vector<float>& w) {
  const long taps = long(w.size());
  for (long y = 0; y < rows; ++y) {
    const float* s = src + size_t(y) * srcStride;
    float* d = dst + size_t(y) * dstStride;
    for (long x = 0; x < width; ++x) {
      float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
      const float* p = s + 4 * x;
      for (long k = 0; k < taps; ++k, p += 4) {
        const float wk = w[size_t(k)];
        a0 += wk * p[0], a1 += wk * p[1], a2 += wk * p[2], a3 += wk * p[3];
      }
      d[4 * x] = a0, d[4 * x + 1] = a1, d[4 * x + 2] = a2, d[4 * x + 3] = a3;
    }
  }
}

// dst[y][x] = Σ w[k]·src[y + k][x]; row-major accumulation keeps the reads sequential.
void convolveColumns(const float* src, size_t srcStride, float* dst, size_t dstStride, long width, long rows,
                     const std::vector<float>& w) {
  const long taps = long(w.size());
  for (long y = 0; y < rows; ++y) {
    float* d = dst + size_t(y) * dstStride;
    std::memset(d, 0, size_t(width) * 16);
    for (long k = 0; k < taps; ++k) {
      const float wk = w[size_t(k)];
      const float* s = src + size_t(y + k) * srcStride;
      for (long i = 0; i < 4 * width; ++i) d[i] += wk * s[i];
    }
  }
}

class GaussianBlurNode final : public Node {
 public:
  GaussianBlurNode(NodePtr in, double sigma)
      : in_(std::move(in)), radius_(long(std::ceil(3 * sigma))), w_(gaussianWeights(sigma, radius_)) {
    const Rect e = in_->extent();
    extent_ = e.isInfinite() ? e : e.insetBy(-double(radius_), -double(radius_));
  }
  Rect extent() const override { return extent_; }
  void produce(const RenderState& st, const IRect& r, float* dst, size_t stride) const override {
    const IRect g = grownBy(r, radius_, radius_);
    Scratch src(size_t(g.width) * size_t(g.height) * 4);
    produceRegion(*in_, st, g, src.data(), size_t(g.width) * 4);
    Scratch tmp(size_t(r.width) * size_t(g.height) * 4);
    convolveRows(src.data(), size_t(g.width) * 4, tmp.data(), size_t(r.width) * 4, r.width, g.height, w_);
    convolveColumns(tmp.data(), size_t(r.width) * 4, dst, stride, r.width, r.height, w_);
  }
  double reach() const override { return in_->reach() + double(radius_); }

 private:
  NodePtr in_;
  long radius_;
  std::vector<float> w_;
  Rect extent_;
};

// Taps of one output coordinate: source indices [first, first + weights.size()).
struct Taps {
  long first = 0;
  std::vector<float> weights;
};

Taps tapsFor(long outIndex, double scale) {
  const double fs = std::max(1.0, 1.0 / scale);  // widen the filter when reducing
  const double support = 3.0 * fs;
  const double u = (double(outIndex) + 0.5) / scale;  // source coordinate of the output centre
  const long j0 = long(std::floor(u - support)), j1 = long(std::ceil(u + support));
  Taps t;
  t.first = j0;
  double sum = 0;
  for (long j = j0; j <= j1; ++j) {
    const double w = lanczos3((double(j) + 0.5 - u) / fs);
    t.weights.push_back(float(w));
    sum += w;
  }
  if (sum != 0)
    for (auto& w : t.weights) w = float(w / sum);
  return t;
}

class LanczosNode final : public Node {
 public:
  LanczosNode(NodePtr in, double sx, double sy) : in_(std::move(in)), sx_(sx), sy_(sy) {
    const Rect e = in_->extent();
    extent_ = e.isInfinite() ? e : Rect{e.x * sx, e.y * sy, e.width * sx, e.height * sy};
  }
  Rect extent() const override { return extent_; }
  double reach() const override { return (in_->reach() + 3.0 * std::max(1.0, 1.0 / std::min(sx_, sy_))) * std::max(sx_, sy_) + 1; }
  void produce(const RenderState& st, const IRect& r, float* dst, size_t stride) const override {
    std::vector<Taps> cols(size_t(r.width)), rows(size_t(r.height));
    for (long x = 0; x < r.width; ++x) cols[size_t(x)] = tapsFor(r.x + x, sx_);
    for (long y = 0; y < r.height; ++y) rows[size_t(y)] = tapsFor(r.y + y, sy_);
    const long x0 = cols.front().first, x1 = cols.back().first + long(cols.back().weights.size());
    const long y0 = rows.front().first, y1 = rows.back().first + long(rows.back().weights.size());
    const IRect g{x0, y0, x1 - x0, y1 - y0};
    if (double(g.width) * double(g.height) > 16.0 * 1024 * 1024 && r.height > 1) {
      const long half = r.height / 2;
      produce(st, {r.x, r.y, r.width, half}, dst, stride);
      produce(st, {r.x, r.y + half, r.width, r.height - half}, dst + size_t(half) * stride, stride);
      return;
    }
    Scratch src(size_t(g.width) * size_t(g.height) * 4);
    produceRegion(*in_, st, g, src.data(), size_t(g.width) * 4);
    Scratch tmp(size_t(r.width) * size_t(g.height) * 4);
    for (long y = 0; y < g.height; ++y) {
      const float* s = src.data() + size_t(y) * g.width * 4;
      float* d = tmp.data() + size_t(y) * r.width * 4;
      for (long x = 0; x < r.width; ++x) {
        const Taps& t = cols[size_t(x)];
        const float* p = s + (t.first - g.x) * 4;
        float a[4] = {0, 0, 0, 0};
        for (size_t k = 0; k < t.weights.size(); ++k)
          for (int c = 0; c < 4; ++c) a[c] += t.weights[k] * p[4 * k + c];
        std::memcpy(d + 4 * x, a, 16);
      }
    }
    for (long y = 0; y < r.height; ++y) {
      const Taps& t = rows[size_t(y)];
      float* d = dst + size_t(y) * stride;
      std::memset(d, 0, size_t(r.width) * 16);
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const float wk = t.weights[k];
        const float* s = tmp.data() + size_t(t.first - g.y + long(k)) * r.width * 4;
        for (long i = 0; i < 4 * r.width; ++i) d[i] += wk * s[i];
      }
    }
  }

 private:
  NodePtr in_;
  double sx_, sy_;
  Rect extent_;
};

// Running max (or min) over windows of 2r+1 along a strided line, in O(1) per element
// (blocks of prefix and suffix extremes).
template <bool Max>
void extremeLine(const float* in, size_t inStep, long n, long r, float* out, size_t outStep, std::vector<float>& g,
                 std::vector<float>& h, long outFirst, long outCount) {
  const long w = 2 * r + 1;
  g.resize(size_t(n));
  h.resize(size_t(n));
  const auto pick = [](float a, float b) { return Max ? std::max(a, b) : std::min(a, b); };
  for (long i = 0; i < n; ++i) g[size_t(i)] = (i % w == 0) ? in[size_t(i) * inStep] : pick(g[size_t(i - 1)], in[size_t(i) * inStep]);
  for (long i = n - 1; i >= 0; --i)
    h[size_t(i)] = (i == n - 1 || (i + 1) % w == 0) ? in[size_t(i) * inStep] : pick(h[size_t(i + 1)], in[size_t(i) * inStep]);
  for (long k = 0; k < outCount; ++k) {
    const long c = outFirst + k;  // window [c - r, c + r] inside 0..n-1
    out[size_t(k) * outStep] = pick(h[size_t(c - r)], g[size_t(c + r)]);
  }
}

// Not under ThreadSanitizer: it instruments the clones' resolver, which runs before its runtime is up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KV_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define KV_WIDE_CLONES
#endif

// Of two parts of a window, a the earlier one: the larger (smaller), a on ties, as std::max (min)
// picks. With Nan a part that is NaN is passed over, so each part holds the extreme of its numbers.
template <bool Max, bool Nan>
inline float pick(float a, float b) {
  const bool second = Max ? a < b : b < a;
  if constexpr (Nan) return second || a != a ? b : a;
  return second ? b : a;
}

// out[i] = extreme of in[i], in[i + step], … in[i + (win − 1)·step] for the n = rows·rowLength
// samples i, the output rows `outStride` apart, by doubling: parts of 2, 4, 8 … samples in `level`
// (n + (win − 2)·step floats), then two overlapping parts cover the window. Each sample is picked as
// the scan from in[i] one step at a time would pick it: that scan keeps a NaN first sample and passes
// over later ones, and on ties keeps the earliest.
template <bool Max, bool Nan>
inline __attribute__((always_inline)) void windowExtreme(const float* in, float* level, float* out, size_t rowLength,
                                                         size_t rows, size_t outStride, size_t step, size_t win) {
  const size_t n = rows * rowLength;
  const float* part = in;  // part[i] covers in[i … i + (span − 1)·step]
  size_t span = 1;
  if (win >= 2) {
    size_t valid = n + (win - 2) * step;
    for (size_t i = 0; i < valid; ++i) level[i] = pick<Max, Nan>(in[i], in[i + step]);
    part = level;
    for (span = 2; 2 * span <= win; span *= 2) {
      valid -= span * step;
      const float* later = level + span * step;
      for (size_t i = 0; i < valid; ++i) level[i] = pick<Max, Nan>(level[i], later[i]);
    }
  }
  const float* last = part + (win - span) * step;
  for (size_t y = 0; y < rows; ++y) {
    const size_t o = y * rowLength;
    float* d = out + y * outStride;
    for (size_t i = 0; i < rowLength; ++i) {
      const float v = pick<Max, Nan>(part[o + i], last[o + i]);
      d[i] = Nan && in[o + i] != in[o + i] ? in[o + i] : v;
    }
  }
}

// Rows then columns of a window of `win` samples over 4-channel pixels: out(x) = extreme of in(x …
// x + win − 1). Plain contiguous loops, cloned for wider vector units where the processor has them.
// `level` holds 4·max(srcWidth, width·srcHeight) floats.
template <bool Max>
inline __attribute__((always_inline)) void slidingExtreme(const float* src, size_t srcWidth, size_t srcHeight,
                                                          float* tmp, float* level, float* dst, size_t stride,
                                                          size_t width, size_t height, size_t win) {
  const size_t n = width * 4, total = srcWidth * srcHeight * 4;
  int nan = 0;
#pragma omp simd reduction(| : nan)
  for (size_t i = 0; i < total; ++i) nan |= src[i] != src[i];
  if (nan) {
    for (size_t y = 0; y < srcHeight; ++y)
      windowExtreme<Max, true>(src + y * srcWidth * 4, level, tmp + y * n, n, 1, n, 4, win);
    windowExtreme<Max, true>(tmp, level, dst, n, height, stride, n, win);
  } else {
    for (size_t y = 0; y < srcHeight; ++y)
      windowExtreme<Max, false>(src + y * srcWidth * 4, level, tmp + y * n, n, 1, n, 4, win);
    windowExtreme<Max, false>(tmp, level, dst, n, height, stride, n, win);
  }
}

KV_WIDE_CLONES void slidingMaximum(const float* src, size_t srcWidth, size_t srcHeight, float* tmp, float* level,
                                   float* dst, size_t stride, size_t width, size_t height, size_t win) {
  slidingExtreme<true>(src, srcWidth, srcHeight, tmp, level, dst, stride, width, height, win);
}

KV_WIDE_CLONES void slidingMinimum(const float* src, size_t srcWidth, size_t srcHeight, float* tmp, float* level,
                                   float* dst, size_t stride, size_t width, size_t height, size_t win) {
  slidingExtreme<false>(src, srcWidth, srcHeight, tmp, level, dst, stride, width, height, win);
}

template <bool Max>
class MorphologyNode final : public Node {
 public:
  MorphologyNode(NodePtr in, long radius) : in_(std::move(in)), r_(radius) {
    const Rect e = in_->extent();
    extent_ = e.isInfinite() ? e : e.insetBy(-double(r_), -double(r_));
  }
  Rect extent() const override { return extent_; }
  double reach() const override { return in_->reach() + double(r_); }
  void produce(const RenderState& st, const IRect& r, float* dst, size_t stride) const override {
    const IRect g = grownBy(r, r_, r_);
    Scratch src(size_t(g.width) * size_t(g.height) * 4);
    produceRegion(*in_, st, g, src.data(), size_t(g.width) * 4);
    Scratch tmp(size_t(r.width) * size_t(g.height) * 4);
    if (r_ <= kDirectRadius) {
      Scratch level(size_t(std::max(g.width, r.width * g.height)) * 4);
      (Max ? slidingMaximum : slidingMinimum)(src.data(), size_t(g.width), size_t(g.height), tmp.data(), level.data(),
                                              dst, stride, size_t(r.width), size_t(r.height), size_t(2 * r_ + 1));
      return;
    }
    std::vector<float> a, b;
    for (long y = 0; y < g.height; ++y)
      for (int c = 0; c < 4; ++c)
        extremeLine<Max>(src.data() + size_t(y) * g.width * 4 + c, 4, g.width, r_,
                         tmp.data() + size_t(y) * r.width * 4 + c, 4, a, b, r_, r.width);
    for (long x = 0; x < r.width; ++x)
      for (int c = 0; c < 4; ++c)
        extremeLine<Max>(tmp.data() + size_t(x) * 4 + c, size_t(r.width) * 4, g.height, r_, dst + size_t(x) * 4 + c,
                         stride, a, b, r_, r.height);
  }

 private:
  // Up to this radius the window is doubled over contiguous samples (log₂ of the window in
  // vectorised picks per sample and pass); wider ones keep the block method.
  static constexpr long kDirectRadius = 24;

  NodePtr in_;
  long r_;
  Rect extent_;
};

class SharpenLuminanceNode final : public Node {
 public:
  SharpenLuminanceNode(NodePtr in, float sharpness, double sigma)
      : in_(std::move(in)), k_(sharpness), radius_(long(std::ceil(3 * sigma))), w_(gaussianWeights(sigma, radius_)) {}
  Rect extent() const override { return in_->extent(); }
  double reach() const override { return in_->reach() + double(radius_); }
  void produce(const RenderState& st, const IRect& r, float* dst, size_t stride) const override {
    const IRect g = grownBy(r, radius_, radius_);
    Scratch src(size_t(g.width) * size_t(g.height) * 4);
    produceRegion(*in_, st, g, src.data(), size_t(g.width) * 4);
    const auto wts = st.working ? st.working->luminanceWeights() : std::array<double, 3>{0.2126, 0.7152, 0.0722};
    const float wr = float(wts[0]), wg = float(wts[1]), wb = float(wts[2]);
    const size_t n = size_t(g.width) * size_t(g.height);
    Scratch lum(n * 4);  // luminance kept in the first channel of RGBA so the blur helpers apply
    for (size_t i = 0; i < n; ++i) {
      const float* p = src.data() + 4 * i;
      float* l = lum.data() + 4 * i;
      l[0] = wr * p[0] + wg * p[1] + wb * p[2];
      l[1] = l[2] = l[3] = 0;
    }
    Scratch tmp(size_t(r.width) * size_t(g.height) * 4);
    convolveRows(lum.data(), size_t(g.width) * 4, tmp.data(), size_t(r.width) * 4, r.width, g.height, w_);
    Scratch blurred(size_t(r.width) * size_t(r.height) * 4);
    convolveColumns(tmp.data(), size_t(r.width) * 4, blurred.data(), size_t(r.width) * 4, r.width, r.height, w_);
    for (long y = 0; y < r.height; ++y)
      for (long x = 0; x < r.width; ++x) {
        const size_t gi = size_t(y + radius_) * g.width + size_t(x + radius_);
        const float* p = src.data() + 4 * gi;
        const float detail = lum.data()[4 * gi] - blurred.data()[(size_t(y) * r.width + x) * 4];
        float* o = dst + size_t(y) * stride + 4 * x;
        o[0] = p[0] + k_ * detail, o[1] = p[1] + k_ * detail, o[2] = p[2] + k_ * detail, o[3] = p[3];
      }
  }

 private:
  NodePtr in_;
  float k_;
  long radius_;
  std::vector<float> w_;
};

}  // namespace

Image gaussianBlur(const Image& in, double sigma) {
  if (!in.node()) return {};
  if (!(sigma > 0.3) || !std::isfinite(sigma)) return in;  // narrower than a pixel: nothing to blur
  return Image(std::make_shared<GaussianBlurNode>(in.node(), std::min(sigma, 2000.0)));
}

Image lanczosScale(const Image& in, double scale, double aspectRatio) {
  if (!in.node() || !(scale > 0) || !(aspectRatio > 0) || !std::isfinite(scale * aspectRatio)) return {};
  return Image(std::make_shared<LanczosNode>(in.node(), scale * aspectRatio, scale));
}

Image morphologyMaximum(const Image& in, int radius) {
  if (!in.node()) return {};
  if (radius <= 0) return in;
  return Image(std::make_shared<MorphologyNode<true>>(in.node(), radius));
}

Image morphologyMinimum(const Image& in, int radius) {
  if (!in.node()) return {};
  if (radius <= 0) return in;
  return Image(std::make_shared<MorphologyNode<false>>(in.node(), radius));
}

Image sharpenLuminance(const Image& in, float sharpness, double radius) {
  if (!in.node()) return {};
  if (!(radius > 0) || sharpness == 0) return in;
  return Image(std::make_shared<SharpenLuminanceNode>(in.node(), sharpness, radius));
}

}  // namespace kv::img::filters
