#include "engine/platform/raw/RawDevelop.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "engine/platform/image/Half.hpp"

namespace kv::raw {
namespace {

// Source position of output pixel (ox, oy) as sx = x0 + xx·ox + xy·oy, sy = y0 + yx·ox + yy·oy,
// for a crop of cw × ch turned upright by an EXIF code.
struct OrientationMap {
  int64_t x0, xx, xy, y0, yx, yy;
};

OrientationMap orientationMap(int o, int64_t cw, int64_t ch) {
  switch (o) {
    case 2: return {cw - 1, -1, 0, 0, 0, 1};        // mirrored left to right
    case 3: return {cw - 1, -1, 0, ch - 1, 0, -1};  // half turn
    case 4: return {0, 1, 0, ch - 1, 0, -1};        // mirrored top to bottom
    case 5: return {0, 0, 1, 0, 1, 0};              // transposed
    case 6: return {0, 0, 1, ch - 1, -1, 0};        // quarter turn clockwise
    case 7: return {cw - 1, 0, -1, ch - 1, -1, 0};  // transverse
    case 8: return {cw - 1, 0, -1, 0, 1, 0};        // quarter turn counter-clockwise
    default: return {0, 1, 0, 0, 0, 1};
  }
}

using Quad = uint16_t[4];

// `n` output pixels from the source pixels src[0], src[step], src[2·step] ... The sums run in the
// order written, one rounding each, whichever kernel runs: the results agree bit for bit.
template <bool kHalf>
void developRunScalar(const Quad* src, int64_t step, void* out, int n, const RawToWorking& m) {
  auto* d = static_cast<std::conditional_t<kHalf, uint16_t, float>*>(out);
  for (int x = 0; x < n; ++x) {
    const uint16_t* s = src[step * x];
    const float c0 = s[0], c1 = s[1], c2 = s[2], c3 = s[3];
    const float r = m[0] * c0 + m[1] * c1 + m[2] * c2 + m[3] * c3;
    const float g = m[4] * c0 + m[5] * c1 + m[6] * c2 + m[7] * c3;
    const float b = m[8] * c0 + m[9] * c1 + m[10] * c2 + m[11] * c3;
    if constexpr (kHalf) {
      d[4 * x + 0] = img::floatToHalf(r);
      d[4 * x + 1] = img::floatToHalf(g);
      d[4 * x + 2] = img::floatToHalf(b);
      d[4 * x + 3] = 0x3c00;  // 1.0
    } else {
      d[4 * x + 0] = r;
      d[4 * x + 1] = g;
      d[4 * x + 2] = b;
      d[4 * x + 3] = 1.0f;
    }
  }
}

#if defined(__x86_64__)
// Two pixels a step, one per 128-bit lane, the matrix applied column by column, so each lane adds
// in the scalar order; no FMA (it would round once where the scalar code rounds twice). The
// hardware's half conversion rounds to nearest even as floatToHalf does for finite values.
struct F16CMatrix {
  __m256 k0, k1, k2, k3;
};

__attribute__((target("avx2,f16c"))) inline __m128i developPairF16C(const F16CMatrix& k, __m128i raw) {
  const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(raw));
  __m256 p = _mm256_mul_ps(k.k0, _mm256_permute_ps(v, 0x00));
  p = _mm256_add_ps(p, _mm256_mul_ps(k.k1, _mm256_permute_ps(v, 0x55)));
  p = _mm256_add_ps(p, _mm256_mul_ps(k.k2, _mm256_permute_ps(v, 0xaa)));
  p = _mm256_add_ps(p, _mm256_mul_ps(k.k3, _mm256_permute_ps(v, 0xff)));
  return _mm256_cvtps_ph(_mm256_blend_ps(p, _mm256_set1_ps(1.0f), 0x88), _MM_FROUND_TO_NEAREST_INT);
}

__attribute__((target("avx2,f16c"))) void developRunF16C(const Quad* src, int64_t step, void* out, int n,
                                                          const RawToWorking& m) {
  auto* d = static_cast<uint16_t*>(out);
  const F16CMatrix k{_mm256_setr_ps(m[0], m[4], m[8], 0, m[0], m[4], m[8], 0),
                     _mm256_setr_ps(m[1], m[5], m[9], 0, m[1], m[5], m[9], 0),
                     _mm256_setr_ps(m[2], m[6], m[10], 0, m[2], m[6], m[10], 0),
                     _mm256_setr_ps(m[3], m[7], m[11], 0, m[3], m[7], m[11], 0)};
  int x = 0;
  if (step == 1) {
    for (; x + 2 <= n; x += 2)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x),
                       developPairF16C(k, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[x]))));
  } else {
    for (; x + 2 <= n; x += 2) {
      const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src[step * x]));
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src[step * (x + 1)]));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), developPairF16C(k, _mm_unpacklo_epi64(a, b)));
    }
  }
  if (x < n) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src[step * x]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 4 * x), developPairF16C(k, a));
  }
}
#endif

using DevelopRun = void (*)(const Quad*, int64_t, void*, int, const RawToWorking&);

DevelopRun halfRun() {
#if defined(__x86_64__)
  // Half-float conversion is CPUID leaf 1, ECX bit 29 (not every compiler's builtin knows its name).
  static const bool f16c = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __builtin_cpu_supports("avx2") && __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C) != 0;
  }();
  if (f16c) return &developRunF16C;
#endif
  return &developRunScalar<true>;
}

void developRows(const DevelopSource& src, const OrientationMap& om, const RawToWorking& m, img::Bitmap& out) {
  const DevelopRun run = out.format == img::PixelFormat::RGBAh ? halfRun() : &developRunScalar<false>;
  const size_t pixelBytes = img::bytesPerPixel(out.format);
  const int64_t W = src.width;
  const int64_t stepX = om.xx + om.yx * W;  // source pixels per output column
  const int64_t stepY = om.xy + om.yy * W;  // source pixels per output row
  const int64_t base = (src.cropY + om.y0) * W + src.cropX + om.x0;
  const int ow = out.width, oh = out.height;
  // Blocks of 32 × 256 keep turned reads (a source column per output row) within the cache.
  constexpr int kBandRows = 32, kBlockCols = 256;
  const int bands = (oh + kBandRows - 1) / kBandRows;
#pragma omp parallel for schedule(static)
  for (int band = 0; band < bands; ++band) {
    const int yEnd = std::min(oh, (band + 1) * kBandRows);
    for (int x0 = 0; x0 < ow; x0 += kBlockCols) {
      const int n = std::min(ow, x0 + kBlockCols) - x0;
      for (int y = band * kBandRows; y < yEnd; ++y)
        run(src.pixels + base + stepY * y + stepX * x0, stepX, out.row(y) + size_t(x0) * pixelBytes, n, m);
    }
  }
}

bool cropFits(const DevelopSource& src) {
  return src.width > 0 && src.height > 0 && src.cropWidth > 0 && src.cropHeight > 0 && src.cropX >= 0 &&
         src.cropY >= 0 && int64_t(src.cropX) + src.cropWidth <= src.width &&
         int64_t(src.cropY) + src.cropHeight <= src.height;
}

}  // namespace

bool orientationSwapsSides(int o) { return o >= 5 && o <= 8; }

std::optional<img::Bitmap> developBitmap(const DevelopSource& src, int o, const RawToWorking& m,
                                         img::PixelFormat format, const color::ColorSpacePtr& space) {
  if (!src.pixels || !cropFits(src)) return std::nullopt;
  if (format != img::PixelFormat::RGBAh && format != img::PixelFormat::RGBAf) return std::nullopt;
  if (o < 1 || o > 8) o = 1;
  const bool swap = orientationSwapsSides(o);
  auto out = img::Bitmap::allocateUninitialized(swap ? src.cropHeight : src.cropWidth,
                                                swap ? src.cropWidth : src.cropHeight, format, space);
  if (!out) return std::nullopt;
  developRows(src, orientationMap(o, src.cropWidth, src.cropHeight), m, *out);
  return out;
}

bool developsInPlace(int o, img::PixelFormat format) {
  return format == img::PixelFormat::RGBAh && o >= 1 && o <= 4;
}

std::optional<img::Bitmap> developInPlace(uint16_t (*pixels)[4], const DevelopSource& src, int o,
                                          const RawToWorking& m, const color::ColorSpacePtr& space,
                                          std::shared_ptr<void> owner) {
  static_assert(sizeof(Quad) == 8, "an RGBAh pixel in place of four 16-bit channels");
  if (!pixels || !cropFits(src) || !developsInPlace(o, img::PixelFormat::RGBAh)) return std::nullopt;
  const int64_t W = src.width;
  const int cw = src.cropWidth, ch = src.cropHeight;
  Quad* const first = pixels + src.cropY * W + src.cropX;
  const bool mirrorX = o == 2 || o == 3, mirrorY = o == 3 || o == 4;
  const DevelopRun run = halfRun();
  if (!mirrorX && !mirrorY) {
    // Each pixel read before it is written over: rows in any order.
#pragma omp parallel for schedule(static)
    for (int y = 0; y < ch; ++y) run(first + y * W, 1, first + y * W, cw, m);
  } else {
    // Output rows y and ch−1−y (or y alone) swap their sources: both are read, into a row of the
    // thread's own, before either is written.
    const int pairs = mirrorY ? (ch + 1) / 2 : ch;
    const int64_t start = mirrorX ? cw - 1 : 0, step = mirrorX ? -1 : 1;
#pragma omp parallel
    {
      std::vector<uint16_t> buffer(size_t(cw) * 4);
      Quad* row = reinterpret_cast<Quad*>(buffer.data());
#pragma omp for schedule(static)
      for (int y = 0; y < pairs; ++y) {
        const int other = mirrorY ? ch - 1 - y : y;
        Quad* a = first + y * W;
        Quad* b = first + other * W;
        run(b + start, step, row, cw, m);
        if (other != y) run(a + start, step, b, cw, m);
        std::memcpy(a, row, size_t(cw) * sizeof(Quad));
      }
    }
  }
  img::Bitmap out;
  out.width = cw;
  out.height = ch;
  out.format = img::PixelFormat::RGBAh;
  out.rowBytes = size_t(W) * sizeof(Quad);
  out.colorSpace = space;
  out.data = std::shared_ptr<uint8_t[]>(std::move(owner), reinterpret_cast<uint8_t*>(first));
  return out;
}

}  // namespace kv::raw
