#include "engine/convert/AnalysisTiles.hpp"

#include <algorithm>

#include "engine/platform/image/Context.hpp"

namespace kv {

std::vector<img::IRect> renderTiles(const img::Image& image, const img::IRect& r) {
  // The renderer's own tiles, so that straightened sources give the renderer's values.
  const long tile = img::tileSizeFor(image.node() ? image.node()->reach() : 0);
  std::vector<img::IRect> tiles;
  for (long ty = 0; ty < r.height; ty += tile)
    for (long tx = 0; tx < r.width; tx += tile)
      tiles.push_back({r.x + tx, r.y + ty, std::min(tile, r.width - tx), std::min(tile, r.height - ty)});
  return tiles;
}

}  // namespace kv
