// The two sequences of a local-adjustment render as single image nodes: the components of a mask
// combined in order, and the masks' adjustments applied in order. Each tile walks its sequence in
// a loop with a fixed set of buffers, so a request with any number of components or masks needs
// no deeper stack and no more memory, and the auxiliary images are made once per tile for all masks.
#pragma once

#include <vector>

#include "engine/platform/image/Image.hpp"
#include "engine/retouch/LocalAdjustKernel.hpp"

namespace kv {

struct MaskStep {
  img::Image component;
  float op = 0;  // 0 add, 1 subtract, 2 intersect
  bool invert = false;
};
// Starts from 0 over `extent`; each step is combined as maskCombine does.
img::Image combinedMaskImage(std::vector<MaskStep> steps, const img::Rect& extent);

struct LocalAdjustPass {
  img::Image mask;
  std::vector<float> lut;   // curve rows, 260 RGBA pixels each (u.rows of them)
  std::vector<float> grid;  // 64 × 64 RGBA when u.p6.w is 64, else empty
  LocalAdjustUniforms u;
  bool b = false, t = false, d = false, cx = false;  // the auxiliary images the pass reads
};
struct LocalAdjustAux {
  img::Image b, t, d, cx;  // empty: zero
};
// `src` with every pass applied in order over `extent`, as localAdjustLR mask after mask.
img::Image localAdjustPasses(const img::Image& src, const LocalAdjustAux& aux, std::vector<LocalAdjustPass> passes,
                             const img::Rect& extent);

}  // namespace kv
