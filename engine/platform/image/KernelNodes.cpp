/*
 * Renders kernel applications tile by tile: each node clips the tile to its extent, zeroes the
 * rest, has its inputs rendered into buffers and runs its op one row at a time. Colour kernels
 * need just the tile itself, while warps and general kernels ask their region of interest which
 * input pixels to fetch and split the tile when that is too many. Inputs whose region ignores the
 * tile are rendered once and cached across tiles.
 */
#include "engine/platform/image/KernelNodes.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/platform/image/GeometryNodes.hpp"

namespace kv::img {

namespace {

// In pixels of one input; at 16 bytes per RGBA pixel this is 64 MiB of buffer.
constexpr double kMaxRegionPixels = 4.0 * 1024 * 1024;

// The input pixels a region of interest asks for, grown by one for bilinear reads.
IRect inputRegion(const RegionOfInterest& roi, int index, const IRect& dest, const Rect& inputExtent) {
  Rect want = roi ? roi(index, dest.toRect()) : dest.toRect();
  if (want.isEmpty()) return {};
  IRect g = coveringPixels(want);
  g = {g.x - 1, g.y - 1, g.width + 2, g.height + 2};
  // Beyond a one-pixel transparent border nothing of the input is left to read. For an input
  // spanning 0 to 100 and a wanted span of 90 to 200, the grown 89 to 201 is cut to 89 to 101.
  if (!inputExtent.isInfinite()) {
    const IRect e = coveringPixels(inputExtent);
    const IRect eg{e.x - 1, e.y - 1, e.width + 2, e.height + 2};
    g = g.intersection(eg);
  }
  return g;
}

// How far a region of interest grows a probe tile near the middle of the extent.
// The same region of interest for two probe tiles far apart: it does not follow the tile.
bool roiIsFixed(const RegionOfInterest& roi, int index, const Rect& extent) {
  if (!roi) return false;
  const double cx = extent.isInfinite() || extent.isEmpty() ? 0 : std::floor(extent.midX());
  const double cy = extent.isInfinite() || extent.isEmpty() ? 0 : std::floor(extent.midY());
  // The probes differ in size as well as place, so equal answers mean the region follows neither.
  // The area limit matters because a fixed region is kept in memory whole.
  const Rect a = roi(index, Rect{cx - 64, cy - 64, 128, 128});
  const Rect b = roi(index, Rect{cx + 1000, cy + 1000, 64, 64});
  return a == b && !a.isEmpty() && !a.isInfinite() && a.width * a.height <= 4.0 * 1024 * 1024;
}

double roiGrowth(const RegionOfInterest& roi, int index, const Rect& extent) {
  // A fixed region adds no reach: its distance from the tile says nothing about how far
  // neighbouring pixels matter.
  if (!roi || roiIsFixed(roi, index, extent)) return 0;
  const double cx = extent.isInfinite() || extent.isEmpty() ? 0 : std::floor(extent.midX());
  const double cy = extent.isInfinite() || extent.isEmpty() ? 0 : std::floor(extent.midY());
  const Rect probe{cx - 64, cy - 64, 128, 128};
  const Rect want = roi(index, probe);
  if (want.isEmpty() || want.isInfinite()) return 0;
  // The largest overhang on the four sides, or 0 if the region lies within the probe. A probe from
  // -64 to 64 answered with -69 to 69 gives 5.
  const double g = std::max({probe.minX() - want.minX(), want.maxX() - probe.maxX(), probe.minY() - want.minY(),
                             want.maxY() - probe.maxY(), 0.0});
  return std::isfinite(g) ? std::min(g, 4096.0) : 0;
}

}  // namespace

double ColorKernelNode::reach() const {
  double r = 0;
  for (const auto& in : inputs_) r = std::max(r, in->reach());
  return r;
}

// The extra 1 matches the pixel inputRegion adds for bilinear reads.
double WarpKernelNode::reach() const { return in_->reach() + roiGrowth(roi_, 0, extent_) + 1; }

GeneralKernelNode::GeneralKernelNode(std::vector<NodePtr> inputs, std::shared_ptr<const GeneralKernelOp> op,
                                     RegionOfInterest roi, const Rect& extent)
    : inputs_(std::move(inputs)), op_(std::move(op)), roi_(std::move(roi)), extent_(extent) {
  // Settled once per input, so the region function must answer consistently for the node's
  // lifetime.
  for (size_t i = 0; i < inputs_.size(); ++i) fixed_.push_back(roiIsFixed(roi_, int(i), extent_));
}

// The lock is not held while rendering, so two threads may both build the same entry; emplace
// keeps the first and both return that one.
std::shared_ptr<const GeneralKernelNode::Fixed> GeneralKernelNode::fixedInput(size_t i, const RenderState& state) const {
  const auto key = std::make_pair(i, static_cast<const void*>(state.working.get()));
  {
    std::lock_guard<std::mutex> lock(fixedMutex_);
    if (auto it = fixedCache_.find(key); it != fixedCache_.end()) return it->second;
  }
  auto f = std::make_shared<Fixed>();
  // Any tile would do here, as the region was found not to depend on it.
  f->region = inputRegion(roi_, int(i), IRect{0, 0, 1, 1}, inputs_[i]->extent());
  f->pixels.assign(f->region.isEmpty() ? 4 : size_t(f->region.width) * size_t(f->region.height) * 4, 0.0f);
  if (!f->region.isEmpty()) produceRegion(*inputs_[i], state, f->region, f->pixels.data(), size_t(f->region.width) * 4);
  std::lock_guard<std::mutex> lock(fixedMutex_);
  auto [it, fresh] = fixedCache_.emplace(key, std::move(f));
  return it->second;
}

double GeneralKernelNode::reach() const {
  double r = 0;
  for (size_t i = 0; i < inputs_.size(); ++i) r = std::max(r, inputs_[i]->reach() + roiGrowth(roi_, int(i), extent_) + 1);
  return r;
}

void ColorKernelNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect in = pixelsInside(extent_, r);
  if (in != r) zeroOutside(r, in, dst, stride);
  if (in.isEmpty()) return;
  // Strides count floats, not bytes, and row 0 is the lowest y.
  float* base = dst + size_t(in.y - r.y) * stride + size_t(in.x - r.x) * 4;
  const size_t n = inputs_.size();
  // The first input is made straight into the destination; the kernel then runs in place.
  if (n > 0) produceRegion(*inputs_[0], state, in, base, stride);
  std::vector<std::unique_ptr<Scratch>> extra;
  const size_t regionFloats = size_t(in.width) * size_t(in.height) * 4;
  for (size_t i = 1; i < n; ++i) {
    extra.push_back(std::make_unique<Scratch>(regionFloats));
    produceRegion(*inputs_[i], state, in, extra.back()->data(), size_t(in.width) * 4);
  }
  // Row pointers stay on the stack for up to 16 inputs; `many` allocates just beyond that.
  const float* rows[16];
  std::vector<const float*> many(n > 16 ? n : 0);
  const float** ins = n > 16 ? many.data() : rows;
  for (long y = 0; y < in.height; ++y) {
    float* o = base + size_t(y) * stride;
    // Input 0 aliases the output row, so an op must read a pixel before overwriting it.
    if (n > 0) ins[0] = o;
    for (size_t i = 1; i < n; ++i) ins[i] = extra[i - 1]->data() + size_t(y) * in.width * 4;
    op_->process({ins, o, in.width, double(in.x) + 0.5, double(in.y + y) + 0.5});
  }
}

void WarpKernelNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect in = pixelsInside(extent_, r);
  if (in != r) zeroOutside(r, in, dst, stride);
  if (in.isEmpty()) return;
  const IRect g = inputRegion(roi_, 0, in, in_->extent());
  // A smaller tile usually needs a smaller region. A single pixel cannot be halved, so it goes
  // ahead whatever its region's size.
  if (double(g.width) * double(g.height) > kMaxRegionPixels && (in.height > 1 || in.width > 1)) {
    produceInHalves(*this, state, in, dst + size_t(in.y - r.y) * stride + size_t(in.x - r.x) * 4, stride);
    return;
  }
  Scratch buf(size_t(std::max(0L, g.width)) * size_t(std::max(0L, g.height)) * 4 + 4);
  if (!g.isEmpty()) produceRegion(*in_, state, g, buf.data(), size_t(g.width) * 4);
  // Four floats per pixel hold two doubles: for 5 pixels, 20 floats make 10 doubles, with sy
  // starting at the sixth.
  Scratch coords(size_t(in.width) * 4);
  double* sx = reinterpret_cast<double*>(coords.data());
  double* sy = sx + in.width;
  const Sampling s = in_->sampling();
  for (long y = in.y; y < in.y + in.height; ++y) {
    float* o = dst + size_t(y - r.y) * stride + size_t(in.x - r.x) * 4;
    op_->map(double(in.x) + 0.5, double(y) + 0.5, in.width, sx, sy);
    for (long x = 0; x < in.width; ++x) {
      if (g.isEmpty()) o[4 * x] = o[4 * x + 1] = o[4 * x + 2] = o[4 * x + 3] = 0;
      else samplePoint(buf.data(), g, s, sx[x], sy[x], o + 4 * x);
    }
  }
}

void GeneralKernelNode::produce(const RenderState& state, const IRect& r, float* dst, size_t stride) const {
  const IRect in = pixelsInside(extent_, r);
  if (in != r) zeroOutside(r, in, dst, stride);
  if (in.isEmpty()) return;
  double pixels = 0;
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const IRect g = inputRegion(roi_, int(i), in, inputs_[i]->extent());
    // The largest region decides, not the sum, so several inputs may together exceed the limit.
    pixels = std::max(pixels, double(std::max(0L, g.width)) * double(std::max(0L, g.height)));
  }
  float* base = dst + size_t(in.y - r.y) * stride + size_t(in.x - r.x) * 4;
  if (pixels > kMaxRegionPixels && (in.height > 1 || in.width > 1)) {
    produceInHalves(*this, state, in, base, stride);
    return;
  }
  produceWhole(state, in, base, stride);
}

void GeneralKernelNode::produceWhole(const RenderState& state, const IRect& in, float* base, size_t stride) const {
  std::vector<std::unique_ptr<Scratch>> bufs;
  // Samplers hold bare pointers, so `kept` and `bufs` must outlive the process calls below.
  std::vector<std::shared_ptr<const Fixed>> kept;
  std::vector<Sampler> samplers;
  samplers.reserve(inputs_.size());
  for (size_t i = 0; i < inputs_.size(); ++i) {
    if (fixed_[i]) {
      kept.push_back(fixedInput(i, state));
      samplers.emplace_back(kept.back()->pixels.data(), kept.back()->region, inputs_[i]->extent(), inputs_[i]->sampling());
      continue;
    }
    const IRect g = inputRegion(roi_, int(i), in, inputs_[i]->extent());
    // An empty region still gets one pixel of storage, though its sampler reports every pixel as
    // outside.
    const size_t floats = g.isEmpty() ? 4 : size_t(g.width) * size_t(g.height) * 4;
    bufs.push_back(std::make_unique<Scratch>(floats));
    if (!g.isEmpty()) produceRegion(*inputs_[i], state, g, bufs.back()->data(), size_t(g.width) * 4);
    samplers.emplace_back(bufs.back()->data(), g, inputs_[i]->extent(), inputs_[i]->sampling());
  }
  for (long y = 0; y < in.height; ++y)
    op_->process({samplers.data(), int(samplers.size()), base + size_t(y) * stride, in.width,
                  double(in.x) + 0.5, double(in.y + y) + 0.5});
}

// Uses the same samplePoint as the warp node, so both interpolate alike.
Vec4 Sampler::sample(double x, double y) const {
  float o[4];
  samplePoint(data_, region_, sampling_, x, y, o);
  return {o[0], o[1], o[2], o[3]};
}

// Coordinates are absolute and made relative to the region here. With a region at (10, 20) of
// width 8, pixel (12, 21) is at (1·8 + 2)·4 = float 40.
const float* Sampler::pixel(long ix, long iy) const {
  const long x = ix - region_.x, y = iy - region_.y;
  if (x < 0 || y < 0 || x >= region_.width || y >= region_.height) return nullptr;
  return data_ + (size_t(y) * region_.width + x) * 4;
}

Vec4 Sampler::read(long ix, long iy) const {
  const float* p = pixel(ix, iy);
  if (!p) return {0, 0, 0, 0};
  return {p[0], p[1], p[2], p[3]};
}

}  // namespace kv::img
