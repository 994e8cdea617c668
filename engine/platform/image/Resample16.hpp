// High-quality reduction of 16-bit RGBA bitmaps, the finishing stage's downscale: a separable
// Lanczos (a = 3) widened by the reduction factor, edge pixels repeated, values rounded and clamped
// to 0..65535. Pixels that are not opaque are filtered premultiplied, so colour does not bleed from
// transparent areas. Work goes in bands of output rows across threads; no full-size intermediate.
#pragma once

#include "engine/platform/image/Bitmap.hpp"

namespace kv::img {

// Scales all of `src` into all of `dst` (both RGBA16, any sizes ≥ 1). Returns 0, or a non-zero code:
// -1 a bitmap is empty or not RGBA16, -2 scratch memory cannot be had.
int scaleRGBA16(const Bitmap& src, Bitmap& dst);

}  // namespace kv::img
