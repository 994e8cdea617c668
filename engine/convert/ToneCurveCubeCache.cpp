/*
 * Looks tone curves up by a linear scan over a few entries, with each access under the same lock.
 * Cubes leave as shared pointers, so eviction never invalidates one in use.
 */
#include "engine/convert/ToneCurveCubeCache.hpp"

#include <algorithm>

namespace kv {

ToneCurveCubeCache& ToneCurveCubeCache::shared() {
  static ToneCurveCubeCache* cache = new ToneCurveCubeCache();  // lives to the end of the process
  return *cache;
}

ToneCube ToneCurveCubeCache::find(const ToneCurveSettings& key) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Entry& e : entries_)
    if (e.key == key) return e.cube;
  return nullptr;
}

void ToneCurveCubeCache::insert(const ToneCurveSettings& key, ToneCube cube) {
  std::lock_guard<std::mutex> guard(lock_);
  // Removing the equal key first stops a repeated curve from taking two slots and pushing out
  // another.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; }),
                 entries_.end());
  entries_.insert(entries_.begin(), Entry{key, std::move(cube)});
  if (entries_.size() > kCapacity) entries_.resize(kCapacity);
}

size_t ToneCurveCubeCache::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

}  // namespace kv
