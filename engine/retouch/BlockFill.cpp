// Block fill: the hole is tiled with blocks, each copied from the best of a few random places whose
// surroundings hold no hole, judged by how well the block's margin matches what is already known.
#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "engine/retouch/InpaintBuffers.hpp"
#include "engine/retouch/InpaintSteps.hpp"

namespace kv::inpaint {

// Fills the masked pixels of an interleaved three-channel float image in place. Returns 0 when
// done or when the mask is empty, -1 when memory runs out, and otherwise the fallback's own
// result.
int patchFillBlocks(float* image, const uint8_t* mask, int width, int height, uint64_t seed, int block) {
  try {
    Box bounds;
    if (!maskBounds(mask, width, height, bounds)) return 0;
    // The floor of 4 keeps the margin m at 1 or more. A block of 12 gets a margin of 4 and is
    // compared over a 20 × 20 window.
    const int B = std::max(block, 4), m = B / 3;
    const MaskIntegral integral(mask, width, height);
    std::vector<int32_t> candidates;
    // The bounds keep the block and its margin inside the picture, so the copies below can read
    // the full window without further checks.
    for (int y = m; y < height - B - m; ++y)
      for (int x = m; x < width - B - m; ++x)
        if (integral.count(x - m, y - m, x + B + m, y + B + m) == 0) candidates.push_back(y * width + x);
    if (candidates.empty()) return membraneFallback(image, mask, width, height);

    const size_t n = size_t(width) * size_t(height);
    // Sources are read from this untouched copy, so a pasted block is never itself copied on,
    // while matching compares against the live image.
    const std::vector<float> original(image, image + 3 * n);
    std::vector<uint8_t> known(n);
    for (size_t i = 0; i < n; ++i) known[i] = !mask[i];
    SplitMix64 rng{seed ^ kGolden};
    for (int by = bounds.y0; by < bounds.y1; by += B)
      for (int bx = bounds.x0; bx < bounds.x1; bx += B) {
        if (integral.count(bx, by, bx + B, by + B) == 0) continue;
        // Cut at the picture edge; the source is addressed relative to bx and by, so the cut does
        // not shift it.
        const int wx0 = std::max(bx - m, 0), wy0 = std::max(by - m, 0);
        const int wx1 = std::min(bx + B + m, width), wy1 = std::min(by + B + m, height);
        double best = std::numeric_limits<double>::infinity();
        int bestX = 0, bestY = 0;
        for (int k = 0; k < 48; ++k) {
          const int32_t c = candidates[rng.next() % candidates.size()];
          const int cx = c % width, cy = c / width;
          double sum = 0;
          long count = 0;
          for (int y = wy0; y < wy1; ++y) {
            const float* src = original.data() + (size_t(cy + y - by) * width + (cx - bx)) * 3;
            const float* dst = image + size_t(y) * width * 3;
            const uint8_t* kn = known.data() + size_t(y) * width;
            for (int x = wx0; x < wx1; ++x) {
              if (!kn[x]) continue;
              double d = 0;
              for (int ch = 0; ch < 3; ++ch) {
                const double e = double(dst[3 * x + ch]) - double(src[3 * x + ch]);
                d += e * e;
              }
              sum += d;
              ++count;
            }
          }
          // With nothing known in the window every cost is 0, and the strict comparison keeps the
          // first place drawn.
          const double cost = count > 0 ? sum / double(count) : 0.0;
          if (cost < best) {
            best = cost;
            bestX = cx;
            bestY = cy;
          }
        }
        for (int y = wy0; y < wy1; ++y)
          for (int x = wx0; x < wx1; ++x) {
            const size_t i = size_t(y) * width + x;
            // Only hole pixels are written, but over the margin as well. Marking them known makes
            // the next block match this one, and that block then overwrites the part they share.
            if (!mask[i]) continue;
            const float* src = original.data() + (size_t(bestY + y - by) * width + (bestX + x - bx)) * 3;
            std::copy(src, src + 3, image + 3 * i);
            known[i] = 1;
          }
      }
    return 0;
  } catch (const std::bad_alloc&) {
    // The vectors in this function are allocated before its own loop writes the first pixel.
    return -1;
  }
}

}  // namespace kv::inpaint
