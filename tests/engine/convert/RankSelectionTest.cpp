/*
 * Checks selection by rank against the plain answer from a full sort. The first test feeds each
 * list from cases() to the single-rank, single-quantile and three-quantile forms and compares them
 * with the sorted copy. The second does the same for lowestScores(), using a stable sort as the
 * model so that ties have one right answer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/convert/RankSelection.hpp"
#include "engine/protocol/PixelHelpers.hpp"

using namespace kv;

namespace {

struct Case {
  const char* name;
  std::vector<float> values;
};

// Lists on both sides of the size where counting takes over: spread and narrow values, many
// repeats, negatives, infinities, and the −0 that sends a list back to selection in place.
std::vector<Case> cases() {
  std::mt19937 rng(11);
  std::vector<Case> out;
  for (const size_t n : {1ul, 2ul, 7ul, 4095ul, 4096ul, 70001ul}) {
    std::normal_distribution<float> wide(0.3f, 0.8f), narrow(0.55f, 0.002f);
    std::uniform_int_distribution<int> steps(-20, 20);
    Case a{"wide", {}}, b{"narrow", {}}, c{"repeats", {}}, d{"infinities", {}}, e{"signed zeros", {}};
    for (size_t i = 0; i < n; ++i) {
      a.values.push_back(wide(rng));
      b.values.push_back(narrow(rng));
      c.values.push_back(float(steps(rng)) / 8);
      // Every fifth value is infinite, starting with −∞ at index 0 and alternating with +∞ at 5.
      // NaN is left out, as std::sort needs a strict weak order.
      d.values.push_back(i % 5 == 0 ? (i % 2 ? INFINITY : -INFINITY) : wide(rng));
      e.values.push_back(i % 97 == 3 ? -0.0f : float(steps(rng)));
    }
    out.insert(out.end(), {a, b, c, d, e});
  }
  return out;
}

}  // namespace

TEST(RankSelection, GivesTheElementsOfTheSortedList) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(std::string(c.name) + " n=" + std::to_string(c.values.size()));
    std::vector<float> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    for (double q : {0.0, 0.02, 0.5, 0.6, 0.985, 0.995, 0.998, 1.0}) {
      // Each call gets a fresh copy, because selection may reorder the list it works on.
      std::vector<float> v = c.values;
      EXPECT_EQ(orderStatistic(v, q), percentile(sorted, q)) << q;
    }
    std::vector<float> v = c.values;
    const auto [lo, mid, hi] = orderStatistics(v, std::array{0.02, 0.5, 0.998});
    EXPECT_EQ(lo, percentile(sorted, 0.02));
    EXPECT_EQ(mid, percentile(sorted, 0.5));
    EXPECT_EQ(hi, percentile(sorted, 0.998));
    v = c.values;
    // n · 3 / 4 stays below n for each size, for example 0 for one value and 5 for seven.
    const size_t rank = c.values.size() * 3 / 4;
    EXPECT_EQ(selectRank(v, rank), sorted[rank]);
  }
  std::vector<float> empty;
  EXPECT_EQ(orderStatistic(empty, 0.5), 0.0f);
}

TEST(RankSelection, LowestScoresKeepWhatAStableSortKeeps) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> few(0, 6);  // many ties at the cut
  for (const size_t n : {0ul, 1ul, 12ul, 200ul, 5000ul}) {
    std::vector<float> scores(n);
    for (auto& s : scores) s = float(few(rng)) * 0.25f;
    for (const size_t keep : {size_t(0), size_t(1), n / 4, n / 2, n, n + 3}) {
      SCOPED_TRACE(std::to_string(n) + " keep " + std::to_string(keep));
      std::vector<size_t> order(n);
      for (size_t i = 0; i < n; ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[a] < scores[b]; });
      order.resize(std::min(keep, n));
      // The kept indices come back in list order, not score order; on a tie at the cut the earlier
      // index stays. Scores 0.5, 0.25, 0.25 with keep 1 give index 1.
      std::sort(order.begin(), order.end());
      EXPECT_EQ(lowestScores(scores, keep), order);
    }
  }
}
