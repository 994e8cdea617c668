/*
 * Fills regions of RGBA floats on behalf of image nodes and lends out scratch memory.
 * produceRegion finds which pixels the node's extent covers, then either clears the region or
 * hands the whole of it to produce, which must itself clear what lies outside the extent. A
 * Scratch takes the next buffer of a stack kept per thread, so it has to be destroyed on the
 * thread that made it.
 */
#include "engine/platform/image/Node.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace kv::img {

void zeroRegion(const IRect& r, float* dst, size_t stride) {
  for (long y = 0; y < r.height; ++y) std::memset(dst + size_t(y) * stride, 0, size_t(r.width) * 16);
}

void zeroOutside(const IRect& r, const IRect& inside, float* dst, size_t stride) {
  if (inside.isEmpty()) {
    zeroRegion(r, dst, stride);
    return;
  }
  // With r spanning x 0 to 10 and inside 3 to 8, left is 3 and right is 2: pixels 0 to 2 and 8 to
  // 9 are cleared.
  const long left = inside.x - r.x, right = r.x + r.width - (inside.x + inside.width);
  for (long y = 0; y < r.height; ++y) {
    float* row = dst + size_t(y) * stride;
    const long gy = r.y + y;
    if (gy < inside.y || gy >= inside.y + inside.height) {
      std::memset(row, 0, size_t(r.width) * 16);
      continue;
    }
    if (left > 0) std::memset(row, 0, size_t(left) * 16);
    if (right > 0) std::memset(row + size_t(r.width - right) * 4, 0, size_t(right) * 16);
  }
}

void produceInHalves(const Node& node, const RenderState& state, const IRect& r, float* dst, size_t stride) {
  if (r.height > 1) {
    const long half = r.height / 2;
    node.produce(state, {r.x, r.y, r.width, half}, dst, stride);
    node.produce(state, {r.x, r.y + half, r.width, r.height - half}, dst + size_t(half) * stride, stride);
  } else {
    const long half = r.width / 2;
    node.produce(state, {r.x, r.y, half, r.height}, dst, stride);
    node.produce(state, {r.x + half, r.y, r.width - half, r.height}, dst + size_t(half) * 4, stride);
  }
}

IRect pixelsInside(const Rect& e, const IRect& r) {
  if (e.isEmpty()) return {};
  if (e.isInfinite()) return r;
  // Pixel i has its centre at i + 0.5, so ceil(edge - 0.5) is the first pixel at or past an edge.
  // An extent from 0.5 to 2.5 gives 0 and 2, which means pixels 0 and 1.
  const double x0 = std::ceil(e.minX() - 0.5), x1 = std::ceil(e.maxX() - 0.5);
  const double y0 = std::ceil(e.minY() - 0.5), y1 = std::ceil(e.maxY() - 0.5);
  const IRect inside{long(std::max(x0, -1e9)), long(std::max(y0, -1e9)),
                     long(std::min(x1, 1e9) - std::max(x0, -1e9)), long(std::min(y1, 1e9) - std::max(y0, -1e9))};
  return inside.intersection(r);
}

void produceRegion(const Node& node, const RenderState& state, const IRect& r, float* dst, size_t stride) {
  if (r.isEmpty()) return;
  const IRect inside = pixelsInside(node.extent(), r);
  if (inside.isEmpty()) {
    zeroRegion(r, dst, stride);
    return;
  }
  node.produce(state, r, dst, stride);
}

namespace {

struct Pool {
  std::vector<std::unique_ptr<float[]>> buffers;
  std::vector<size_t> sizes;
  size_t depth = 0;
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// Buffers above this are given back after use instead of kept for the thread.
constexpr size_t kKeepFloats = size_t(4) << 20;

}  // namespace

Scratch::Scratch(size_t floats) : floats_(floats) {
  Pool& p = pool();
  if (p.buffers.size() <= p.depth) {
    p.buffers.emplace_back();
    p.sizes.push_back(0);
  }
  // Contents are not cleared: a reused buffer still holds its last user's values. The size is
  // recorded after the allocation, so a throwing new leaves the pool consistent.
  if (p.sizes[p.depth] < floats) {
    p.buffers[p.depth].reset(new float[floats]);
    p.sizes[p.depth] = floats;
  }
  data_ = p.buffers[p.depth].get();
  ++p.depth;
}

Scratch::~Scratch() {
  Pool& p = pool();
  --p.depth;
  // 1024 × 1024 RGBA pixels are exactly 4194304 floats and stay with the thread; one float more is
  // freed.
  if (p.sizes[p.depth] > kKeepFloats) {
    p.buffers[p.depth].reset();
    p.sizes[p.depth] = 0;
  }
}

}  // namespace kv::img
