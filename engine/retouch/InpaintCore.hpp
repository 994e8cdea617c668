// The inpainting core: plain functions over raw buffers, no state between calls. Pixel buffers are
// float RGBA, `stride` floats a row, row 0 first; only the three colour channels are read and written.
// Coverage masks are width · height bytes, 0 untouched, 1..255 the stroke's weight.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Replaces the covered pixels with a fill worked in the log domain. Mode: 0 PatchMatch, 1 block fill,
// 2 heal from `source`, 3 copy `source` (any other value fills like 0); bit 0x10 lets PatchMatch use
// mirrored and transposed patches. Pixel (x, y) of `source` is the source of pixel (x, y). `brush` is the
// brush diameter in buffer pixels; `seed` makes the call reproducible. 0 on success; −1 (out of memory)
// leaves the buffer unchanged.
int32_t inpaintMasked(float* pixels, size_t stride, const float* source, size_t sourceStride,
                      const uint8_t* coverage, int32_t width, int32_t height, int32_t mode, float opacity,
                      float brush, uint64_t seed);

// The offset (in buffer pixels, y down) to the place whose surroundings best match the ring around the
// covered area, within `searchRadius`, never (0, 0) and never within `avoidRadius` of the avoid offset.
// 1 found (outDX, outDY written), 0 not found or out of memory.
int32_t findHealSourceOffset(const float* pixels, size_t stride, const uint8_t* coverage, int32_t width,
                             int32_t height, int32_t patchRadius, int32_t searchRadius, int32_t avoidX,
                             int32_t avoidY, int32_t avoidRadius, int32_t* outDX, int32_t* outDY);

}  // namespace kv
