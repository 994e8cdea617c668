/*
 * Fills rectangles of RGBA floats by pulling from an input node, then moving, cutting, extending
 * or converting what came back. A transform works backwards: it maps the wanted pixels through the
 * inverse matrix, has its input fill that source region, and samples it at each output pixel's
 * centre. Strides count floats, four to a pixel. The nodes keep no pixels between calls; temporary
 * regions live in scratch buffers for the length of one call.
 */
#include "engine/platform/image/GeometryNodes.hpp"

#include <cmath>
#include <cstring>

namespace kv::img {

namespace {

// A source region above this many pixels is made in pieces (big downscales, wide rotations).
constexpr double kMaxSourcePixels = 4.0 * 1024 * 1024;

IRect grown(const IRect& r, long m) { return {r.x - m, r.y - m, r.width + 2 * m, r.height + 2 * m}; }

}  // namespace

// Pixel centres lie at half coordinates, hence the 0.5 taken off before the floor. With x = g.x +
// 2.25, fx is 1.75, so column 1 weighs 0.25 and column 2 weighs 0.75.
void samplePointSlow(const float* buf, const IRect& g, Sampling s, double x, double y, float* out) {
  if (s == Sampling::nearest) {
    const long ix = long(std::floor(x)) - g.x, iy = long(std::floor(y)) - g.y;
    if (ix < 0 || iy < 0 || ix >= g.width || iy >= g.height) {
      out[0] = out[1] = out[2] = out[3] = 0;
      return;
    }
    std::memcpy(out, buf + (size_t(iy) * g.width + ix) * 4, 16);
    return;
  }
  const double fx = x - 0.5 - double(g.x), fy = y - 0.5 - double(g.y);
  const double flx = std::floor(fx), fly = std::floor(fy);
  const long ix = long(flx), iy = long(fly);
  const float wx = float(fx - flx), wy = float(fy - fly);
  float acc[4] = {0, 0, 0, 0};
  const float w[4] = {(1 - wx) * (1 - wy), wx * (1 - wy), (1 - wx) * wy, wx * wy};
  const long xs[4] = {ix, ix + 1, ix, ix + 1}, ys[4] = {iy, iy, iy + 1, iy + 1};
  for (int k = 0; k < 4; ++k) {
    // A neighbour outside the region adds nothing and the other weights are not scaled up, so
    // edges fade to transparent. Skipping zero weights also keeps an infinity or NaN there from
    // spoiling the sum.
    if (xs[k] < 0 || ys[k] < 0 || xs[k] >= g.width || ys[k] >= g.height || w[k] == 0) continue;
    const float* p = buf + (size_t(ys[k]) * g.width + xs[k]) * 4;
    for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
  }
  std::memcpy(out, acc, 16);
}

TransformNode::TransformNode(NodePtr in, const Affine& t) : in_(std::move(in)), t_(t) {
  const Rect e = in_->extent();
  extent_ = e.isInfinite() ? Rect::infinite() : t_.apply(e);
  // A matrix without an inverse gets a map sending every point to (1e30, 1e30); its zero d also
  // keeps the row-pair path off.
  inv_ = t_.inverted().value_or(Affine{0, 0, 0, 0, 1e30, 1e30});
  sampling_ = in_->sampling();
  if (t_.isIntegerTranslation()) {
    shift_ = true;
    dx_ = long(std::lround(t_.tx));
    dy_ = long(std::lround(t_.ty));
  }
  // An analysis render of 320 columns reads two source rows in every ten or more; making the whole
  // region first would compute the input chain for rows nobody samples.
  rowPairs_ = !shift_ && inv_.b == 0 && inv_.c == 0 && std::fabs(inv_.d) >= 3 && in_->reach() == 0;
}

// The root of the determinant is the mean scale of the two axes. Halving both gives 0.5, so an
// input reach of 8 becomes 8 · 0.5 + 1 = 5; the 1 covers the resampling's own neighbours.
double TransformNode::reach() const {
  // A margin in the source, seen in this image's pixels.
  const double s = std::sqrt(std::fabs(t_.a * t_.d - t_.b * t_.c));
  return shift_ ? in_->reach() : in_->reach() * (std::isfinite(s) ? s : 1.0) + 1.0;
}

void TransformNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  if (shift_) {
    produceRegion(*in_, state, {r.x - dx_, r.y - dy_, r.width, r.height}, dst, stride);
    return;
  }
  // Tested before the size limit, because this path holds two source rows at a time however tall
  // the source region is.
  if (rowPairs_) {
    produceRowPairs(state, r, dst, stride);
    return;
  }
  const Rect src = inv_.apply(r.toRect());
  // At a tenth of the size, a 512 × 512 request covers 5120 × 5120 source pixels, over the limit,
  // so it is split. A single pixel cannot be split further and goes on to sampling whatever its
  // source area.
  if (src.width * src.height > kMaxSourcePixels && (r.height > 1 || r.width > 1)) {
    produceInHalves(*this, state, r, dst, stride);
    return;
  }
  produceSampled(state, r, dst, stride);
}

void TransformNode::produceSampled(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect inside = pixelsInside(extent_, r);
  if (inside != r) zeroOutside(r, inside, dst, stride);
  if (inside.isEmpty()) return;
  // The extra pixel feeds bilinear reads across the border. When enlarging by 2, output pixel 0
  // has its centre at source 0.25 and so reads columns -1 and 0, although its own area covers just
  // column 0.
  const IRect g = grown(coveringPixels(inv_.apply(inside.toRect())), 1);
  if (g.isEmpty()) return;
  Scratch buf(size_t(g.width) * size_t(g.height) * 4);
  produceRegion(*in_, state, g, buf.data(), size_t(g.width) * 4);
  for (long y = inside.y; y < inside.y + inside.height; ++y) {
    float* o = dst + size_t(y - r.y) * stride + size_t(inside.x - r.x) * 4;
    double sx, sy;
    inv_.apply(double(inside.x) + 0.5, double(y) + 0.5, sx, sy);
    for (long x = 0; x < inside.width; ++x, sx += inv_.a, sy += inv_.b) samplePoint(buf.data(), g, sampling_, sx, sy, o + 4 * x);
  }
}

void TransformNode::produceRowPairs(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect inside = pixelsInside(extent_, r);
  if (inside != r) zeroOutside(r, inside, dst, stride);
  if (inside.isEmpty()) return;
  const IRect g = grown(coveringPixels(inv_.apply(inside.toRect())), 1);
  if (g.isEmpty()) return;
  Scratch buf(size_t(g.width) * 2 * 4);
  // With inv_.d = 10, 32 output rows ask the input for at most 64 source rows instead of about
  // 320. As inv_.b is 0, sy stays fixed along a row.
  for (long y = inside.y; y < inside.y + inside.height; ++y) {
    double sx, sy;
    inv_.apply(double(inside.x) + 0.5, double(y) + 0.5, sx, sy);
    // The two rows a bilinear sample reads (the nearest one is among them), within the region
    // the whole-region path would have made, so the samples are the same.
    const IRect rows = IRect{g.x, long(std::floor(sy - 0.5)), g.width, 2}.intersection(g);
    float* o = dst + size_t(y - r.y) * stride + size_t(inside.x - r.x) * 4;
    if (rows.isEmpty()) {
      std::memset(o, 0, size_t(inside.width) * 16);
      continue;
    }
    // At the region's edge the pair may be cut to one row; samplePoint's fast path then fails its
    // height test and the slow one treats the absent row as transparent.
    produceRegion(*in_, state, rows, buf.data(), size_t(rows.width) * 4);
    for (long x = 0; x < inside.width; ++x, sx += inv_.a) samplePoint(buf.data(), rows, sampling_, sx, sy, o + 4 * x);
  }
}

void CropNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect inside = pixelsInside(r_, r);
  if (inside != r) zeroOutside(r, inside, dst, stride);
  if (inside.isEmpty()) return;
  // The input writes straight into its place in the destination with the same stride, so no
  // scratch copy is needed.
  produceRegion(*in_, state, inside, dst + size_t(inside.y - r.y) * stride + size_t(inside.x - r.x) * 4, stride);
}

ClampNode::ClampNode(NodePtr in) : in_(std::move(in)) {
  const Rect e = in_->extent();
  if (e.isInfinite()) domain_ = {-(1L << 30), -(1L << 30), 1L << 31, 1L << 31};
  else domain_ = pixelsInside(e, coveringPixels(e));
}

void ClampNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  if (domain_.isEmpty()) {
    zeroRegion(r, dst, stride);
    return;
  }
  const IRect inner = r.intersection(domain_);
  if (inner == r) {
    produceRegion(*in_, state, r, dst, stride);
    return;
  }
  const auto cl = [](long v, long lo, long hi) { return std::min(std::max(v, lo), hi); };
  // Clamping the request's corners gives the smallest part of the input that is needed. For
  // columns 0..99 and a request for -20..-11, x0 and x1 are both 0, so one column is made and
  // repeated across the row.
  const long x0 = cl(r.x, domain_.x, domain_.x + domain_.width - 1);
  const long x1 = cl(r.x + r.width - 1, domain_.x, domain_.x + domain_.width - 1);
  const long y0 = cl(r.y, domain_.y, domain_.y + domain_.height - 1);
  const long y1 = cl(r.y + r.height - 1, domain_.y, domain_.y + domain_.height - 1);
  const IRect sub{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  Scratch buf(size_t(sub.width) * size_t(sub.height) * 4);
  produceRegion(*in_, state, sub, buf.data(), size_t(sub.width) * 4);
  for (long y = 0; y < r.height; ++y) {
    const long sy = cl(r.y + y, y0, y1) - y0;
    const float* srow = buf.data() + size_t(sy) * sub.width * 4;
    float* o = dst + size_t(y) * stride;
    for (long x = 0; x < r.width; ++x) {
      const long sx = cl(r.x + x, x0, x1) - x0;
      std::memcpy(o + 4 * x, srow + 4 * sx, 16);
    }
  }
}

void ColorMatchNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  in_->produce(state, r, dst, stride);
  if (!space_ || !state.working) return;
  // The direction decides the argument order, source space first. The input has already been
  // written to dst, so the rows are converted in place.
  const auto conv = toWorking_ ? converters_.get(space_, state.working) : converters_.get(state.working, space_);
  if (conv->isIdentity()) return;
  for (long y = 0; y < r.height; ++y) conv->convert(dst + size_t(y) * stride, r.width);
}

}  // namespace kv::img
