/*
 * Prepares the data the inpainting steps work on: log images, 0/1 masks, the bounds of a mask,
 * count tables and distances. A coverage mask is normally reduced by binaryMask first, then
 * widened by dilateMask or measured by maskBounds. The float images are filled in parallel bands
 * that do not overlap, so the threads need no locking. The functions keep no state between calls.
 */
#include "engine/retouch/InpaintBuffers.hpp"

#include <algorithm>
#include <cmath>

#include "engine/retouch/ParallelLoop.hpp"

namespace kv::inpaint {

Box Box::grown(int d, int w, int h) const {
  return {std::max(x0 - d, 0), std::max(y0 - d, 0), std::min(x1 + d, w), std::min(y1 + d, h)};
}

LogBuffer logImage(const float* pixels, size_t stride, int width, int height) {
  // The elements start uninitialised, so the bands below must write each one before the buffer is
  // returned.
  LogBuffer out(size_t(width) * size_t(height) * 3);
  // Bands of 16 rows: about 20 ms for 6 MP on 8 threads, bound by logf.
  const long bands = (height + 15) / 16;
  // The band count is rounded up: 40 rows make three bands, the last with 8 rows. The floor of
  // 1e-6 keeps black and negative values finite, at about -13.8.
  parallelFor(bands, 16.0 * width * 3, [&](long b) {
    for (int y = int(b) * 16; y < std::min(height, int(b) * 16 + 16); ++y) {
      const float* p = pixels + size_t(y) * stride;
      float* o = out.data() + size_t(y) * size_t(width) * 3;
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) o[3 * x + c] = std::log(std::max(p[4 * x + c], 1e-6f));
    }
  });
  return out;
}

LogBuffer copyOf(const LogBuffer& b) {
  LogBuffer out(b.size());
  constexpr size_t kBand = 1 << 18;
  // 600000 floats make three bands, the last holding the remaining 75712. An empty buffer makes
  // none.
  parallelFor(long((b.size() + kBand - 1) / kBand), double(kBand), [&](long i) {
    const size_t first = size_t(i) * kBand, n = std::min(kBand, b.size() - first);
    std::copy_n(b.data() + first, n, out.data() + first);
  });
  return out;
}

std::vector<uint8_t> binaryMask(const uint8_t* coverage, int width, int height) {
  const size_t n = size_t(width) * size_t(height);
  std::vector<uint8_t> m(n);
  for (size_t i = 0; i < n; ++i) m[i] = coverage[i] != 0;
  return m;
}

// Two passes turn one set pixel at radius 2 into a 5 × 5 square. Each pass reads one buffer and
// writes another; done in place, freshly set pixels would spread again.
std::vector<uint8_t> dilateMask(const std::vector<uint8_t>& mask, int width, int height, int radius) {
  const size_t w = size_t(width);
  std::vector<uint8_t> rows(mask.size(), 0), out(mask.size(), 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* m = mask.data() + y * w;
    uint8_t* r = rows.data() + y * w;
    for (int x = 0; x < width; ++x)
      if (m[x]) std::fill(r + std::max(x - radius, 0), r + std::min(x + radius, width - 1) + 1, uint8_t(1));
  }
  for (int y = 0; y < height; ++y) {
    const uint8_t* r = rows.data() + y * w;
    for (int x = 0; x < width; ++x)
      if (r[x])
        for (int yy = std::max(y - radius, 0); yy <= std::min(y + radius, height - 1); ++yy) out[yy * w + x] = 1;
  }
  return out;
}

bool maskBounds(const uint8_t* mask, int width, int height, Box& b) {
  // Starts inside out, so the first set pixel fixes all four sides, and a mask without set pixels
  // leaves the box empty.
  b = {width, height, 0, 0};
  for (int y = 0; y < height; ++y) {
    const uint8_t* m = mask + size_t(y) * width;
    for (int x = 0; x < width; ++x)
      if (m[x]) {
        b.x0 = std::min(b.x0, x);
        b.x1 = std::max(b.x1, x + 1);
        b.y0 = std::min(b.y0, y);
        b.y1 = std::max(b.y1, y + 1);
      }
  }
  return !b.empty();
}

// Each entry is the count above it plus the run of its own row. Row 0 and column 0 stay zero,
// which lets count() subtract at the picture's edge without a special case.
MaskIntegral::MaskIntegral(const uint8_t* mask, int w, int h) : width(w), height(h) {
  const size_t s = size_t(w) + 1;
  table.assign(s * (size_t(h) + 1), 0);
  for (int y = 0; y < h; ++y) {
    int32_t run = 0;
    const uint8_t* m = mask + size_t(y) * w;
    const int32_t* above = table.data() + size_t(y) * s;
    int32_t* row = table.data() + size_t(y + 1) * s;
    for (int x = 0; x < w; ++x) {
      run += m[x] != 0;
      row[x + 1] = above[x + 1] + run;
    }
  }
}

// Two sweeps suffice: the first carries distances from the left and above, the second from the
// right and below. Straight steps cost 3 and diagonal ones 4, so the result is about three times
// the distance in pixels.
std::vector<int32_t> chamferDistance(const uint8_t* mask, int width, int height, const Box& box, bool borderCap) {
  const int bw = box.width(), bh = box.height();
  std::vector<int32_t> d(size_t(bw) * size_t(bh));
  auto at = [&](int x, int y) -> int32_t& { return d[size_t(y - box.y0) * bw + (x - box.x0)]; };
  // Neighbours outside the box read as far away, not as known pixels. No value exceeds kFar, so
  // adding 4 cannot overflow.
  auto get = [&](int x, int y) -> int32_t {
    return (x < box.x0 || x >= box.x1 || y < box.y0 || y >= box.y1) ? kFar : at(x, y);
  };
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) at(x, y) = mask[size_t(y) * width + x] ? kFar : 0;
  for (int y = box.y0; y < box.y1; ++y)
    for (int x = box.x0; x < box.x1; ++x) {
      int32_t& v = at(x, y);
      if (v == 0) continue;
      v = std::min({v, get(x - 1, y) + 3, get(x, y - 1) + 3, get(x - 1, y - 1) + 4, get(x + 1, y - 1) + 4});
      // Set during the first sweep so that both sweeps carry the cap on into the mask.
      if (borderCap && (x == 0 || y == 0 || x == width - 1 || y == height - 1)) v = std::min(v, 3);
    }
  for (int y = box.y1 - 1; y >= box.y0; --y)
    for (int x = box.x1 - 1; x >= box.x0; --x) {
      int32_t& v = at(x, y);
      if (v == 0) continue;
      v = std::min({v, get(x + 1, y) + 3, get(x, y + 1) + 3, get(x + 1, y + 1) + 4, get(x - 1, y + 1) + 4});
    }
  return d;
}

}  // namespace kv::inpaint
