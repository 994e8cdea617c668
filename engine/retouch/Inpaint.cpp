// The entry of the inpainting core: choose the fill, run it in the log domain, correct its seam and
// blend it into the caller's pixels by the stroke's coverage and opacity.
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "engine/retouch/InpaintBuffers.hpp"
#include "engine/retouch/InpaintCore.hpp"
#include "engine/retouch/InpaintSteps.hpp"
#include "engine/retouch/ParallelLoop.hpp"

namespace kv {

namespace {

using namespace inpaint;

// A log-domain copy of the picture is filled first, and the blend loop at the end is the only
// place that writes to the caller's buffer. Empty coverage returns 0 before any fill starts.
int fillAndBlend(float* pixels, size_t stride, const float* source, size_t sourceStride, const uint8_t* coverage,
                 int width, int height, int32_t mode, float opacity, float brush, uint64_t seed) {
  const std::vector<uint8_t> mask = binaryMask(coverage, width, height);
  Box bounds;
  if (!maskBounds(mask.data(), width, height, bounds)) return 0;
  int32_t fill = mode & ~0x10;
  // Masking off bit 0 as well as 0x10 lets one test catch both modes that read the source: 2, 3,
  // 0x12 and 0x13 all reduce to 2. Without a source they become PatchMatch, so the null pointer is
  // not read below.
  if ((mode & ~0x11) == 2 && !source) fill = 0;
  const int variants = (mode & 0x10) ? 8 : 1;

  LogBuffer result;  // the log-domain result, read only under the coverage
  // A plain copy goes straight to the blend, without the seam correction that the other fills
  // receive.
  if (fill == 3) {
    result = logImage(source, sourceStride, width, height);
  } else {
    const LogBuffer input = logImage(pixels, stride, width, height);
    // The fill covers two pixels beyond the coverage and the seam correction only one. The ring
    // between the two masks therefore holds filled values next to known input, and their
    // difference is what seamCorrect spreads inwards. With equal masks a texture fill would show
    // no difference there.
    const std::vector<uint8_t> m2 = dilateMask(mask, width, height, 2);
    const std::vector<uint8_t> m1 = dilateMask(mask, width, height, 1);
    if (fill == 2) {
      result = logImage(source, sourceStride, width, height);
    } else if (fill == 1) {
      result = copyOf(input);
      // A quarter of the brush, held to 6..32 pixels: a brush of 60 gives 15, one of 10 gives 6
      // and one of 200 gives 32.
      const int block = int(std::clamp(brush * 0.25f, 6.0f, 32.0f));
      if (patchFillBlocks(result.data(), m2.data(), width, height, seed, block) != 0) return -1;
    } else {
      result = copyOf(input);
      const int r = patchMatchInpaint(result.data(), m2.data(), width, height, seed, variants);
      if (r == 0) {
        if (membraneFallback(result.data(), m2.data(), width, height) != 0) return -1;
      } else if (r != 1) {
        return -1;
      }
    }
    if (seamCorrect(input.data(), result.data(), m1.data(), width, height) != 0) return -1;
  }
  // Nothing has touched the caller's pixels until here, so every failure above leaves them as they were.
  const float* R = result.data();
  parallelFor(bounds.height(), double(bounds.width()) * 8, [&](long r) {
    const int y = bounds.y0 + int(r);
    float* p = pixels + size_t(y) * stride;
    const uint8_t* c = coverage + size_t(y) * width;
    for (int x = bounds.x0; x < bounds.x1; ++x) {
      if (!c[x]) continue;
      // Coverage 128 at opacity 0.5 gives k of about 0.25. The blend itself is done on linear
      // values, since exp undoes the log first; alpha is not touched.
      const float k = opacity * (float(c[x]) / 255.0f);
      for (int ch = 0; ch < 3; ++ch) {
        float& v = p[4 * x + ch];
        v = std::max(v + (std::exp(R[(size_t(y) * width + x) * 3 + ch]) - v) * k, 0.0f);
      }
    }
  });
  return 0;
}

}  // namespace

int32_t inpaintMasked(float* pixels, size_t stride, const float* source, size_t sourceStride,
                      const uint8_t* coverage, int32_t width, int32_t height, int32_t mode, float opacity,
                      float brush, uint64_t seed) {
  // An empty picture counts as success, even with null pointers, because this test comes first.
  if (width <= 0 || height <= 0) return 0;
  if (!pixels || !coverage || stride < size_t(width) * 4 || (source && sourceStride < size_t(width) * 4)) return -1;
  try {
    return fillAndBlend(pixels, stride, source, sourceStride, coverage, width, height, mode, opacity, brush, seed);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace kv
