// The process-wide cache of tone-curve cubes: the last four distinct curves, newest first, behind
// one lock. Keys compare point by point with exact equality (a NaN never matches).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/protocol/ToneCurve.hpp"

namespace kv {

using ToneCube = std::shared_ptr<const std::vector<float>>;

class ToneCurveCubeCache {
 public:
  static constexpr size_t kCapacity = 4;

  // The one instance of the process; made on first use and never freed.
  static ToneCurveCubeCache& shared();

  // The cube stored for an equal key, or null. A hit does not reorder the entries.
  ToneCube find(const ToneCurveSettings& key) const;
  // Drops any equal key, puts this one first and evicts the oldest inserted beyond the capacity.
  void insert(const ToneCurveSettings& key, ToneCube cube);
  size_t size() const;

 private:
  struct Entry {
    ToneCurveSettings key;
    ToneCube cube;
  };
  mutable std::mutex lock_;
  std::vector<Entry> entries_;  // newest first
};

}  // namespace kv
