#include "engine/platform/image/Context.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/platform/color/Converter.hpp"
#include "engine/platform/image/Half.hpp"
#include "engine/platform/image/Node.hpp"
#include "engine/platform/image/SourceNodes.hpp"

namespace kv::img {

namespace {

// 128×128 tiles: 256 KB of float RGBA, small enough to stay in cache through a fused chain,
// and nearly square so a rotation's source region stays close to the tile's own size.
constexpr long kTile = 128;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KV_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default"), optimize("no-trapping-math", "fp-contract=off")))
#else
#define KV_ROW_CLONES
#endif

// 0..1 (NaN becomes 0: a comparison with it is false; converting it to an integer is undefined).
__attribute__((always_inline)) inline float unit(float v) {
  const float c = v > 0.0f ? v : 0.0f;
  return c < 1.0f ? c : 1.0f;
}

__attribute__((always_inline)) inline uint16_t sample16(float v) { return uint16_t(int(unit(v) * 65535.0f + 0.5f)); }
__attribute__((always_inline)) inline uint8_t sample8(float v) { return uint8_t(int(unit(v) * 255.0f + 0.5f)); }

KV_ROW_CLONES void to16(const float* s, long n, uint16_t* o) {
#pragma omp simd
  for (long i = 0; i < n; ++i) o[i] = sample16(s[i]);
}
KV_ROW_CLONES void to8(const float* s, long n, uint8_t* o) {
#pragma omp simd
  for (long i = 0; i < n; ++i) o[i] = sample8(s[i]);
}

void writeRow(const float* s, long n, PixelFormat f, uint8_t* d) {
  switch (f) {
    case PixelFormat::RGBAf: std::memcpy(d, s, size_t(n) * 16); break;
    case PixelFormat::RGBAh: {
      auto* o = reinterpret_cast<uint16_t*>(d);
      for (long i = 0; i < 4 * n; ++i) o[i] = floatToHalf(s[i]);
      break;
    }
    case PixelFormat::RGBA16: to16(s, 4 * n, reinterpret_cast<uint16_t*>(d)); break;
    case PixelFormat::RGBA8: to8(s, 4 * n, d); break;
    case PixelFormat::Rf: {
      auto* o = reinterpret_cast<float*>(d);
      for (long i = 0; i < n; ++i) o[i] = s[4 * i];
      break;
    }
    case PixelFormat::Rh: {
      auto* o = reinterpret_cast<uint16_t*>(d);
      for (long i = 0; i < n; ++i) o[i] = floatToHalf(s[4 * i]);
      break;
    }
    case PixelFormat::R16: {
      auto* o = reinterpret_cast<uint16_t*>(d);
      for (long i = 0; i < n; ++i) o[i] = sample16(s[4 * i]);
      break;
    }
    case PixelFormat::R8:
      for (long i = 0; i < n; ++i) d[i] = sample8(s[4 * i]);
      break;
  }
}

}  // namespace

long tileSizeFor(double reach) {
  long t = kTile;
  while (t < 1024 && double(t) < 4.0 * reach) t *= 2;
  return t;
}

Context::Context(ContextOptions options) : options_(std::move(options)) {
  working_ = options_.workingColorSpace ? options_.workingColorSpace : color::extendedLinearSRGB();
  converters_ = std::make_shared<ConverterCache>();
}

bool Context::render(const Image& image, const Rect& r, PixelFormat format, const color::ColorSpacePtr& outSpace,
                     void* data, size_t rowBytes) const {
  if (!data || r.isInfinite() || !(r.width >= 1) || !(r.height >= 1) || !std::isfinite(r.x) || !std::isfinite(r.y))
    return false;
  if (r.width * r.height > double(kMaxPixels) || std::fabs(r.x) > 1e9 || std::fabs(r.y) > 1e9) return false;
  const IRect ir{long(std::floor(r.x)), long(std::floor(r.y)), long(r.width), long(r.height)};
  if (rowBytes < size_t(ir.width) * bytesPerPixel(format)) return false;
  auto* out = static_cast<uint8_t*>(data);
  const long tile = tileSizeFor(image.node() ? image.node()->reach() : 0);
  // Inside a parallel region (a band of an encoder's strip) the tiles are made one after another on
  // this thread. Their columns stay those of the whole render's tiles whatever the band's height: a
  // kernel cuts each row of its region into blocks from the region's start, and a last, partial
  // block may round differently.
  const bool nested = omp_in_parallel();
  const long tilesX = (ir.width + tile - 1) / tile, tilesY = (ir.height + tile - 1) / tile;
  const long tiles = tilesX * tilesY;
  const RenderState state{working_};
  const NodePtr node = image.node();
  const auto conv = outSpace ? converters_->get(working_, outSpace) : nullptr;
  // Converting into a grey space leaves luminance in all three channels; R formats take the first.
  const bool convert = conv && !conv->isIdentity();
  const bool clamped = format == PixelFormat::RGBA16 || format == PixelFormat::RGBA8 || format == PixelFormat::R16 ||
                       format == PixelFormat::R8;

#pragma omp parallel for schedule(dynamic, 1) if (tiles > 1 && !nested)
  for (long t = 0; t < tiles; ++t) {
    const long tx = t % tilesX, ty = t / tilesX;
    const IRect area{ir.x + tx * tile, ir.y + ty * tile, std::min(tile, ir.width - tx * tile),
                     std::min(tile, ir.height - ty * tile)};
    Scratch buf(size_t(area.width) * size_t(area.height) * 4);
    const size_t stride = size_t(area.width) * 4;
    if (node) produceRegion(*node, state, area, buf.data(), stride);
    else zeroRegion(area, buf.data(), stride);
    for (long y = 0; y < area.height; ++y) {
      float* row = buf.data() + size_t(y) * stride;
      if (convert) {
        if (clamped) conv->convertForClamp(row, area.width);
        else conv->convert(row, area.width);
      }
      // Buffers run top row first; tile rows run bottom first.
      const long outRow = (ir.y + ir.height - 1) - (area.y + y);
      uint8_t* d = out + size_t(outRow) * rowBytes + size_t(area.x - ir.x) * bytesPerPixel(format);
      writeRow(row, area.width, format, d);
    }
  }
  return true;
}

std::optional<Bitmap> Context::createBitmap(const Image& image, const Rect& r, PixelFormat format,
                                            const color::ColorSpacePtr& outSpace) const {
  if (!(r.width >= 1) || !(r.height >= 1) || r.width * r.height > double(kMaxPixels)) return std::nullopt;
  auto b = Bitmap::allocateUninitialized(int(r.width), int(r.height), format, outSpace ? outSpace : working_);
  if (!b) return std::nullopt;
  if (!render(image, r, format, outSpace, b->data.get(), b->rowBytes)) return std::nullopt;
  return b;
}

}  // namespace kv::img
