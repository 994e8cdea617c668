// Scoring of heal-source offsets: the ring of known pixels around the stroke is compared, in the log
// domain, with the same ring moved by each candidate offset; a coarse grid of offsets, then a fine pass
// around the best one.
#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "engine/retouch/InpaintBuffers.hpp"
#include "engine/retouch/InpaintCore.hpp"
#include "engine/retouch/ParallelLoop.hpp"

namespace kv {

namespace {

using namespace inpaint;

// Borrows the mask integral and the log image, so both must outlive it. Entry k of ringIndex is a
// pixel number (y * width + x) and owns ringValues[3k] to ringValues[3k + 2]; the two vectors have
// to be filled together.
struct Search {
  int width, height, a, searchRadius, avoidX, avoidY, avoidRadius;
  Box bounds;
  const MaskIntegral* integral;
  const LogBuffer* log;
  std::vector<float> ringValues;  // sampled ring pixels, three floats each
  std::vector<int32_t> ringIndex;

  // Tests the whole bounding box grown by a, not the single ring pixels: moved by the offset, it
  // must lie inside the image and hold no masked pixel. Ring pixels lie within a of the mask, so
  // an offset that passes also keeps the reads of cost() inside the buffer and on known pixels.
  bool admissible(int dx, int dy) const {
    if (dx == 0 && dy == 0) return false;
    // Keeps the result away from one given offset. The comparison is strict, so an offset exactly
    // avoidRadius away is allowed, and a radius below 1 turns the test off.
    if (avoidRadius >= 1 && std::hypot(double(dx - avoidX), double(dy - avoidY)) < double(avoidRadius)) return false;
    const int x0 = bounds.x0 - a + dx, y0 = bounds.y0 - a + dy, x1 = bounds.x1 + a + dx, y1 = bounds.y1 + a + dy;
    if (x0 < 0 || y0 < 0 || x1 > width || y1 > height) return false;
    return integral->count(x0, y0, x1, y1) == 0;
  }
  // Mean squared difference per ring pixel, summed over three channels, then raised slightly with
  // distance so that near-equal matches favour the closer source. With searchRadius 50, offset
  // (30, 40) has distance 50 and its mean is multiplied by 1.001. Call it only for admissible
  // offsets, since it checks no bounds.
  float cost(int dx, int dy) const {
    const float* L = log->data();
    // Rows are packed with three floats a pixel, so one shift serves the whole ring: width 100 and
    // offset (-2, 1) give (100 - 2) * 3 = 294 floats.
    const long shift = (long(dy) * width + dx) * 3;
    float sum = 0;
    const size_t n = ringIndex.size();
    for (size_t k = 0; k < n; ++k) {
      const float* p = L + long(ringIndex[k]) * 3 + shift;
      const float* r = ringValues.data() + 3 * k;
      const float e0 = r[0] - p[0], e1 = r[1] - p[1], e2 = r[2] - p[2];
      sum += e0 * e0 + e1 * e1 + e2 * e2;
    }
    const double distance = std::sqrt(double(dx) * dx + double(dy) * dy);
    return float(double(sum) / double(std::max<size_t>(n, 1)) *
                 (1.0 + 0.001 * distance / double(std::max(searchRadius, 1))));
  }
  // Offsets whose moved box can lie inside the image; all others fail admissible() anyway.
  int minDX() const { return a - bounds.x0; }
  // Solves x1 + a + dx <= width for dx: width 100, x1 = 60 and a = 5 allow at most 35.
  int maxDX() const { return width - a - bounds.x1; }
  int minDY() const { return a - bounds.y0; }
  int maxDY() const { return height - a - bounds.y1; }
};

// Scores a grid of offsets (dy outer, dx inner, both from `from` by `step`, `count` each) and keeps the
// first strictly cheapest admissible one.
void scoreGrid(const Search& s, int fromX, int fromY, int step, long countX, long countY, float& best, int& bx,
               int& by, bool& found) {
  // Only the rows and columns that can be admissible are scored; the visiting order stays the grid's.
  auto firstIndex = [&](int from, int lo) { return lo <= from ? 0L : (long(lo) - from + step - 1) / step; };
  // Rounds down to the last grid index not beyond `hi`, and gives -1 when even the first offset is
  // too far, which makes the range empty.
  auto lastIndex = [&](int from, int hi, long count) {
    return hi < from ? -1L : std::min(count - 1, (long(hi) - from) / step);
  };
  // With from = -10, step = 3 and limits -5 to 7, the indices run from 2 to 5, that is offsets -4
  // to 5.
  const long ix0 = firstIndex(fromX, s.minDX()), ix1 = lastIndex(fromX, s.maxDX(), countX);
  const long iy0 = firstIndex(fromY, s.minDY()), iy1 = lastIndex(fromY, s.maxDY(), countY);
  if (ix1 < ix0 || iy1 < iy0) return;
  const long nx = ix1 - ix0 + 1, ny = iy1 - iy0 + 1;
  // Inadmissible offsets stay at infinity, which can never be strictly below `best`.
  std::vector<float> costs(size_t(nx * ny), std::numeric_limits<float>::infinity());
  // Each row writes its own slice of `costs`, and the winner is picked afterwards in one serial
  // pass, so the result does not depend on how the rows are shared among threads.
  parallelFor(ny, double(nx) * double(s.ringIndex.size() + 4) * 3, [&](long r) {
    const int dy = fromY + int((iy0 + r) * step);
    for (long c = 0; c < nx; ++c) {
      const int dx = fromX + int((ix0 + c) * step);
      if (s.admissible(dx, dy)) costs[size_t(r * nx + c)] = s.cost(dx, dy);
    }
  });
  for (long r = 0; r < ny; ++r)
    for (long c = 0; c < nx; ++c) {
      const float v = costs[size_t(r * nx + c)];
      // Ties keep the offset visited first. In the fine pass `best` still holds the coarse
      // winner's cost, so only a real improvement moves the result.
      if (v < best) {
        best = v;
        bx = fromX + int((ix0 + c) * step);
        by = fromY + int((iy0 + r) * step);
        found = true;
      }
    }
}

// Returns 1 and sets the offset, or returns 0 with the outputs untouched when the mask is empty,
// the radius is negative or no offset is admissible.
int32_t search(const float* pixels, size_t stride, const uint8_t* coverage, int width, int height, int patchRadius,
               int searchRadius, int avoidX, int avoidY, int avoidRadius, int32_t* outDX, int32_t* outDY) {
  const std::vector<uint8_t> mask = binaryMask(coverage, width, height);
  Box bounds;
  if (!maskBounds(mask.data(), width, height, bounds)) return 0;
  const LogBuffer L = logImage(pixels, stride, width, height);
  const MaskIntegral integral(mask.data(), width, height);
  const int a = std::max(patchRadius, 1);
  const Box area = bounds.grown(a, width, height);
  std::vector<int32_t> ring;
  for (int y = area.y0; y < area.y1; ++y)
    for (int x = area.x0; x < area.x1; ++x)
      if (!mask[size_t(y) * width + x] && integral.count(x - a, y - a, x + a + 1, y + a + 1) > 0)
        ring.push_back(y * width + x);
  // Thins a large ring so that the cost of each offset stays bounded: 3999 pixels are all used,
  // 4000 are taken every second one (2000 samples), 6000 every third.
  const size_t k = ring.size() < 4000 ? 1 : ring.size() / 2000;
  Search s{width, height, a, searchRadius, avoidX, avoidY, avoidRadius, bounds, &integral, &L, {}, {}};
  for (size_t i = 0; i < ring.size(); i += k) {
    s.ringIndex.push_back(ring[i]);
    s.ringValues.insert(s.ringValues.end(), &L[size_t(ring[i]) * 3], &L[size_t(ring[i]) * 3] + 3);
  }
  if (searchRadius < 0) return 0;
  // Radius 100 gives step 4 and 51 offsets per axis, from -100 to 100; below 48 the step is 1 and
  // this pass already visits every offset.
  const int q = std::max(searchRadius / 24, 1);
  const long coarseCount = (2L * searchRadius) / q + 1;
  float best = std::numeric_limits<float>::infinity();
  int bx = 0, by = 0;
  bool found = false;
  scoreGrid(s, -searchRadius, -searchRadius, q, coarseCount, coarseCount, best, bx, by, found);
  // Fills the gaps of the coarse grid with single-pixel steps up to q each way, which may pass
  // searchRadius by up to q.
  if (found && searchRadius >= 48) {
    const int cx = bx, cy = by;
    scoreGrid(s, cx - q, cy - q, 1, 2L * q + 1, 2L * q + 1, best, bx, by, found);
  }
  if (!found) return 0;
  *outDX = bx;
  *outDY = by;
  return 1;
}

}  // namespace

// `stride` counts floats, not bytes, and must cover four per pixel. Running out of memory is
// reported as 0, like finding no source.
int32_t findHealSourceOffset(const float* pixels, size_t stride, const uint8_t* coverage, int32_t width,
                             int32_t height, int32_t patchRadius, int32_t searchRadius, int32_t avoidX,
                             int32_t avoidY, int32_t avoidRadius, int32_t* outDX, int32_t* outDY) {
  if (!pixels || !coverage || !outDX || !outDY || width <= 0 || height <= 0 || stride < size_t(width) * 4) return 0;
  try {
    return search(pixels, stride, coverage, width, height, patchRadius, searchRadius, avoidX, avoidY, avoidRadius,
                  outDX, outDY);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace kv
