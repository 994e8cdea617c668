// Compositing of heal results: each layer is a job's pixels and mask, already placed in image
// coordinates, blended over the background as blend-with-mask would, in layer order. Outside its
// layers' boxes a tile is the background's own, so a long stroke list costs nothing where it did nothing.
#pragma once

#include <vector>

#include "engine/platform/image/Image.hpp"

namespace kv {

struct CompositeLayer {
  img::Image pixels;
  img::Image mask;  // the first channel weighs the layer: 1 shows it, 0 the background
};

// Cropped to the background's extent.
img::Image compositeLayers(const img::Image& background, std::vector<CompositeLayer> layers);

}  // namespace kv
