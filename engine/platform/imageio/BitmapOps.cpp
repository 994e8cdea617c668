#include "engine/platform/imageio/BitmapOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/platform/imageio/Codec.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;

int channelsOf(PixelFormat f) {
  return (f == PixelFormat::R8 || f == PixelFormat::R16 || f == PixelFormat::Rh || f == PixelFormat::Rf) ? 1 : 4;
}

size_t pixelBytes(PixelFormat f) {
  size_t s = (f == PixelFormat::RGBA8 || f == PixelFormat::R8) ? 1
             : (f == PixelFormat::RGBAf || f == PixelFormat::Rf) ? 4 : 2;
  return s * size_t(channelsOf(f));
}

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
  std::vector<int> start, count;
  std::vector<float> weights;
  std::vector<size_t> offset;
};

Taps makeTaps(int src, int dst) {
  Taps t;
  const double s = double(src) / dst;
  for (int o = 0; o < dst; ++o) {
    double a = o * s, b = std::min(double(src), (o + 1) * s);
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
    for (size_t k = first; k < t.weights.size(); ++k) t.weights[k] = total > 0 ? float(t.weights[k] / total) : 1.0f / float(i1 - i0);
  }
  return t;
}

}  // namespace

std::optional<img::Bitmap> orientBitmap(const img::Bitmap& b, int o) {
  if (b.isEmpty()) return std::nullopt;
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

std::optional<img::Bitmap> downscaleBitmap(const img::Bitmap& b, int width, int height) {
  if (b.isEmpty() || width < 1 || height < 1) return std::nullopt;
  width = std::min(width, b.width);
  height = std::min(height, b.height);
  if (width == b.width && height == b.height) return b;
  auto out = detail::allocateBitmap(width, height, b.format, b.colorSpace);
  if (!out) return std::nullopt;
  const int ch = channelsOf(b.format);
  const Taps tx = makeTaps(b.width, width), ty = makeTaps(b.height, height);
  // Each output row pulls its few source rows through the horizontal pass; no whole-image float copy.
#pragma omp parallel if (int64_t(width) * height > 16384)
  {
    std::vector<float> src(size_t(b.width) * ch), acc(size_t(width) * ch);
#pragma omp for schedule(dynamic, 8)
    for (int oy = 0; oy < height; ++oy) {
      std::fill(acc.begin(), acc.end(), 0.f);
      for (int k = 0; k < ty.count[size_t(oy)]; ++k) {
        readFloats(b, ty.start[size_t(oy)] + k, src.data());
        const float wy = ty.weights[ty.offset[size_t(oy)] + size_t(k)];
        for (int ox = 0; ox < width; ++ox) {
          const float* w = &tx.weights[tx.offset[size_t(ox)]];
          const float* s = src.data() + size_t(tx.start[size_t(ox)]) * ch;
          float* a = acc.data() + size_t(ox) * ch;
          for (int i = 0; i < tx.count[size_t(ox)]; ++i)
            for (int c = 0; c < ch; ++c) a[c] += wy * w[i] * s[size_t(i) * ch + c];
        }
      }
      writeFloats(*out, oy, acc.data());
    }
  }
  return out;
}

}  // namespace kv::imageio
