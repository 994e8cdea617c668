/*
 * Applies heal strokes to an image in list order and keeps the latest result for each handle and
 * kind. `apply` resumes after the strokes a kept entry already covers, cuts the rest into batches
 * with `batchEnd`, and feeds the output of each `runBatch` into the next. `batchEnd` relies on
 * `plan`, which works out from geometry alone what a stroke reads, writes and costs.
 */
#include "engine/retouch/Retoucher.hpp"

#include <algorithm>
#include <cmath>

#include "engine/platform/Json.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/StrokeMode.hpp"

namespace kv {

namespace {

img::Rect grown(const img::Rect& r, double d) { return {r.x - d, r.y - d, r.width + 2 * d, r.height + 2 * d}; }

bool overlaps(const img::Rect& a, const img::Rect& b) { return !a.intersection(b).isEmpty(); }

}  // namespace

Retoucher::Retoucher() : context_(makeCIContext(linearProPhotoColorSpace(), std::nullopt, true)) {}

img::Image Retoucher::apply(const img::Image& image, const std::optional<std::vector<HealStroke>>& strokes,
                            int64_t handle, const std::string& kind) {
  if (!strokes || strokes->empty()) return image;
  const std::string key = std::to_string(handle) + ":" + kind;
  std::vector<std::string> keys;
  keys.reserve(strokes->size());
  for (const auto& s : *strokes) keys.push_back(strokeKey(s));

  size_t start = 0;
  img::Image current = image;
  std::vector<std::string> applied;
  // An entry is usable only when it began from the same image object and its keys are a prefix of
  // the new ones. Kept A, B with new A, B, C resumes at index 2; with new A, X it starts over. The
  // size test must precede std::equal, which reads as many new keys as there are kept ones.
  if (const auto it = cache_.find(key); it != cache_.end() && it->second.base.sameObject(image) &&
                                        it->second.keys.size() <= keys.size() &&
                                        std::equal(it->second.keys.begin(), it->second.keys.end(), keys.begin())) {
    start = it->second.keys.size();
    current = it->second.image;
    applied = it->second.keys;
  }
  while (start < strokes->size()) {
    const size_t n = batchEnd(*strokes, start, current.extent());
    const std::vector<HealStroke> batch(strokes->begin() + long(start), strokes->begin() + long(start + n));
    current = runBatch(current, batch);
    applied.insert(applied.end(), keys.begin() + long(start), keys.begin() + long(start + n));
    start += n;
  }
  cache_[key] = Entry{image, std::move(applied), current};
  return current;
}

std::string Retoucher::strokeKey(const HealStroke& stroke) {
  return json::write(encodeHealStroke(stroke)).value_or("");
}

void Retoucher::invalidate(int64_t handle) {
  // The colon keeps handle 1 from also matching the keys of handle 12.
  const std::string prefix = std::to_string(handle) + ":";
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first.compare(0, prefix.size(), prefix) == 0)
      it = cache_.erase(it);
    else
      ++it;
  }
}

bool Retoucher::hasEntry(int64_t handle, const std::string& kind) const {
  return cache_.count(std::to_string(handle) + ":" + kind) > 0;
}

std::optional<Retoucher::Plan> Retoucher::plan(const HealStroke& stroke, const img::Rect& extent) {
  const auto g = geometry(stroke, extent);
  if (!g) return std::nullopt;
  const int32_t m = strokeMode(stroke);
  const bool sourced = m == 2 || m == 3;
  std::optional<StrokePoint> offset;
  if (sourced) {
    offset = strokeSourceOffset(stroke, extent);
    // Without an offset `makeJob` searches the image itself, so earlier strokes must already be
    // applied; having no plan makes `batchEnd` run this stroke alone.
    if (!offset) return std::nullopt;
  }
  const img::Rect u = grown(g->bounds, strokeMargin(sourced, g->radius)).integral().intersection(extent);
  if (u.width < 4 || u.height < 4) return std::nullopt;
  img::Rect read = u;
  if (offset) {
    const img::Rect moved = u.offsetBy(offset->x, offset->y);
    if (moved.minX() < extent.minX() || moved.minY() < extent.minY() || moved.maxX() > extent.maxX() ||
        moved.maxY() > extent.maxY())
      return std::nullopt;
    read = u.unionWith(moved);
  }
  // The same scale as in `makeJob`, so the cost counts working pixels: 8192 by 4096 gives s = 0.5,
  // a pad of 6 and a cost of 8,388,608.
  const double s = std::min(4096.0 / std::max(u.width, u.height), 1.0);
  const double pad = std::ceil(2.0 / s) + 2;
  return Plan{grown(read, pad), grown(u, pad), s * s * u.width * u.height};
}

size_t Retoucher::batchEnd(const std::vector<HealStroke>& strokes, size_t first, const img::Rect& extent) {
  constexpr double kBudget = 12000000;
  double sum = 0;
  std::vector<img::Rect> writes;
  size_t i = first;
  for (; i < strokes.size(); ++i) {
    const auto p = plan(strokes[i], extent);
    if (!p) {
      if (i == first) ++i;
      break;
    }
    // The first stroke skips both tests, since one job can cost up to 4096 · 4096, more than the
    // budget by itself.
    if (i > first) {
      if (sum + p->cost > kBudget) break;
      // Jobs of one batch all render from the same input image, so a stroke that reads where an
      // earlier one writes must wait for the next batch.
      if (std::any_of(writes.begin(), writes.end(), [&](const img::Rect& w) { return overlaps(p->read, w); })) break;
    }
    writes.push_back(p->write);
    sum += p->cost;
  }
  return std::max<size_t>(i - first, 1);
}

}  // namespace kv
