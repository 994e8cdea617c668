// Anti-aliased coverage of drawn text over a window of an image: 0..1 per pixel, rows top first,
// window placed at (x0, y0) in the image's top-left pixel coordinates.
#pragma once

#include <vector>

#include "engine/platform/text/TextLine.hpp"

namespace kv::text {

struct CoverageMask {
  int x0 = 0, y0 = 0, width = 0, height = 0;
  std::vector<float> alpha;  // width × height

  // Nothing is kept outside the window; a window of 0 pixels draws nothing.
  static CoverageMask window(int x0, int y0, int width, int height);
  float at(int x, int y) const { return alpha[size_t(y - y0) * size_t(width) + size_t(x - x0)]; }
};

// Draws the line with its origin at (x, baseline), in image pixels from the top-left corner
// (fractional positions are kept: glyphs are rendered at their sub-pixel offset, unhinted).
void drawLine(CoverageMask& mask, const TextLine& line, double x, double baseline);

// The mask blurred by a Gaussian of `sigma` pixels and moved by (dx, dy), over the same window.
CoverageMask shadowOf(const CoverageMask& mask, double sigma, double dx, double dy);

}  // namespace kv::text
