#include "engine/convert/RankSelection.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace kv {

namespace {

// Below this a selection in place is as quick as counting.
constexpr size_t kCountFrom = 4096;

// The float's bits as an unsigned number in the floats' order (−∞ lowest).
inline uint32_t orderedBits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  return u ^ (uint32_t(int32_t(u) >> 31) | 0x80000000u);
}

inline float fromOrderedBits(uint32_t k) {
  const uint32_t u = k & 0x80000000u ? k ^ 0x80000000u : ~k;
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// The value at each of `count` ranks, by counting: the upper 16 bits of every value, then the lower
// 16 bits of the values in each rank's upper bucket. False when a NaN or a −0 is among the values:
// they have no place of their own in the sorted order, so those lists are selected in place.
bool countRanks(std::span<const float> values, const size_t* ranks, size_t count, float* out) {
  std::vector<uint32_t> upper(65536, 0), lower;
  bool unordered = false;
  for (const float v : values) {
    const uint32_t k = orderedBits(v);
    unordered |= (k < 0x007fffffu) | (k > 0xff800000u) | (k == 0x7fffffffu);
    ++upper[k >> 16];
  }
  if (unordered) return false;
  for (size_t r = 0; r < count; ++r) {
    size_t below = 0, bucket = 0;
    while (below + upper[bucket] <= ranks[r]) below += upper[bucket++];
    lower.assign(65536, 0);
    for (const float v : values) {
      const uint32_t k = orderedBits(v);
      if ((k >> 16) == bucket) ++lower[k & 0xffffu];
    }
    size_t low = 0;
    while (below + lower[low] <= ranks[r]) below += lower[low++];
    out[r] = fromOrderedBits(uint32_t(bucket << 16 | low));
  }
  return true;
}

// The values at the ranks by selection in place, the highest rank first: after placing the element at
// k, every smaller rank lies in [0, k), so each next selection only looks there.
template <class T, size_t N>
std::array<T, N> selectInPlace(std::span<T> values, const std::array<size_t, N>& ranks) {
  std::array<size_t, N> order;
  for (size_t i = 0; i < N; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ranks[a] > ranks[b]; });
  std::array<T, N> out{};
  auto end = values.end();
  for (const size_t i : order) {
    const auto at = values.begin() + long(ranks[i]);
    if (at < end) std::nth_element(values.begin(), at, end);
    out[i] = *at;
    end = at;
  }
  return out;
}

}  // namespace

float selectRank(std::span<float> values, size_t rank) {
  float v;
  if (values.size() >= kCountFrom && countRanks(values, &rank, 1, &v)) return v;
  return selectInPlace(values, std::array{rank})[0];
}

template <size_t N>
std::array<float, N> orderStatistics(std::span<float> values, const std::array<double, N>& q) {
  std::array<float, N> out{};
  if (values.empty()) return out;
  std::array<size_t, N> index;
  for (size_t i = 0; i < N; ++i) index[i] = percentileIndex(values.size(), q[i]);
  if (values.size() >= kCountFrom && countRanks(values, index.data(), N, out.data())) return out;
  return selectInPlace(values, index);
}

float orderStatistic(std::span<float> values, double q) { return orderStatistics(values, std::array{q})[0]; }

template std::array<float, 1> orderStatistics(std::span<float>, const std::array<double, 1>&);
template std::array<float, 2> orderStatistics(std::span<float>, const std::array<double, 2>&);
template std::array<float, 3> orderStatistics(std::span<float>, const std::array<double, 3>&);

template <size_t N>
std::array<double, N> selectRanks(std::span<double> values, std::array<size_t, N> ranks) {
  return selectInPlace(values, ranks);
}

template std::array<double, 1> selectRanks(std::span<double>, std::array<size_t, 1>);
template std::array<double, 2> selectRanks(std::span<double>, std::array<size_t, 2>);

std::vector<size_t> lowestScores(const std::vector<float>& scores, size_t keep) {
  std::vector<size_t> out;
  keep = std::min(keep, scores.size());
  if (keep == 0) return out;
  out.reserve(keep);
  if (keep == scores.size()) {
    for (size_t i = 0; i < keep; ++i) out.push_back(i);
    return out;
  }
  std::vector<float> copy = scores;
  const float cut = selectRank(copy, keep - 1);
  size_t below = 0;
  for (float s : scores) below += s < cut;
  size_t ties = keep - below;  // scores equal to the cut that still fit, earliest first
  for (size_t i = 0; i < scores.size(); ++i)
    if (scores[i] < cut || (scores[i] == cut && ties > 0 && (--ties, true))) out.push_back(i);
  return out;
}

}  // namespace kv
