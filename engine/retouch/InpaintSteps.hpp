// The fill steps of the inpainting core, each a plain function over packed three-float log images
// (width · height · 3) and binary masks (width · height bytes of 0 or 1). Return codes: 0 done, −1 out
// of memory, except patchMatchInpaint: 1 done, 0 no usable source patch, −1 out of memory.
#pragma once

#include <cstdint>

namespace kv::inpaint {

// Gauss-Seidel over-relaxation of the masked pixels of one float plane towards the mean of their
// neighbours; stops at the first sweep whose largest change is below 2e-5.
int sorRelax(float* plane, const uint8_t* mask, int width, int height, int sweeps, float omega);
// Smooth membrane over the masked pixels of one plane, solved coarse to fine.
int membraneFill(float* plane, const uint8_t* mask, int width, int height, int depth);
// membraneFill of each of the three channels.
int membraneFallback(float* image, const uint8_t* mask, int width, int height);
// Bends the fill `fill` inside `m1` so that it meets the input `input` (both log images) without a seam:
// the difference outside m1 is spread over m1 by a membrane. Only pixels inside m1 of `fill` change.
int seamCorrect(const float* input, float* fill, const uint8_t* m1, int width, int height);
// Block-wise texture fill of the masked pixels, blocks of `block` pixels (at least 4).
int patchFillBlocks(float* image, const uint8_t* mask, int width, int height, uint64_t seed, int block);
// Multi-scale PatchMatch fill of the masked pixels; `variants` is 8 (mirrored and transposed source
// patches allowed) or 1.
int patchMatchInpaint(float* image, const uint8_t* mask, int width, int height, uint64_t seed, int variants);

}  // namespace kv::inpaint
