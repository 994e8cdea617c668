// Membrane (Laplace) fills: the fallback fill of holes without usable texture and the seam correction
// that bends every other fill to meet its surroundings.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/retouch/InpaintBuffers.hpp"
#include "engine/retouch/InpaintSteps.hpp"
#include "engine/retouch/ParallelLoop.hpp"

namespace kv::inpaint {

namespace {

// One update of the pixel at column x of `row` towards the mean of the neighbours it has.
inline float towardsNeighbours(const float* row, const float* up, const float* down, int x, int width) {
  float sum = 0;
  int count = 0;
  if (x > 0) sum += row[x - 1], ++count;
  if (x + 1 < width) sum += row[x + 1], ++count;
  if (up) sum += up[x], ++count;
  if (down) sum += down[x], ++count;
  // A missing neighbour at the plane's edge leaves the mean instead of counting as zero, so the
  // border doesn't pull values down. A 1 × 1 plane has no neighbours and gets its own value back.
  return count == 0 ? row[x] : sum / float(count);
}

// Gauss-Seidel over the masked pixels in raster order, walked as runs along rows so that the inner
// part of a run is a plain loop (about 1 ns a pixel; the seam of a 600-pixel hole takes ~30 ms a channel).
void relax(float* plane, const uint8_t* mask, int width, int height, int sweeps, float omega) {
  // Columns x0 up to but not including x1 of row y, all masked.
  struct Run {
    int32_t y, x0, x1;
  };
  std::vector<Run> runs;
  for (int y = 0; y < height; ++y) {
    const uint8_t* m = mask + size_t(y) * width;
    for (int x = 0; x < width;) {
      if (!m[x]) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < width && m[x]) ++x;
      runs.push_back({y, x0, x});
    }
  }
  // Updates happen in place, so a pixel already sees the new values to its left and above; the
  // runs must stay in raster order. With omega above 1 each step overshoots: value 0, mean 1 and
  // omega 1.7 give 1.7, which spreads values across a hole in fewer sweeps.
  for (int s = 0; s < sweeps; ++s) {
    float largest = 0;
    for (const Run& r : runs) {
      float* row = plane + size_t(r.y) * width;
      const float* up = r.y > 0 ? row - width : nullptr;
      const float* down = r.y + 1 < height ? row + width : nullptr;
      int x = r.x0;
      auto edge = [&](int at) {
        const float change = omega * (towardsNeighbours(row, up, down, at, width) - row[at]);
        row[at] += change;
        largest = std::max(largest, std::fabs(change));
      };
      // The first and last rows lack a neighbour row, so the whole run takes the checked path.
      if (!up || !down) {
        for (; x < r.x1; ++x) edge(x);
        continue;
      }
      // The inner loop reads x − 1 and x + 1 unchecked, so column 0 goes first here and the last
      // column after it.
      if (x == 0) edge(x++);
      const int inner = std::min(r.x1, width - 1);
      for (; x < inner; ++x) {
        const float change = omega * ((row[x - 1] + row[x + 1] + up[x] + down[x]) / 4 - row[x]);
        row[x] += change;
        largest = std::max(largest, std::fabs(change));
      }
      if (x < r.x1) edge(x);
    }
    // Stops once no pixel moved by 2e-5 or more in a sweep; an empty mask leaves after one.
    if (largest < 2e-5f) break;
  }
}

// Solves a half-size version first and uses it as the starting guess, since relaxation alone
// carries values across a wide hole slowly. Only masked pixels are written.
void fill(float* plane, const uint8_t* mask, int width, int height, int depth) {
  const size_t n = size_t(width) * size_t(height);
  size_t masked = 0, known = 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    if (mask[i]) {
      ++masked;
    } else {
      ++known;
      sum += plane[i];
    }
  }
  // Without a hole there is no work, and without known pixels there is no mean to start from; the
  // plane stays as it is.
  if (masked == 0 || known == 0) return;
  // Small planes or holes, and the depth limit, end the recursion with up to 2000 sweeps from the
  // mean of the known pixels.
  if (depth > 15 || width < 8 || height < 8 || masked <= 64) {
    const float mean = float(sum / double(known));
    for (size_t i = 0; i < n; ++i)
      if (mask[i]) plane[i] = mean;
    relax(plane, mask, width, height, 2000, 1.85f);
    return;
  }
  // Rounding up keeps an odd last row or column: width 9 gives 5 cells, the last covering one
  // column.
  const int cw = (width + 1) / 2, ch = (height + 1) / 2;
  std::vector<float> coarse(size_t(cw) * ch, 0.0f);
  std::vector<uint8_t> coarseMask(size_t(cw) * ch, 1);
  for (int cy = 0; cy < ch; ++cy)
    for (int cx = 0; cx < cw; ++cx) {
      float s = 0;
      int k = 0;
      for (int y = 2 * cy; y < std::min(2 * cy + 2, height); ++y)
        for (int x = 2 * cx; x < std::min(2 * cx + 2, width); ++x)
          if (!mask[size_t(y) * width + x]) s += plane[size_t(y) * width + x], ++k;
      // One known pixel makes the cell known: known values 2 and 4 beside two masked pixels give
      // 3. The hole thus also shrinks from its rim at each level.
      if (k > 0) {
        coarse[size_t(cy) * cw + cx] = s / float(k);
        coarseMask[size_t(cy) * cw + cx] = 0;
      }
    }
  fill(coarse.data(), coarseMask.data(), cw, ch, depth + 1);
  for (int y = 0; y < height; ++y) {
    // Maps fine pixel centres to the coarse grid: y = 3 gives 1.25, a quarter of the way from row
    // 1 to row 2. The clamp turns the −0.25 of y = 0 into row 0.
    const float fy = std::clamp((float(y) + 0.5f) * 0.5f - 0.5f, 0.0f, float(ch - 1));
    const int y0 = int(std::floor(fy)), y1 = std::min(y0 + 1, ch - 1);
    const float ty = fy - float(y0);
    for (int x = 0; x < width; ++x) {
      if (!mask[size_t(y) * width + x]) continue;
      const float fx = std::clamp((float(x) + 0.5f) * 0.5f - 0.5f, 0.0f, float(cw - 1));
      const int x0 = int(std::floor(fx)), x1 = std::min(x0 + 1, cw - 1);
      const float tx = fx - float(x0);
      const float* r0 = coarse.data() + size_t(y0) * cw;
      const float* r1 = coarse.data() + size_t(y1) * cw;
      const float top = r0[x0] + (r0[x1] - r0[x0]) * tx;
      const float bottom = r1[x0] + (r1[x1] - r1[x0]) * tx;
      plane[size_t(y) * width + x] = top + (bottom - top) * ty;
    }
  }
  relax(plane, mask, width, height, 30, 1.7f);
}

}  // namespace

// The run list is allocated before any pixel changes, so −1 means an untouched plane.
int sorRelax(float* plane, const uint8_t* mask, int width, int height, int sweeps, float omega) {
  try {
    relax(plane, mask, width, height, sweeps, omega);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

// After −1 masked pixels may hold a partial result; known pixels are unchanged.
int membraneFill(float* plane, const uint8_t* mask, int width, int height, int depth) {
  try {
    fill(plane, mask, width, height, depth);
    return 0;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

int membraneFallback(float* image, const uint8_t* mask, int width, int height) {
  const size_t n = size_t(width) * size_t(height);
  // Nothing known to fill from: the hole keeps its values rather than becoming ln 1 (white).
  if (std::all_of(mask, mask + n, [](uint8_t m) { return m != 0; })) return 0;
  int status = 0;
  // Channels are independent and run in parallel; each catches its own allocation failure because
  // loop bodies must not throw.
  parallelFor(3, double(n) * 8, [&](long c) {
    try {
      std::vector<float> plane(n);
      for (size_t i = 0; i < n; ++i) plane[i] = mask[i] ? 0.0f : image[3 * i + c];
      fill(plane.data(), mask, width, height, 0);
      for (size_t i = 0; i < n; ++i)
        if (mask[i]) image[3 * i + c] = plane[i];
    } catch (const std::bad_alloc&) {
#pragma omp atomic write
      status = -1;
    }
  });
  return status;
}

int seamCorrect(const float* input, float* fillImage, const uint8_t* m1, int width, int height) {
  Box b;
  if (!maskBounds(m1, width, height, b)) return 0;
  // The extra pixel brings in the known ring that fixes the correction; farther pixels cannot
  // affect it.
  const Box r = b.grown(1, width, height);
  const int rw = r.width(), rh = r.height();
  int status = 0;
  try {
    std::vector<uint8_t> mask(size_t(rw) * rh);
    for (int y = 0; y < rh; ++y)
      for (int x = 0; x < rw; ++x) mask[size_t(y) * rw + x] = m1[size_t(y + r.y0) * width + x + r.x0];
    parallelFor(3, double(rw) * rh * 8, [&](long c) {
      try {
        std::vector<float> plane(size_t(rw) * rh);
        for (int y = 0; y < rh; ++y)
          for (int x = 0; x < rw; ++x) {
            const size_t i = (size_t(y + r.y0) * width + x + r.x0) * 3 + c;
            // If the mask covers the whole image, the solver returns early and these zeros leave
            // the fill unchanged.
            plane[size_t(y) * rw + x] = mask[size_t(y) * rw + x] ? 0.0f : input[i] - fillImage[i];
          }
        fill(plane.data(), mask.data(), rw, rh, 0);
        for (int y = 0; y < rh; ++y)
          for (int x = 0; x < rw; ++x)
            if (mask[size_t(y) * rw + x]) fillImage[(size_t(y + r.y0) * width + x + r.x0) * 3 + c] += plane[size_t(y) * rw + x];
      } catch (const std::bad_alloc&) {
#pragma omp atomic write
        status = -1;
      }
    });
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return status;
}

}  // namespace kv::inpaint
