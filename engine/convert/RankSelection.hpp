// Order statistics of analysis samples found by selection, where a sort would do n log n work to
// read a few elements: each result is the element the ascending list holds at that place.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "engine/protocol/PixelHelpers.hpp"

namespace kv {

// The value with `rank` smaller ones before it in ascending order; values are reordered.
float selectRank(std::span<float> values, size_t rank);

// percentile(ascending(values), q): the element at percentileIndex (0 when empty). The values may be
// reordered.
float orderStatistic(std::span<float> values, double q);
// The same for each q[i], in one pass where it can.
template <size_t N>
std::array<float, N> orderStatistics(std::span<float> values, const std::array<double, N>& q);

// The values at each of the given ranks (ascending order), by selection in place; ranks < size.
template <size_t N>
std::array<double, N> selectRanks(std::span<double> values, std::array<size_t, N> ranks);

// Indices, ascending, of the `keep` smallest scores: what a stable sort by score and a cut to
// `keep` would leave, ties at the cut going to the earlier index.
std::vector<size_t> lowestScores(const std::vector<float>& scores, size_t keep);

}  // namespace kv
