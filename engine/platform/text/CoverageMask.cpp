/*
 * Rasterises a shaped line into per-pixel coverage and derives a blurred, shifted copy of such a
 * mask. A caller makes a window, drawLine renders each glyph through FreeType and blends its
 * bitmap in, and shadowOf then works from the finished alpha array alone. Image rows grow
 * downwards while FreeType's grow upwards, so the vertical sign flips on the way in and again when
 * a bitmap is placed. Drawing sets a transform on the font's shared face, which must be cleared
 * afterwards.
 */
#include "engine/platform/text/CoverageMask.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>

#include "engine/platform/text/FontImpl.hpp"

namespace kv::text {
namespace {

// `left` and `top` are image coordinates of the bitmap's first pixel. Rows and columns outside the
// window are dropped one by one, so a glyph may straddle an edge.
void blitGlyph(CoverageMask& m, const FT_Bitmap& b, int left, int top) {
  for (int r = 0; r < int(b.rows); ++r) {
    const int y = top + r;
    if (y < m.y0 || y >= m.y0 + m.height) continue;
    const unsigned char* src = b.buffer + ptrdiff_t(r) * b.pitch;
    float* dst = m.alpha.data() + size_t(y - m.y0) * size_t(m.width);
    for (int c = 0; c < int(b.width); ++c) {
      const int x = left + c;
      if (x < m.x0 || x >= m.x0 + m.width || src[c] == 0) continue;
      const float a = src[c] / 255.0f;
      float& d = dst[x - m.x0];
      d = d + a - d * a;  // overlapping glyphs cover like layered paint
    }
  }
}

// One box-blur pass of width 2r + 1 along `n` samples `stride` apart, edges reading as 0.
void boxPass(const float* in, float* out, int n, size_t stride, int r) {
  // The sum slides, so the cost does not grow with r. With r = 1 it starts as in[0] + in[1]; after
  // out[0] is written, in[2] joins and nothing leaves. `in` and `out` must be different arrays,
  // because in[i - r] is read again after out[i - r] was written.
  const float k = 1.0f / float(2 * r + 1);
  double sum = 0;
  for (int i = 0; i <= std::min(r, n - 1); ++i) sum += in[size_t(i) * stride];
  for (int i = 0; i < n; ++i) {
    out[size_t(i) * stride] = float(sum) * k;
    const int add = i + r + 1, drop = i - r;
    if (add < n) sum += in[size_t(add) * stride];
    if (drop >= 0) sum -= in[size_t(drop) * stride];
  }
}

// Radii of three box passes whose sum approximates a Gaussian of `sigma`.
std::vector<int> boxRadii(double sigma) {
  std::vector<int> r;
  // A tiny, negative or NaN sigma gives no passes, so the shadow is then only shifted.
  if (!(sigma > 0.3)) return r;
  const double ideal = std::sqrt(12.0 * sigma * sigma / 3 + 1);
  int wl = int(std::floor(ideal));
  // Widths must be odd to have a centre pixel. For sigma 2 the ideal width is 4.12, so wl = 3 and
  // wu = 5; mIdeal is 1.5, m rounds to 2, and the radii are 1, 1, 2.
  if (wl % 2 == 0) --wl;
  const int wu = wl + 2;
  const double mIdeal = (12 * sigma * sigma - 3.0 * wl * wl - 4.0 * 3 * wl - 3 * 3) / (-4.0 * wl - 4);
  const int m = int(std::lround(mIdeal));
  for (int i = 0; i < 3; ++i) r.push_back(((i < m ? wl : wu) - 1) / 2);
  return r;
}

}  // namespace

CoverageMask CoverageMask::window(int x0, int y0, int width, int height) {
  CoverageMask m;
  m.x0 = x0;
  m.y0 = y0;
  // Negative sizes become 0, which keeps alpha's length equal to width times height.
  m.width = std::max(width, 0);
  m.height = std::max(height, 0);
  m.alpha.assign(size_t(m.width) * size_t(m.height), 0.0f);
  return m;
}

void drawLine(CoverageMask& m, const TextLine& line, double x, double baseline) {
  if (m.width == 0 || m.height == 0) return;
  for (const PlacedGlyph& g : line.glyphs) {
    const Font::Impl& f = line.fonts[size_t(g.font)]->impl();
    const double ox = x + g.x, up = -(baseline - g.y);  // FreeType's y grows upwards
    // The whole pixel goes into the bitmap's position and the rest into the outline. A baseline of
    // 10.25 with g.y = 0 gives up = -10.25, iy = -11 and a delta of 0.75 pixel, 48 in FreeType's
    // 1/64 units.
    const double ix = std::floor(ox), iy = std::floor(up);
    // Skip glyphs far outside the window before rendering them.
    const double reach = 2 * line.fonts[size_t(g.font)]->size() + 2;
    if (ox + reach < m.x0 || ox - reach > m.x0 + m.width || -up + reach < m.y0 || -up - reach > m.y0 + m.height)
      continue;
    FT_Vector delta{FT_Pos(std::lround((ox - ix) * 64)), FT_Pos(std::lround((up - iy) * 64))};
    FT_Set_Transform(f.face, nullptr, &delta);
    if (FT_Load_Glyph(f.face, g.glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) continue;
    FT_GlyphSlot slot = f.face->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE) continue;
    if (f.embolden) {
      // One twenty-fourth of the em, in 1/64 pixel: at 48 pixels the em is 3072, so the strength
      // is 128, or 2 pixels.
      const FT_Pos strength = FT_MulFix(f.face->units_per_EM, f.face->size->metrics.y_scale) / 24;
      FT_Outline_EmboldenXY(&slot->outline, strength, strength);
    }
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
    // The slot's bitmap is overwritten by the next glyph loaded on this face, so it is blended at
    // once.
    blitGlyph(m, slot->bitmap, int(ix) + slot->bitmap_left, -int(iy) - slot->bitmap_top);
  }
  // The transform stays on a face until replaced, and other lines may hold the same fonts.
  for (const auto& font : line.fonts) FT_Set_Transform(font->impl().face, nullptr, nullptr);
}

CoverageMask shadowOf(const CoverageMask& m, double sigma, double dx, double dy) {
  CoverageMask s = CoverageMask::window(m.x0, m.y0, m.width, m.height);
  if (s.alpha.empty()) return s;
  // Bilinear shift: s(x, y) = m(x - dx, y - dy).
  const int sx = int(std::floor(dx)), sy = int(std::floor(dy));
  // floor keeps the fractions in 0..1 for negative shifts too. With dx = 1.25, sx = 1 and fx =
  // 0.25, so a pixel takes 0.75 of the one 1 to its left and 0.25 of the one 2 to its left.
  const float fx = float(dx - sx), fy = float(dy - sy);
  const int w = m.width, h = m.height;
  auto src = [&](int x, int y) -> float {
    return x < 0 || y < 0 || x >= w || y >= h ? 0.0f : m.alpha[size_t(y) * size_t(w) + size_t(x)];
  };
#pragma omp parallel for schedule(static) if (size_t(w) * h > 65536)
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int ux = x - sx, uy = y - sy;
      const float top = src(ux, uy) * (1 - fx) + src(ux - 1, uy) * fx;
      const float bottom = src(ux, uy - 1) * (1 - fx) + src(ux - 1, uy - 1) * fx;
      s.alpha[size_t(y) * size_t(w) + size_t(x)] = top * (1 - fy) + bottom * fy;
    }
  // Three box passes each way: a Gaussian to within a few per cent at any sigma, at a constant cost.
  const std::vector<int> radii = boxRadii(sigma);
  std::vector<float> tmp(s.alpha.size());
  for (int r : radii) {
#pragma omp parallel for schedule(static) if (size_t(w) * h > 65536)
    // Rows go from s to tmp and columns back from tmp to s, so each radius ends with its result in
    // s. The column loop needs all of tmp, which the barrier ending the row loop guarantees.
    for (int y = 0; y < h; ++y) boxPass(s.alpha.data() + size_t(y) * w, tmp.data() + size_t(y) * w, w, 1, r);
#pragma omp parallel for schedule(static) if (size_t(w) * h > 65536)
    for (int x = 0; x < w; ++x) boxPass(tmp.data() + x, s.alpha.data() + x, h, size_t(w), r);
  }
  return s;
}

}  // namespace kv::text
