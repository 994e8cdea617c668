/*
 * Resizes a 16-bit RGBA bitmap in two passes, columns then rows, with weights worked out once per
 * output column and row. Threads take bands of output rows: each converts the source rows its band
 * needs to float, narrows or widens them into its own horiz buffer, then sums those rows by weight
 * into acc and writes the result. The weight tables are only read by then and bands write separate
 * rows of dst, so the one value threads write in common is the failure flag.
 */
#include "engine/platform/image/Resample16.hpp"
#include "engine/platform/image/Lanczos.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace kv::img {
namespace {

// Weights of one output index over source indices [first, first + count), clipped to the source
// (weight beyond an edge goes to the edge pixel) and normalised.
struct Taps {
  // Indexed by output position: entry o covers source pixels first[o] up to first[o] + count[o].
  std::vector<int> first, count;
  std::vector<float> weights;  // count.size() × stride
  int stride = 0;
};

// At 4000 to 2000, scale is 0.5, fs 2 and support 6. Output 0 has its centre at u = 1 in the
// source and reaches from -5 to 7; the weights for -5 to -1 are added to pixel 0.
Taps tapsFor(int outSize, int inSize) {
  const double scale = double(outSize) / double(inSize);
  const double fs = std::max(1.0, 1.0 / scale);
  const double support = 3.0 * fs;
  Taps t;
  // Rounding outward adds at most two positions to the window's width, so this holds the widest
  // window: 14 in the example, where output 0 uses 13 before clipping.
  t.stride = int(std::ceil(2 * support)) + 2;
  t.first.resize(size_t(outSize));
  t.count.resize(size_t(outSize));
  t.weights.assign(size_t(outSize) * size_t(t.stride), 0.0f);
  std::vector<double> w;
  for (int o = 0; o < outSize; ++o) {
    const double u = (o + 0.5) / scale;
    const int j0 = int(std::floor(u - support)), j1 = int(std::ceil(u + support));
    const int lo = std::clamp(j0, 0, inSize - 1), hi = std::clamp(j1, 0, inSize - 1);
    w.assign(size_t(hi - lo + 1), 0.0);
    double sum = 0;
    for (int j = j0; j <= j1; ++j) {
      const double k = lanczos3((j + 0.5 - u) / fs);
      // Several j may land on the same edge pixel, hence the addition.
      w[size_t(std::clamp(j, lo, hi) - lo)] += k;
      sum += k;
    }
    // Trim zero weights at both ends so the loops stay short.
    int a = 0, b = int(w.size()) - 1;
    while (a < b && w[size_t(a)] == 0) ++a;
    while (b > a && w[size_t(b)] == 0) --b;
    const int n = std::min(b - a + 1, t.stride);
    t.first[size_t(o)] = lo + a;
    t.count[size_t(o)] = n;
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value at any
    // scale and at the edges.
    for (int k = 0; k < n; ++k) t.weights[size_t(o) * t.stride + size_t(k)] = float(w[size_t(a + k)] / (sum != 0 ? sum : 1));
  }
  return t;
}

// One pixel that is not opaque turns premultiplying on for the whole bitmap; a fully opaque one is
// spared the division on output.
bool anyTranslucent(const Bitmap& b) {
  bool found = false;
#pragma omp parallel for schedule(static) reduction(|| : found)
  for (int y = 0; y < b.height; ++y) {
    const uint16_t* p = b.rowAs<uint16_t>(y);
    for (int x = 0; x < b.width; ++x) found = found || p[4 * x + 3] != 65535;
  }
  return found;
}

// Taller bands repeat less horizontal work at their edges but need a larger horiz per thread. At
// 2:1 a band of 32 rows reads about 75 source rows.
constexpr int kBandRows = 32;

}  // namespace

// On -2, dst may already hold the rows of bands that did succeed.
int scaleRGBA16(const Bitmap& src, Bitmap& dst) {
  if (src.isEmpty() || dst.isEmpty() || src.format != PixelFormat::RGBA16 || dst.format != PixelFormat::RGBA16)
    return -1;
  Taps cols, rows;
  try {
    cols = tapsFor(dst.width, src.width);
    rows = tapsFor(dst.height, src.height);
  } catch (const std::bad_alloc&) {
    return -2;
  }
  const bool premultiply = anyTranslucent(src);
  const int bands = (dst.height + kBandRows - 1) / kBandRows;
  const int outW = dst.width;
  bool failed = false;
  // 24 MP → 6 MP: about 0.15 s on 8 threads; the horizontal pass recomputes a few rows per band edge.
#pragma omp parallel
  {
    std::vector<float> horiz, row, acc;
    bool ok = true;
    // An exception may not leave an OpenMP region, so each thread catches its own and remembers it
    // in ok.
    try {
      row.resize(size_t(src.width) * 4);
      acc.resize(size_t(outW) * 4);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
#pragma omp for schedule(dynamic)
    for (int band = 0; band < bands; ++band) {
      // An OpenMP loop cannot be left early, and every thread of the team has to reach it, so a
      // thread without memory runs through its bands idle.
      if (!ok) continue;
      const int o0 = band * kBandRows, o1 = std::min(dst.height, o0 + kBandRows);
      // Starts as an inverted range, which the loop widens to all source rows the band's outputs
      // touch.
      int s0 = src.height, s1 = 0;
      for (int o = o0; o < o1; ++o) {
        s0 = std::min(s0, rows.first[size_t(o)]);
        s1 = std::max(s1, rows.first[size_t(o)] + rows.count[size_t(o)]);
      }
      try {
        horiz.resize(size_t(s1 - s0) * size_t(outW) * 4);
      } catch (const std::bad_alloc&) {
        ok = false;
        continue;
      }
      for (int sy = s0; sy < s1; ++sy) {
        const uint16_t* in = src.rowAs<uint16_t>(sy);
        for (int x = 0; x < src.width; ++x) {
          const float a = in[4 * x + 3];
          // Colour is scaled by alpha while alpha stays in 0 to 65535: 40000 at alpha 32768
          // becomes about 20000, and the output step brings it back to 40000.
          const float k = premultiply ? a / 65535.0f : 1.0f;
          row[4 * size_t(x)] = in[4 * x] * k;
          row[4 * size_t(x) + 1] = in[4 * x + 1] * k;
          row[4 * size_t(x) + 2] = in[4 * x + 2] * k;
          row[4 * size_t(x) + 3] = a;
        }
        float* h = horiz.data() + size_t(sy - s0) * size_t(outW) * 4;
        for (int ox = 0; ox < outW; ++ox) {
          const float* w = cols.weights.data() + size_t(ox) * cols.stride;
          const float* p = row.data() + size_t(cols.first[size_t(ox)]) * 4;
          float r = 0, g = 0, b = 0, al = 0;
          for (int k = 0; k < cols.count[size_t(ox)]; ++k) {
            r += w[k] * p[4 * k];
            g += w[k] * p[4 * k + 1];
            b += w[k] * p[4 * k + 2];
            al += w[k] * p[4 * k + 3];
          }
          h[4 * ox] = r, h[4 * ox + 1] = g, h[4 * ox + 2] = b, h[4 * ox + 3] = al;
        }
      }
      for (int o = o0; o < o1; ++o) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const float* w = rows.weights.data() + size_t(o) * rows.stride;
        for (int k = 0; k < rows.count[size_t(o)]; ++k) {
          const float wk = w[k];
          // horiz starts at source row s0, so the row index is shifted by it.
          const float* h = horiz.data() + size_t(rows.first[size_t(o)] + k - s0) * size_t(outW) * 4;
          for (size_t i = 0; i < size_t(outW) * 4; ++i) acc[i] += wk * h[i];
        }
        uint16_t* out = dst.rowAs<uint16_t>(o);
        for (int x = 0; x < outW; ++x) {
          // The filter's negative lobes can push alpha out of range, so it is clamped before it
          // divides the colour. Zero alpha gives black instead of a division by zero.
          const float a = std::clamp(acc[4 * size_t(x) + 3], 0.0f, 65535.0f);
          const float k = premultiply ? (a > 0 ? 65535.0f / a : 0.0f) : 1.0f;
          // Clamping comes before the rounding: 65535.5 still truncates to 65535, where a larger
          // value would not fit.
          for (int c = 0; c < 3; ++c) out[4 * x + c] = uint16_t(std::clamp(acc[4 * size_t(x) + c] * k, 0.0f, 65535.0f) + 0.5f);
          out[4 * x + 3] = uint16_t(a + 0.5f);
        }
      }
    }
    if (!ok) {
#pragma omp atomic write
      failed = true;
    }
  }
  return failed ? -2 : 0;
}

}  // namespace kv::img
