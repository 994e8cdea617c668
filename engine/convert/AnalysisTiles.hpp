// Renders for measurements that use each tile as it is made, rather than a whole picture in memory:
// the tiles are those Context::render lays out for the same rectangle, so a resampled source (a
// straightened scan) gives the same values as a render would.
#pragma once

#include <omp.h>

#include <algorithm>
#include <vector>

#include "engine/platform/image/Context.hpp"
#include "engine/platform/image/Node.hpp"

namespace kv {

// The tiles of a render of the whole-pixel rectangle r of image.
std::vector<img::IRect> renderTiles(const img::Image& image, const img::IRect& r);

// Threads for a loop over `items` of light work, one per `perThread` of them: a few thousand
// logarithms do not pay for waking every core, whose idle spin afterwards costs more than the work.
inline int threadsFor(long items, long perThread) {
  return int(std::clamp(items / std::max(perThread, 1L), 1L, long(std::max(omp_get_max_threads(), 1))));
}

// visit(index, area, pixels) for each tile in parallel (serially for one): pixels are the tile's
// working-space RGBA rows, bottom first, area.width · 4 floats apart, in per-thread scratch. visit
// must be safe to call from several threads at once. No more threads than the tiles need: a few
// tiles over all the cores would leave most of them waiting at the end.
template <class Visit>
void visitTiles(const img::Context& ctx, const img::Image& image, const std::vector<img::IRect>& tiles,
                const Visit& visit) {
  const img::RenderState state{ctx.workingColorSpace()};
  const long count = long(tiles.size());
  const long most = std::max(omp_get_max_threads(), 1), rounds = std::max((count + most - 1) / most, 1L);
  const int threads = int(std::max((count + rounds - 1) / rounds, 1L));
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (count > 1)
  for (long t = 0; t < count; ++t) {
    const img::IRect& area = tiles[size_t(t)];
    img::Scratch buf(size_t(area.width) * size_t(area.height) * 4);
    if (image.node()) img::produceRegion(*image.node(), state, area, buf.data(), size_t(area.width) * 4);
    else img::zeroRegion(area, buf.data(), size_t(area.width) * 4);
    visit(size_t(t), area, static_cast<const float*>(buf.data()));
  }
}

}  // namespace kv
