/*
 * Checks font lookup, line layout and glyph coverage by measuring them, with no reference
 * pictures. A Font goes into layoutLine, which yields placed glyphs and the faces they use;
 * drawLine puts these into a CoverageMask window, and inkOf turns the mask into total, centre,
 * extents and vertical spread. shadowOf is measured the same way before and after. The faces come
 * from the machine, so most limits are tolerances or proportions of the font size.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/platform/text/CoverageMask.hpp"
#include "engine/platform/text/Font.hpp"
#include "engine/platform/text/TextLine.hpp"

using namespace kv::text;

namespace {

// Positions are in the coordinates of the line, not of the mask, and are weighted by coverage. vy
// is the vertical variance around cy.
struct Ink {
  double sum = 0, cx = 0, cy = 0, vy = 0;
  int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
};

Ink inkOf(const CoverageMask& m) {
  Ink k;
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) {
      // Rows follow each other without padding, m.width values apiece.
      const double a = m.alpha[size_t(y) * m.width + x];
      if (a <= 0) continue;
      k.sum += a;
      // Adding the window's origin makes masks with different windows comparable.
      k.cx += a * (x + m.x0);
      k.cy += a * (y + m.y0);
      k.minX = std::min(k.minX, x + m.x0), k.maxX = std::max(k.maxX, x + m.x0);
      k.minY = std::min(k.minY, y + m.y0), k.maxY = std::max(k.maxY, y + m.y0);
    }
  if (k.sum > 0) k.cx /= k.sum, k.cy /= k.sum;
  // A second pass is needed because the variance is taken around the centre that the first pass
  // yields.
  for (int y = 0; y < m.height; ++y)
    for (int x = 0; x < m.width; ++x) k.vy += m.alpha[size_t(y) * m.width + x] * std::pow(y + m.y0 - k.cy, 2);
  if (k.sum > 0) k.vy /= k.sum;
  return k;
}

}  // namespace

TEST(Font, TheTwoFacesTheWatermarkAsksFor) {
  const auto cjk = Font::boldUIFontForLanguage("zh-Hant", 40);
  ASSERT_TRUE(cjk) << "the set-up script installs a bold sans-serif face for Traditional Chinese";
  EXPECT_TRUE(cjk->bold()) << cjk->family();
  for (char32_t c : {U'掃', U'描', U'臺', U'A', U'é', U'©'}) EXPECT_TRUE(cjk->hasCharacter(c)) << cjk->family() << " " << int(c);
  const auto helvetica = Font::withName("Helvetica-Bold", 40);
  ASSERT_TRUE(helvetica);
  EXPECT_TRUE(helvetica->bold()) << helvetica->family();
  EXPECT_TRUE(helvetica->hasCharacter(U'A'));
  EXPECT_EQ(helvetica->size(), 40);
  // At size 40 the limits are proportions: the ascent is over half the size, and ascent plus
  // descent stays under twice the size. The descent is a positive number.
  for (const auto& f : {cjk, helvetica}) {
    const FontMetrics m = f->metrics();
    EXPECT_GT(m.ascent, 20) << f->family();
    EXPECT_GT(m.descent, 3) << f->family();
    EXPECT_LT(m.ascent + m.descent, 80) << f->family();
    EXPECT_GE(m.leading, 0) << f->family();
  }
  // A failed lookup gives an empty result that tests as false.
  EXPECT_FALSE(Font::fromFile("/nonexistent.ttf", 0, 12));
  EXPECT_FALSE(Font::boldUIFontForLanguage("zh-Hant", 0)) << "no face at size 0";
}

TEST(TextLine, ShapedWidths) {
  const auto f = Font::withName("Helvetica-Bold", 50);
  ASSERT_TRUE(f);
  const double a = layoutLine(f, "A").width, v = layoutLine(f, "V").width;
  EXPECT_GT(a, 20);
  EXPECT_NEAR(layoutLine(f, "AAA").width, 3 * a, 1e-6);
  EXPECT_LT(layoutLine(f, "AV").width, a + v) << "the pair is kerned";
  EXPECT_GT(layoutLine(f, "A  ").width, a + 10) << "trailing spaces count";
  EXPECT_EQ(layoutLine(f, "").width, 0);
  EXPECT_TRUE(layoutLine(f, "").glyphs.empty());
  const auto big = Font::withName("Helvetica-Bold", 100);
  // Twice the size gives twice the width, within half a pixel.
  EXPECT_NEAR(layoutLine(big, "Film").width, 2 * layoutLine(f, "Film").width, 0.5);
  // Invalid UTF-8 is drawn as replacement characters, one per bad byte here.
  EXPECT_EQ(layoutLine(f, "a\xff\xfe" "b").glyphs.size(), 4u);
  EXPECT_EQ(layoutLine(f, "A\r").width, a) << "a carriage return takes no room";

  const auto cjk = Font::boldUIFontForLanguage("zh-Hant", 50);
  ASSERT_TRUE(cjk);
  const TextLine mixed = layoutLine(cjk, "底片 Film");
  // Two ideographs, a space and four letters make 7.
  EXPECT_EQ(mixed.glyphs.size(), 7u);
  EXPECT_EQ(mixed.fonts.size(), 1u) << "one face covers both scripts";
  for (const auto& g : mixed.glyphs) EXPECT_NE(g.glyph, 0u) << "no missing-glyph boxes";
  EXPECT_NEAR(layoutLine(cjk, "底片").width, 100, 1) << "CJK ideographs are one em wide";
}

TEST(TextLine, CharactersTheFaceLacksComeFromAnother) {
  const auto cjk = Font::boldUIFontForLanguage("zh-Hant", 40);
  ASSERT_TRUE(cjk);
  // The same letter as the second one in the line laid out below.
  const char32_t hebrew = U'\u05D0';
  if (cjk->hasCharacter(hebrew)) GTEST_SKIP() << "the face itself has Hebrew";
  const TextLine line = layoutLine(cjk, "Aא");
  // A second entry in fonts appears only if some installed face has the letter, so this depends on
  // the machine.
  if (line.fonts.size() < 2) GTEST_SKIP() << "no installed face has Hebrew";
  ASSERT_EQ(line.glyphs.size(), 2u);
  // The font member is an index into line.fonts, where the requested face comes first.
  EXPECT_EQ(line.glyphs[0].font, 0);
  EXPECT_EQ(line.glyphs[1].font, 1);
  EXPECT_NE(line.glyphs[1].glyph, 0u);
  EXPECT_TRUE(line.fonts[1]->hasCharacter(hebrew));
}

TEST(CoverageMask, GlyphsLandWhereTheLineSays) {
  const auto f = Font::withName("Helvetica-Bold", 40);
  ASSERT_TRUE(f);
  const TextLine line = layoutLine(f, "Hxg");
  const FontMetrics fm = f->metrics();
  CoverageMask m = CoverageMask::window(0, 0, 200, 120);
  // The line starts at x = 30 with its baseline at y = 70. Rows count downwards, so the ascent is
  // subtracted and the descent added.
  drawLine(m, line, 30, 70);
  const Ink k = inkOf(m);
  ASSERT_GT(k.sum, 100);
  EXPECT_GE(k.minX, 30 - 2);
  EXPECT_LE(k.maxX, 30 + line.width + 2);
  EXPECT_GE(k.minY, 70 - fm.ascent - 1);
  EXPECT_LE(k.maxY, 70 + fm.descent + 1);
  EXPECT_GT(k.maxY, 72) << "the descender of g reaches below the baseline";
  // Sub-pixel positions are kept.
  CoverageMask half = CoverageMask::window(0, 0, 200, 120);
  drawLine(half, line, 30.5, 70.25);
  const Ink h = inkOf(half);
  // Snapping to whole pixels would move the centre by a whole number, not by 0.5 and 0.25. The
  // total must hold too: a shift only spreads the ink differently.
  EXPECT_NEAR(h.cx - k.cx, 0.5, 0.05);
  EXPECT_NEAR(h.cy - k.cy, 0.25, 0.05);
  EXPECT_NEAR(h.sum, k.sum, k.sum * 0.01);
  // Only the window is drawn; a line outside it draws nothing.
  CoverageMask part = CoverageMask::window(40, 40, 20, 20);
  drawLine(part, line, 30, 70);
  EXPECT_GT(inkOf(part).sum, 0);
  CoverageMask away = CoverageMask::window(0, 0, 50, 50);
  drawLine(away, line, 500, 500);
  EXPECT_EQ(inkOf(away).sum, 0);
}

TEST(CoverageMask, ShadowIsMovedAndBlurred) {
  CoverageMask m = CoverageMask::window(10, 20, 120, 120);
  // A solid block 10 wide and 20 high, 200 in total. The loops use line coordinates, so the origin
  // (10, 20) is taken off for the index. At least 40 pixels stay free around it, over four times
  // the largest sigma below.
  for (int y = 60; y < 80; ++y)
    for (int x = 60; x < 70; ++x) m.alpha[size_t(y - 20) * 120 + size_t(x - 10)] = 1;
  const Ink before = inkOf(m);
  struct Case { double sigma, dx, dy; };
  for (const Case c : {Case{0, 0, 3.5}, Case{4, 0, 2}, Case{9, -1.25, 6}}) {
    const Ink after = inkOf(shadowOf(m, c.sigma, c.dx, c.dy));
    EXPECT_NEAR(after.sum, before.sum, before.sum * 0.01) << c.sigma;
    EXPECT_NEAR(after.cx - before.cx, c.dx, 0.05) << c.sigma;
    EXPECT_NEAR(after.cy - before.cy, c.dy, 0.05) << c.sigma;
    // Blurring with a Gaussian adds sigma squared to the variance: for sigma 9 that is 81, with
    // 8.4 allowed either way. Sigma 0 must leave the spread as it was.
    EXPECT_NEAR(after.vy - before.vy, c.sigma * c.sigma, 0.1 * c.sigma * c.sigma + 0.3) << c.sigma;
  }
}
