/*
 * Turns bitmaps upright and shrinks them by area averaging, working on rows that are spread over
 * threads. Turning copies or swaps whole pixels without interpreting them. Shrinking first
 * computes weights for each axis, then makes each output row from weighted source rows converted
 * to float. A reduction is planned once, after which separate runs of output rows can be made
 * independently, because they share only the plan and the source and write to different rows. The
 * one-call version plans and makes all rows itself.
 */
#include "engine/platform/imageio/BitmapOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <omp.h>

#include "engine/platform/imageio/Codec.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;

int channelsOf(PixelFormat f) {
  return (f == PixelFormat::R8 || f == PixelFormat::R16 || f == PixelFormat::Rh || f == PixelFormat::Rf) ? 1 : 4;
}

// Ranges from 1 byte for R8 to 16 for RGBAf; the 2-byte samples are the 16-bit integers and the
// halves.
size_t pixelBytes(PixelFormat f) {
  size_t s = (f == PixelFormat::RGBA8 || f == PixelFormat::R8) ? 1
             : (f == PixelFormat::RGBAf || f == PixelFormat::Rf) ? 4 : 2;
  return s * size_t(channelsOf(f));
}

// Integer samples keep their own scale, such as 0..255, instead of becoming 0..1; writeFloats()
// expects the same scale back. The output needs room for width × channels floats.
void readFloats(const img::Bitmap& b, int y, float* out) {
  const size_t n = size_t(b.width) * channelsOf(b.format);
  const uint8_t* r = b.row(y);
  switch (b.format) {
    case PixelFormat::RGBA8: case PixelFormat::R8:
      for (size_t i = 0; i < n; ++i) out[i] = r[i];
      break;
    case PixelFormat::RGBA16: case PixelFormat::R16:
      for (size_t i = 0; i < n; ++i) out[i] = reinterpret_cast<const uint16_t*>(r)[i];
      break;
    case PixelFormat::RGBAh: case PixelFormat::Rh:
      for (size_t i = 0; i < n; ++i) out[i] = detail::halfToFloat(reinterpret_cast<const uint16_t*>(r)[i]);
      break;
    default:
      std::memcpy(out, r, n * 4);
  }
}

void writeFloats(img::Bitmap& b, int y, const float* in) {
  const size_t n = size_t(b.width) * channelsOf(b.format);
  uint8_t* r = b.row(y);
  switch (b.format) {
    case PixelFormat::RGBA8: case PixelFormat::R8:
      // Adding 0.5 before truncation rounds to nearest: 127.4 gives 127 and 127.5 gives 128. The
      // clamp holds 254.8 + 0.5 at 255.
      for (size_t i = 0; i < n; ++i) r[i] = uint8_t(std::clamp(in[i] + 0.5f, 0.f, 255.f));
      break;
    case PixelFormat::RGBA16: case PixelFormat::R16:
      for (size_t i = 0; i < n; ++i) reinterpret_cast<uint16_t*>(r)[i] = uint16_t(std::clamp(in[i] + 0.5f, 0.f, 65535.f));
      break;
    case PixelFormat::RGBAh: case PixelFormat::Rh:
      for (size_t i = 0; i < n; ++i) reinterpret_cast<uint16_t*>(r)[i] = detail::floatToHalf(in[i]);
      break;
    default:
      std::memcpy(r, in, n * 4);
  }
}

// Area weights of one axis: for each output index, the first source index and its weights.
struct Taps {
  // The three int and offset lists have one entry per output index. The weights of all outputs lie
  // end to end, those of output o at offset[o] up to offset[o] + count[o].
  std::vector<int> start, count;
  std::vector<float> weights;
  std::vector<size_t> offset;
};

// Each output index covers src / dst source samples, and a sample weighs as much as its overlap
// with that span. Example: 5 to 2 gives spans of 2.5. Output 0 takes samples 0, 1, 2 with overlaps
// 1, 1, 0.5, normalised to 0.4, 0.4, 0.2; output 1 takes samples 2, 3, 4 with 0.2, 0.4, 0.4.
Taps makeTaps(int src, int dst) {
  Taps t;
  const double s = double(src) / dst;
  for (int o = 0; o < dst; ++o) {
    double a = o * s, b = std::min(double(src), (o + 1) * s);
    // The limits keep indices inside the source despite rounding and give each output at least one
    // sample.
    int i0 = std::min(src - 1, int(std::floor(a))), i1 = std::max(i0 + 1, std::min(src, int(std::ceil(b))));
    t.start.push_back(i0);
    t.count.push_back(i1 - i0);
    t.offset.push_back(t.weights.size());
    double total = 0;
    size_t first = t.weights.size();
    for (int i = i0; i < i1; ++i) {
      double w = std::min(b, double(i + 1)) - std::max(a, double(i));
      w = std::max(w, 0.0);
      t.weights.push_back(float(w));
      total += w;
    }
    // Weights sum to 1, so flat areas keep their value; if no overlap was found, the samples count
    // equally.
    for (size_t k = first; k < t.weights.size(); ++k) t.weights[k] = total > 0 ? float(t.weights[k] / total) : 1.0f / float(i1 - i0);
  }
  return t;
}

}  // namespace

std::optional<img::Bitmap> orientBitmap(const img::Bitmap& b, int o) {
  if (b.isEmpty()) return std::nullopt;
  // No turn is needed, so the result shares the input's handle instead of getting new pixels.
  if (o < 2 || o > 8) return b;
  const int w = b.width, h = b.height;
  const bool swap = orientationSwapsAxes(o);
  auto out = detail::allocateBitmap(swap ? h : w, swap ? w : h, b.format, b.colorSpace);
  if (!out) return std::nullopt;
  const size_t px = pixelBytes(b.format);
  const int ow = out->width, oh = out->height;
#pragma omp parallel for schedule(static) if (int64_t(ow) * oh > 65536)
  for (int y = 0; y < oh; ++y) {
    uint8_t* d = out->row(y);
    for (int x = 0; x < ow; ++x) {
      int sx, sy;
      // Maps each output pixel back to its source, so threads write separate rows. Example: for 6
      // with a 4 × 3 source the output is 3 × 4, and its pixel (0, 0) comes from column 0 of the
      // last row, 2.
      switch (o) {
        case 2: sx = w - 1 - x; sy = y; break;
        case 3: sx = w - 1 - x; sy = h - 1 - y; break;
        case 4: sx = x; sy = h - 1 - y; break;
        case 5: sx = y; sy = x; break;
        case 6: sx = y; sy = h - 1 - x; break;
        case 7: sx = w - 1 - y; sy = h - 1 - x; break;
        default: sx = w - 1 - y; sy = x; break;  // 8
      }
      std::memcpy(d + size_t(x) * px, b.row(sy) + size_t(sx) * px, px);
    }
  }
  return out;
}

bool orientBitmapInPlace(img::Bitmap& b, int o) {
  // A second owner of the pixels would see them change, so sharing rules out the in-place turn.
  if (b.isEmpty() || (o != 2 && o != 3 && o != 4) || b.data.use_count() != 1) return false;
  const int w = b.width, h = b.height;
  const size_t px = pixelBytes(b.format);
  auto swapPixels = [px](uint8_t* a, uint8_t* c) {
    // Sixteen bytes hold the largest pixel, RGBAf.
    uint8_t t[16];
    std::memcpy(t, a, px);
    std::memcpy(a, c, px);
    std::memcpy(c, t, px);
  };
  // Row y and its partner (itself for a mirror left-right); the middle row of an odd height
  // pairs with itself and is only reversed.
  const int rows = o == 2 ? h : (h + 1) / 2;
#pragma omp parallel for schedule(static) if (int64_t(w) * h > 65536)
  for (int y = 0; y < rows; ++y) {
    uint8_t* a = b.row(y);
    uint8_t* c = b.row(o == 2 ? y : h - 1 - y);
    if (o == 4) {
      if (a != c)
        for (size_t i = 0; i < size_t(w) * px; i += px) swapPixels(a + i, c + i);
    } else if (a == c) {  // reversed in place
      // Stops at half the width for the same reason; an odd middle pixel stays put.
      for (int x = 0; x < w / 2; ++x) swapPixels(a + size_t(x) * px, a + size_t(w - 1 - x) * px);
    } else {
      for (int x = 0; x < w; ++x) swapPixels(a + size_t(x) * px, c + size_t(w - 1 - x) * px);
    }
  }
  return true;
}

namespace {

typedef float Pixel4 __attribute__((vector_size(16)));

// Output rows [y0, y1) of the reduction. Every output sample sums, in this order, over its source
// rows and within each over its source columns, weight (row weight × column weight) × sample;
// the serial loops did the same, so every thread count gives the same bytes. Source rows come
// through a ring of converted rows, each converted once per run of output rows.
template <int CH>
void shrinkRows(const img::Bitmap& b, img::Bitmap& out, const Taps& tx, const Taps& ty, int y0, int y1,
                int ring) {
  // `ring` must be at least the largest row count in `ty`, so that the source rows of one output
  // row never share a slot. Memory then depends on the ring, not on the image height.
  const int width = out.width;
  std::vector<float> rows(size_t(ring) * size_t(b.width) * CH), acc(size_t(width) * CH);
  std::vector<int> held(size_t(ring), -1);
  for (int oy = y0; oy < y1; ++oy) {
    std::fill(acc.begin(), acc.end(), 0.f);
    for (int k = 0; k < ty.count[size_t(oy)]; ++k) {
      const int sy = ty.start[size_t(oy)] + k;
      float* src = rows.data() + size_t(sy % ring) * size_t(b.width) * CH;
      // Example with 5 rows to 2 and a ring of 3: output row 0 fills slots 0, 1, 2 with source
      // rows 0, 1, 2. Output row 1 needs 2, 3, 4, finds row 2 still in slot 2 and overwrites slots
      // 0 and 1.
      if (held[size_t(sy % ring)] != sy) {
        readFloats(b, sy, src);
        held[size_t(sy % ring)] = sy;
      }
      const float wy = ty.weights[ty.offset[size_t(oy)] + size_t(k)];
      for (int ox = 0; ox < width; ++ox) {
        const float* w = &tx.weights[tx.offset[size_t(ox)]];
        const float* s = src + size_t(tx.start[size_t(ox)]) * CH;
        const int n = tx.count[size_t(ox)];
        if constexpr (CH == 4) {
          // A pixel's four channels side by side, each lane with the serial sum's operations.
          Pixel4 a;
          // Copied with memcpy because the float buffers need not have the vector type's
          // alignment.
          std::memcpy(&a, &acc[size_t(ox) * 4], sizeof a);
          for (int i = 0; i < n; ++i) {
            Pixel4 v;
            std::memcpy(&v, s + size_t(i) * 4, sizeof v);
            a += (wy * w[i]) * v;
          }
          std::memcpy(&acc[size_t(ox) * 4], &a, sizeof a);
        } else {
          float a = acc[size_t(ox)];
          for (int i = 0; i < n; ++i) a += (wy * w[i]) * s[i];
          acc[size_t(ox)] = a;
        }
      }
    }
    writeFloats(out, oy, acc.data());
  }
}

}  // namespace

struct Reduction::Plan {
  Taps tx, ty;
  int ring = 1;
};

std::optional<Reduction> Reduction::plan(const img::Bitmap& source, int width, int height) {
  // One axis may keep its size, but not both; downscaleBitmap() handles that case without a plan.
  if (source.isEmpty() || width < 1 || height < 1 || width > source.width || height > source.height ||
      (width == source.width && height == source.height))
    return std::nullopt;
  auto out = detail::allocateBitmap(width, height, source.format, source.colorSpace);
  if (!out) return std::nullopt;
  Reduction r;
  r.source_ = source;
  r.result = std::move(*out);
  auto p = std::make_shared<Plan>();
  p->tx = makeTaps(source.width, width);
  p->ty = makeTaps(source.height, height);
  // The largest number of source rows that one output row needs, as shrinkRows() requires.
  p->ring = *std::max_element(p->ty.count.begin(), p->ty.count.end());
  r.plan_ = std::move(p);
  return r;
}

// First and last source rows never decrease from one output row to the next, so two forward scans
// suffice. Example with 5 rows to 2: source rows [0, 3) give {0, 1}, while [3, 5) gives the empty
// {2, 2}, because output row 1 also needs source row 2. Such straddling rows are left to
// makeRowsOutside().
std::pair<int, int> Reduction::rowsWithin(int sourceRow0, int sourceRow1) const {
  const Taps& ty = plan_->ty;
  const int height = result.height;
  int y0 = 0;
  while (y0 < height && ty.start[size_t(y0)] < sourceRow0) ++y0;
  int y1 = y0;
  while (y1 < height && ty.start[size_t(y1)] + ty.count[size_t(y1)] <= sourceRow1) ++y1;
  return {y0, y1};
}

void Reduction::makeRows(int y0, int y1) const {
  if (y0 >= y1) return;
  img::Bitmap out = result;  // the same pixels
  if (channelsOf(source_.format) == 4) shrinkRows<4>(source_, out, plan_->tx, plan_->ty, y0, y1, plan_->ring);
  else shrinkRows<1>(source_, out, plan_->tx, plan_->ty, y0, y1, plan_->ring);
}

void Reduction::makeRowsInParallel(int y0, int y1) const {
  const int rows = y1 - y0;
  if (rows <= 0) return;
  // Each thread takes one run of output rows, so that neighbouring output rows share their
  // converted source rows.
  const int64_t work = int64_t(source_.width) * source_.height * rows / result.height;
  // `work` estimates the source pixels read; small jobs stay on one thread. 4000 × 3000 reduced to
  // 300 rows, of which 30 are made, counts as 1,200,000.
  const int threads = work > 65536 ? omp_get_max_threads() : 1;
  const int runs = std::max(1, std::min(rows, threads));
#pragma omp parallel for schedule(static, 1) num_threads(runs) if (runs > 1)
  // The bounds join without gaps or overlap: 10 rows in 4 runs split at 0, 2, 5, 7, 10.
  for (int r = 0; r < runs; ++r)
    makeRows(y0 + int(int64_t(rows) * r / runs), y0 + int(int64_t(rows) * (r + 1) / runs));
}

void Reduction::makeRowsOutside(const std::vector<std::pair<int, int>>& made) const {
  std::vector<std::pair<int, int>> gaps;
  int at = 0;
  for (const auto& [first, end] : made) {
    if (first > at) gaps.push_back({at, first});
    // The maximum keeps the position from moving back. With {0, 1} and {2, 2} out of 2 rows, the
    // gap found is {1, 2}.
    at = std::max(at, end);
  }
  if (at < result.height) gaps.push_back({at, result.height});
#pragma omp parallel for schedule(dynamic) if (gaps.size() > 1)
  for (size_t i = 0; i < gaps.size(); ++i) makeRows(gaps[i].first, gaps[i].second);
}

std::optional<img::Bitmap> downscaleBitmap(const img::Bitmap& b, int width, int height) {
  if (b.isEmpty() || width < 1 || height < 1) return std::nullopt;
  // Requests larger than the source are cut to its size, so nothing is enlarged; if neither side
  // shrinks, the input's handle is returned.
  width = std::min(width, b.width);
  height = std::min(height, b.height);
  if (width == b.width && height == b.height) return b;
  auto r = Reduction::plan(b, width, height);
  if (!r) return std::nullopt;
  r->makeRowsInParallel(0, height);  // no whole-image float copy
  return r->result;
}

}  // namespace kv::imageio
