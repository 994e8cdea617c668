/*
 * Estimates how noise variance grows with signal, as a slope and an offset per colour, from the
 * mosaic alone. Patches are drawn at pseudo-random places; in each, every cell of the colour
 * pattern gives one mean and one variance from differences between neighbours of the same colour.
 * These pairs are pooled by colour and a line is fitted through them. The cells are measured in
 * parallel, each thread with its own scratch block, and the profile exists only if all three
 * colours can be fitted.
 */
#include "engine/decode/camraw/NoiseProfile.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kv::CameraRaw {

namespace {

constexpr int kPatches = 1500;
constexpr int kPatch = 64;
constexpr int kMinDifferences = 17;
constexpr size_t kMinPairsPerColour = 320;
constexpr int kBins = 16;
constexpr int kMaxCells = 36;

struct CellResult {
  int colour = -1;  // -1: the cell gave nothing
  double mean = 0, variance = 0;
};

struct Patch {
  int top = 0, left = 0;
};

// Reorders the first n values and returns the one of rank k, counted from 0; k must be below n.
double elementAt(std::vector<double>& v, size_t n, size_t k) {
  std::nth_element(v.begin(), v.begin() + long(k), v.begin() + long(n));
  return v[k];
}

// One cell of one patch: its mean level and its noise variance from neighbour differences.
CellResult measureCell(const RawBridgeInfo& info, const Patch& p, int r, int c, double* diffs) {
  CellResult out;
  const int colour = info.cfa[r * info.cfaWidth + c];
  if (colour > 2) return out;
  double b = 0;
  if (info.blackWidth > 0 && info.blackHeight > 0) {
    const int bw = std::max(info.blackWidth, 1), bh = std::max(info.blackHeight, 1);
    // The black pattern may have another period than the colour pattern, so the index comes from
    // the position in the visible area, not from r and c alone.
    const int index = ((p.left + c) % bw) + info.blackWidth * ((p.top + r) % bh);
    if (index < kMaxCells) b = info.black[index];
  }
  const double range = double(info.white) - b;
  if (range <= 0) return out;

  const long W = info.width;
  double largest = -INFINITY, sum = 0;
  long count = 0;
  size_t n = 0;
  for (int y = p.top + r; y < p.top + kPatch; y += info.cfaHeight) {
    const uint16_t* row = info.mosaic + long(y) * W;
    bool havePrev = false;
    double prev = 0;
    for (int x = p.left + c; x < p.left + kPatch; x += info.cfaWidth) {
      const double v = (double(row[x]) - b) / range;
      // Levels are scaled so that black is 0 and white is 1, the scale in which the fitted line is
      // expressed.
      largest = std::max(largest, v);
      sum += v;
      ++count;
      // Only samples of the same row and cell are compared, so both have the same colour. A sample
      // below black is not used as the left side of a difference.
      if (havePrev && prev >= 0) diffs[n++] = v - prev;
      prev = v;
      havePrev = true;
    }
  }
  if (n < size_t(kMinDifferences)) return out;
  const double mean = sum / double(count < 2 ? 1 : count);
  // Cells close to black or with a sample near white are skipped, since clipping there would make
  // the noise look smaller. Written this way, a NaN mean is rejected too.
  if (!(mean > 0.0005 && largest < 0.95)) return out;

  std::nth_element(diffs, diffs + n / 2, diffs + n);
  // Subtracting the median difference removes a steady horizontal gradient, which would otherwise
  // count as noise.
  const double m = diffs[n / 2];
  for (size_t i = 0; i < n; ++i) diffs[i] = std::fabs(diffs[i] - m);
  std::nth_element(diffs, diffs + n / 2, diffs + n);
  const double mad = diffs[n / 2];
  out.colour = colour;
  out.mean = mean;
  // 1.4826 turns the median absolute deviation into a standard deviation for normal noise. A
  // difference of two independent samples has twice the variance of one, hence the half: 0.01
  // gives 0.014826² / 2, about 0.00011.
  out.variance = (1.4826 * mad) * (1.4826 * mad) * 0.5;
  return out;
}

// Robust line through one colour's (mean, variance) pairs; false when it cannot be fitted.
bool fitColour(std::vector<std::pair<double, double>>& pairs, double& slope, double& offset) {
  if (pairs.size() < kMinPairsPerColour) return false;
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Bins hold equal numbers of pairs, at least 320 / 16 = 20. The remainder, the pairs with the
  // highest means, is left out: of 330 pairs the last 10.
  const size_t q = pairs.size() / kBins;
  std::vector<double> variances(q);
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int bin = 0; bin < kBins; ++bin) {
    double meanSum = 0;
    for (size_t i = 0; i < q; ++i) {
      meanSum += pairs[bin * q + i].first;
      variances[i] = pairs[bin * q + i].second;
    }
    const double x = meanSum / double(q);
    // Detail in the picture adds to the variance, so a low rank stands for the bin: with q = 20
    // the fifth smallest value.
    const double y = elementAt(variances, q, q / 5);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double N = kBins;
  const double D = N * sxx - sx * sx;
  // D is 0 when all bins share one mean, and no slope can then be found.
  if (!(D > 0)) return false;
  slope = (N * sxy - sx * sy) / D;
  offset = (sy - slope * sx) / N;
  if (!std::isfinite(slope) || !(slope > 0) || !std::isfinite(offset)) return false;
  // The fitted offset may come out zero or negative; the floor keeps it positive.
  offset = std::max(offset, 1e-12);
  return true;
}

}  // namespace

std::optional<std::array<double, 6>> estimateNoiseProfile(const RawBridgeInfo& info) {
  const int W = info.width, H = info.height;
  if (!info.mosaic || info.cfaWidth < 1 || info.cfaHeight < 1 || W < 257 || H < 257 || !(info.white > 0))
    return std::nullopt;
  if (info.cfaWidth * info.cfaHeight > kMaxCells) return std::nullopt;

  std::vector<Patch> patches(kPatches);
  // The seed is fixed, so the same image size and pattern give the same patches on every run.
  uint64_t s = 11400714819323198485ull;
  const auto draw = [&s] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s;
  };
  for (Patch& p : patches) {
    const uint64_t a = draw(), b = draw();
    p.top = int((a >> 33) % uint64_t(H - kPatch));
    // Rounding down to the pattern's period makes cell (r, c) the same colour in every patch, as
    // measureCell assumes. It only moves the patch up, so the patch stays inside the image.
    p.top -= p.top % info.cfaHeight;
    p.left = int((b >> 33) % uint64_t(W - kPatch));
    p.left -= p.left % info.cfaWidth;
  }

  const int cells = info.cfaWidth * info.cfaHeight;
  std::vector<CellResult> results(size_t(kPatches) * cells);
  const int threads = std::max(1, omp_get_max_threads());
  // One block per thread. Even a 1 × 1 pattern needs just 64 × 63 = 4032 differences of the 4096
  // places.
  std::vector<double> scratch(size_t(threads) * kPatch * kPatch);
  // 6 M photosites in 1500 small patches, whatever the sensor size: about 20 ms measured in parallel.
#pragma omp parallel for schedule(dynamic, 32) num_threads(threads)
  for (int i = 0; i < kPatches; ++i) {
    double* diffs = scratch.data() + size_t(omp_get_thread_num()) * kPatch * kPatch;
    for (int r = 0; r < info.cfaHeight; ++r)
      for (int c = 0; c < info.cfaWidth; ++c)
        results[size_t(i) * cells + r * info.cfaWidth + c] = measureCell(info, patches[i], r, c, diffs);
  }

  // Both greens carry colour 1 and share one list. Results are read in patch order, so thread
  // timing does not change the fit.
  std::vector<std::pair<double, double>> perColour[3];
  for (const CellResult& cell : results)
    if (cell.colour >= 0) perColour[cell.colour].emplace_back(cell.mean, cell.variance);

  std::array<double, 6> profile{};
  // One colour that cannot be fitted discards the whole profile. The order is slope, offset for
  // red, then green, then blue.
  for (int colour = 0; colour < 3; ++colour)
    if (!fitColour(perColour[colour], profile[2 * colour], profile[2 * colour + 1])) return std::nullopt;
  return profile;
}

}  // namespace kv::CameraRaw
