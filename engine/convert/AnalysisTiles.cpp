#include "engine/convert/AnalysisTiles.hpp"

#include <algorithm>

namespace kv {

std::vector<img::IRect> renderTiles(const img::Image& image, const img::IRect& r) {
  // Graphs that read far around each pixel get bigger tiles, as the renderer gives them.
  const double reach = image.node() ? image.node()->reach() : 0;
  long tile = 128;
  while (tile < 1024 && double(tile) < 4.0 * reach) tile *= 2;
  std::vector<img::IRect> tiles;
  for (long ty = 0; ty < r.height; ty += tile)
    for (long tx = 0; tx < r.width; tx += tile)
      tiles.push_back({r.x + tx, r.y + ty, std::min(tile, r.width - tx), std::min(tile, r.height - ty)});
  return tiles;
}

}  // namespace kv
