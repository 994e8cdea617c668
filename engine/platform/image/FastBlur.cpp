#include "engine/platform/image/FastBlur.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/Node.hpp"

namespace kv::img::filters {

namespace {

// Below this the exact kernel is cheap and the recursion's approximation is at its worst.
constexpr double kExactUpTo = 4.0;

// The recursion w[n] = B·x[n] + b1·w[n−1] + b2·w[n−2] + b3·w[n−3] (coefficients already divided by
// b0), run forward then backward; the usual fit of its poles to a Gaussian of σ ≥ 2.5.
struct Coefficients {
  double B, b1, b2, b3;
};

Coefficients coefficientsFor(double sigma) {
  const double q = 0.98711 * sigma - 0.96330;
  const double q2 = q * q, q3 = q2 * q;
  const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
  const double b1 = (2.44413 * q + 2.85619 * q2 + 1.26661 * q3) / b0;
  const double b2 = -(1.4281 * q2 + 1.26661 * q3) / b0;
  const double b3 = 0.422205 * q3 / b0;
  return {1 - (b1 + b2 + b3), b1, b2, b3};
}

// One line of `n` RGBA pixels, `step` floats apart, blurred in place; the state is in double as
// B is tiny for wide sigmas. Both ends start from their own value held steady.
void blurLine(float* p, long n, size_t step, const Coefficients& k) {
  for (int c = 0; c < 4; ++c) {
    float* v = p + c;
    double w1 = v[0], w2 = w1, w3 = w1;
    for (long i = 0; i < n; ++i) {
      const double w = k.B * v[size_t(i) * step] + k.b1 * w1 + k.b2 * w2 + k.b3 * w3;
      v[size_t(i) * step] = float(w);
      w3 = w2, w2 = w1, w1 = w;
    }
    w1 = w2 = w3 = v[size_t(n - 1) * step];
    for (long i = n - 1; i >= 0; --i) {
      const double w = k.B * v[size_t(i) * step] + k.b1 * w1 + k.b2 * w2 + k.b3 * w3;
      v[size_t(i) * step] = float(w);
      w3 = w2, w2 = w1, w1 = w;
    }
  }
}

// The same down every column of a block at once, a row at a time, so the inner loop runs over
// contiguous floats: forward into the block, then backward.
void blurColumns(float* block, long width, long rows, const Coefficients& k, std::vector<double>& state) {
  const size_t n = size_t(width) * 4;
  state.resize(3 * n);
  double *w1 = state.data(), *w2 = w1 + n, *w3 = w2 + n;
  const auto run = [&](long first, long last, long dir) {
    const float* edge = block + size_t(first) * n;
    for (size_t i = 0; i < n; ++i) w1[i] = w2[i] = w3[i] = edge[i];
    for (long y = first;; y += dir) {
      float* r = block + size_t(y) * n;
      for (size_t i = 0; i < n; ++i) {
        const double w = k.B * r[i] + k.b1 * w1[i] + k.b2 * w2[i] + k.b3 * w3[i];
        r[i] = float(w);
        w3[i] = w2[i], w2[i] = w1[i], w1[i] = w;
      }
      if (y == last) break;
    }
  };
  run(0, rows - 1, 1);
  run(rows - 1, 0, -1);
}

class RecursiveGaussianNode final : public Node {
 public:
  RecursiveGaussianNode(NodePtr in, double sigma)
      : in_(std::move(in)), k_(coefficientsFor(sigma)), margin_(long(std::ceil(4 * sigma))) {
    const Rect e = in_->extent();
    extent_ = e.isInfinite() ? e : e.insetBy(-double(margin_), -double(margin_));
  }
  Rect extent() const override { return extent_; }
  double reach() const override { return in_->reach() + double(margin_); }

  void produce(const RenderState& st, const IRect& r, float* dst, size_t stride) const override {
    const long M = margin_;
    const IRect g{r.x - M, r.y - M, r.width + 2 * M, r.height + 2 * M};
    Scratch src(size_t(g.width) * size_t(g.height) * 4);
    produceRegion(*in_, st, g, src.data(), size_t(g.width) * 4);
    // Rows over the whole grown block, then only the destination's columns down it.
    Scratch cols(size_t(r.width) * size_t(g.height) * 4);
    for (long y = 0; y < g.height; ++y) {
      float* row = src.data() + size_t(y) * size_t(g.width) * 4;
      blurLine(row, g.width, 4, k_);
      std::copy_n(row + size_t(M) * 4, size_t(r.width) * 4, cols.data() + size_t(y) * size_t(r.width) * 4);
    }
    std::vector<double> state;
    blurColumns(cols.data(), r.width, g.height, k_, state);
    for (long y = 0; y < r.height; ++y)
      std::copy_n(cols.data() + size_t(y + M) * size_t(r.width) * 4, size_t(r.width) * 4, dst + size_t(y) * stride);
  }

 private:
  NodePtr in_;
  Coefficients k_;
  long margin_;
  Rect extent_;
};

}  // namespace

Image recursiveGaussianBlur(const Image& in, double sigma) {
  if (!in.node()) return {};
  if (!std::isfinite(sigma) || sigma <= kExactUpTo) return gaussianBlur(in, sigma);
  return Image(std::make_shared<RecursiveGaussianNode>(in.node(), std::min(sigma, 2000.0)));
}

}  // namespace kv::img::filters
