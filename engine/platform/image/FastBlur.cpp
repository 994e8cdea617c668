#include "engine/platform/image/FastBlur.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/platform/image/Filters.hpp"
#include "engine/platform/image/Node.hpp"

namespace kv::img::filters {

namespace {

// Below this the exact kernel is cheap and boxes are too coarse.
constexpr double kExactUpTo = 3.0;

// One box pass along a line of RGBA pixels: out[x] = mean of in[x .. x + w - 1]; `n` pixels in,
// n - w + 1 out. Running sums in double so long lines do not drift.
void boxLine(const float* in, long n, long w, float* out) {
  double s[4] = {0, 0, 0, 0};
  for (long j = 0; j < w; ++j)
    for (int c = 0; c < 4; ++c) s[c] += in[4 * j + c];
  const double inv = 1.0 / double(w);
  const long outN = n - w + 1;
  for (long x = 0;; ++x) {
    for (int c = 0; c < 4; ++c) out[4 * x + c] = float(s[c] * inv);
    if (x + 1 >= outN) break;
    for (int c = 0; c < 4; ++c) s[c] += double(in[4 * (x + w) + c]) - double(in[4 * x + c]);
  }
}

// The same down the rows of a block `width` pixels wide: rows - w + 1 rows out, a row at a time so
// the inner loop runs over contiguous floats.
void boxRows(const float* in, long width, long rows, long w, float* out, std::vector<double>& acc) {
  const size_t n = size_t(width) * 4;
  acc.assign(n, 0.0);
  for (long j = 0; j < w; ++j) {
    const float* r = in + size_t(j) * n;
    for (size_t i = 0; i < n; ++i) acc[i] += r[i];
  }
  const double inv = 1.0 / double(w);
  const long outRows = rows - w + 1;
  for (long y = 0;; ++y) {
    float* o = out + size_t(y) * n;
    for (size_t i = 0; i < n; ++i) o[i] = float(acc[i] * inv);
    if (y + 1 >= outRows) break;
    const float* add = in + size_t(y + w) * n;
    const float* sub = in + size_t(y) * n;
    for (size_t i = 0; i < n; ++i) acc[i] += double(add[i]) - double(sub[i]);
  }
}

class BoxGaussianNode final : public Node {
 public:
  BoxGaussianNode(NodePtr in, double sigma) : in_(std::move(in)) {
    boxWidthsForSigma(sigma, w_);
    reach_ = (w_[0] - 1) / 2 + (w_[1] - 1) / 2 + (w_[2] - 1) / 2;
    const Rect e = in_->extent();
    extent_ = e.isInfinite() ? e : e.insetBy(-double(reach_), -double(reach_));
  }
  Rect extent() const override { return extent_; }
  double reach() const override { return in_->reach() + double(reach_); }

  void produce(const RenderState& st, const IRect& r, float* dst, size_t stride) const override {
    const long R = reach_;
    const IRect g{r.x - R, r.y - R, r.width + 2 * R, r.height + 2 * R};
    Scratch src(size_t(g.width) * size_t(g.height) * 4);
    produceRegion(*in_, st, g, src.data(), size_t(g.width) * 4);
    // Rows: each pass shortens the line by w - 1, three passes by 2R.
    Scratch line(size_t(g.width) * 8);
    Scratch rowsOut(size_t(r.width) * size_t(g.height) * 4);
    float* a = line.data();
    float* b = a + size_t(g.width) * 4;
    for (long y = 0; y < g.height; ++y) {
      const float* s = src.data() + size_t(y) * size_t(g.width) * 4;
      long n = g.width;
      boxLine(s, n, w_[0], a);
      n -= w_[0] - 1;
      boxLine(a, n, w_[1], b);
      n -= w_[1] - 1;
      boxLine(b, n, w_[2], rowsOut.data() + size_t(y) * size_t(r.width) * 4);
    }
    // Columns, reusing the source buffer as the middle stage.
    std::vector<double> acc;
    Scratch mid(size_t(r.width) * size_t(g.height) * 4);
    long rows = g.height;
    boxRows(rowsOut.data(), r.width, rows, w_[0], mid.data(), acc);
    rows -= w_[0] - 1;
    boxRows(mid.data(), r.width, rows, w_[1], rowsOut.data(), acc);
    rows -= w_[1] - 1;
    if (stride == size_t(r.width) * 4) {
      boxRows(rowsOut.data(), r.width, rows, w_[2], dst, acc);
      return;
    }
    boxRows(rowsOut.data(), r.width, rows, w_[2], mid.data(), acc);
    for (long y = 0; y < r.height; ++y)
      std::copy_n(mid.data() + size_t(y) * size_t(r.width) * 4, size_t(r.width) * 4, dst + size_t(y) * stride);
  }

 private:
  NodePtr in_;
  int w_[3];
  long reach_ = 0;
  Rect extent_;
};

}  // namespace

void boxWidthsForSigma(double sigma, int widths[3]) {
  // The variance of a box of odd width w is (w² − 1) / 12; m boxes of width wl and 3 − m of wl + 2
  // add up to σ² as closely as whole widths allow.
  const int n = 3;
  const double ideal = std::sqrt(12.0 * sigma * sigma / n + 1.0);
  int wl = int(std::floor(ideal));
  if (wl % 2 == 0) --wl;
  wl = std::max(wl, 1);
  const int wu = wl + 2;
  const double mIdeal = (12.0 * sigma * sigma - n * wl * wl - 4.0 * n * wl - 3.0 * n) / (-4.0 * wl - 4.0);
  const int m = std::clamp(int(std::lround(mIdeal)), 0, n);
  for (int i = 0; i < n; ++i) widths[i] = i < m ? wl : wu;
}

Image boxGaussianBlur(const Image& in, double sigma) {
  if (!in.node()) return {};
  if (!std::isfinite(sigma) || sigma <= kExactUpTo) return gaussianBlur(in, sigma);
  return Image(std::make_shared<BoxGaussianNode>(in.node(), std::min(sigma, 2000.0)));
}

}  // namespace kv::img::filters
