/*
 * Draws text watermarks with Finisher::drawWatermark on flat 16-bit grey bitmaps and measures the
 * pixels that left the background level. The helpers form a chain: mark builds the parameters,
 * drawn makes a bitmap and draws on it, and changes reduces the result to counts, extents,
 * extremes and a mean position for the tests to judge. On mid grey, white text and its black
 * shadow fall on opposite sides of the level, so the two can be told apart without a reference
 * picture. Where two settings must act alike, the bitmaps are compared byte for byte instead.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/platform/text/Font.hpp"
#include "engine/retouch/Finisher.hpp"

using namespace kv;

namespace {

// The default level leaves equal room for brighter and darker changes. Alpha starts at 65535, and
// changes() expects it to stay there.
img::Bitmap grey(int w, int h, uint16_t level = 32768) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA16, color::srgb());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint16_t* p = b->rowAs<uint16_t>(y) + 4 * x;
      p[0] = p[1] = p[2] = level, p[3] = 65535;
    }
  return *b;
}

WatermarkParams mark(const std::string& text) { return WatermarkParams{text, {}, {}, {}, {}, {}}; }

// Where pixels differ from the flat background: brighter and darker ones apart.
struct Changes {
  int brighter = 0, darker = 0;
  // Sums of the changed positions while scanning, their mean afterwards. Every changed pixel
  // weighs the same, however faint.
  double cx = 0, cy = 0;
  // The extents start inverted, so the first changed pixel sets both ends. With no change they
  // keep these values, so check a count before using them.
  int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1;
  uint16_t brightest = 0, darkest = 65535;
};

Changes changes(const img::Bitmap& b, uint16_t level = 32768) {
  Changes c;
  double n = 0;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      // Red alone stands for the pixel, which is enough while background, text and shadow are all
      // neutral.
      const uint16_t v = b.rowAs<uint16_t>(y)[4 * x];
      EXPECT_EQ(b.rowAs<uint16_t>(y)[4 * x + 3], 65535);
      if (v == level) continue;
      (v > level ? c.brighter : c.darker)++;
      c.brightest = std::max(c.brightest, v);
      c.darkest = std::min(c.darkest, v);
      c.cx += x, c.cy += y, n += 1;
      c.minX = std::min(c.minX, x), c.maxX = std::max(c.maxX, x);
      c.minY = std::min(c.minY, y), c.maxY = std::max(c.maxY, y);
    }
  if (n > 0) c.cx /= n, c.cy /= n;
  return c;
}

img::Bitmap drawn(const WatermarkParams& w, int width = 400, int height = 300, uint16_t level = 32768) {
  img::Bitmap b = grey(width, height, level);
  Finisher::drawWatermark(b, w, width, height);
  return b;
}

// Only the size of a is used, so both bitmaps must have the same dimensions and row layout.
bool same(const img::Bitmap& a, const img::Bitmap& b) {
  return std::memcmp(a.data.get(), b.data.get(), a.rowBytes * size_t(a.height)) == 0;
}

}  // namespace

TEST(Watermark, BlankTextDrawsNothing) {
  // The ideographic space U+3000 and the no-break space U+00A0 count as blank too. A sum of 0
  // rules out a shadow as well as text.
  for (const char* text : {"", "   ", " \n\t\n", "\u3000\u00A0 "}) {
    EXPECT_EQ(changes(drawn(mark(text))).brighter + changes(drawn(mark(text))).darker, 0) << "\"" << text << "\"";
  }
  WatermarkParams invisible = mark("Film");
  invisible.opacity = -1;
  EXPECT_EQ(changes(drawn(invisible)).brighter + changes(drawn(invisible)).darker, 0) << "opacity below 0 acts as 0";
}

TEST(Watermark, AnchorsPlaceTheBlock) {
  struct Case { const char* anchor; char h, v; };  // l/c/r, t/c/b
  // The odd spellings pin the matching down: "leftRight" goes left, while "TopLeft" and
  // "BottomRIGHT" keep their side but are centred vertically. A null anchor leaves the field unset
  // and expects the bottom right.
  const Case cases[] = {
      {nullptr, 'r', 'b'},       {"topLeft", 'l', 't'},     {"bottomLeft", 'l', 'b'}, {"topRight", 'r', 't'},
      {"center", 'c', 'c'},      {"top", 'c', 't'},         {"bottom", 'c', 'b'},     {"leftRight", 'l', 'c'},
      {"TopLeft", 'l', 'c'},     {"BottomRIGHT", 'r', 'c'}, {"middleleft", 'l', 'c'},
  };
  // 7.5 pixels on the 400 by 300 bitmap, so right-anchored marks should end near x = 392.5.
  const double M = 0.025 * 300;
  for (const auto& c : cases) {
    WatermarkParams w = mark("Film 底片");
    w.size = 0.1;
    if (c.anchor) w.anchor = c.anchor;
    const Changes k = changes(drawn(w));
    const std::string name = c.anchor ? c.anchor : "(absent)";
    // Without bright pixels the extents below would mean nothing, so this one stops the test.
    ASSERT_GT(k.brighter, 50) << name;
    if (c.h == 'l') {
      EXPECT_NEAR(k.minX, M, 4) << name;
    }
    if (c.h == 'r') {
      EXPECT_NEAR(k.maxX, 400 - M, 4) << name;
    }
    if (c.h == 'c') {
      EXPECT_NEAR((k.minX + k.maxX) / 2.0, 200, 4) << name;
    }
    if (c.v == 't') {
      EXPECT_LT(k.cy, 60) << name;
    }
    if (c.v == 'b') {
      EXPECT_GT(k.cy, 240) << name;
    }
    if (c.v == 'c') {
      EXPECT_NEAR(k.cy, 150, 20) << name;
    }
    if (c.v == 't') {
      EXPECT_GE(k.minY, M - 1) << name << ": the ascent starts at the margin";
    }
    // The extents include the shadow, which reaches below the text, hence 3 pixels of slack here
    // against 1 at the top.
    if (c.v == 'b') {
      EXPECT_LE(k.maxY, 300 - M + 3) << name << ": the descent ends at the margin";
    }
  }
}

TEST(Watermark, ColourOpacityAndShadow) {
  struct Case {
    const char* name;
    std::optional<std::string> color;
    std::optional<double> opacity;
    std::optional<bool> shadow;
    bool brightText, shadowDrawn;
    // White at opacity 0.7 over 32768 gives 32768 + 0.7 * 32767, about 55705.
    double textLevel;  // of a fully covered pixel
    double tolerance;  // a shadow under the text darkens what the text is mixed with
  };
  const Case cases[] = {
      {"white at 0.7 by default", std::nullopt, std::nullopt, false, true, false, 32768 + 0.7 * 32767, 300},
      {"a black shadow by default", std::nullopt, std::nullopt, std::nullopt, true, true, 32768 + 0.7 * 32767, 3000},
      {"black with a white shadow", "black", 1.0, true, false, true, 0, 300},
      {"Black is not black; opacity 1.5 acts as 1", "Black", 1.5, std::nullopt, true, true, 65535, 300},
      {"no shadow", std::nullopt, 1.0, false, true, false, 65535, 300},
  };
  for (const auto& c : cases) {
    WatermarkParams w = mark("IIII");
    w.size = 0.15;
    w.anchor = "center";
    w.color = c.color;
    w.opacity = c.opacity;
    w.shadow = c.shadow;
    const Changes k = changes(drawn(w));
    // Bright text is read from the brightest pixel and its shadow from the darker ones; for black
    // text the sides swap.
    if (c.brightText) {
      EXPECT_NEAR(k.brightest, c.textLevel, c.tolerance) << c.name;
      EXPECT_EQ(k.darker > 0, c.shadowDrawn) << c.name;
    } else {
      EXPECT_NEAR(k.darkest, c.textLevel, c.tolerance) << c.name;
      EXPECT_EQ(k.brighter > 0, c.shadowDrawn) << c.name;
    }
  }
  // The shadow falls below the text.
  WatermarkParams w = mark("IIII");
  w.size = 0.15;
  w.anchor = "center";
  const img::Bitmap b = drawn(w);
  double darkY = 0, brightY = 0, nd = 0, nb = 0;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      const uint16_t v = b.rowAs<uint16_t>(y)[4 * x];
      if (v < 32768) darkY += y, nd += 1;
      if (v > 32768) brightY += y, nb += 1;
    }
  // If either kind of pixel were absent, its mean would be 0 / 0, a NaN, and the comparison would
  // fail.
  EXPECT_GT(darkY / nd, brightY / nb);
}

TEST(Watermark, SizesAndLines) {
  // The relative size is bounded to 0.005..0.5, and the font is never below 6 pixels.
  struct Pair { int w, h; std::optional<double> a, b; };
  // In the first pair 0.06 of 80 is 4.8 pixels, which the minimum raises to 6; an unset size must
  // give the same picture.
  for (const Pair p : {Pair{100, 80, std::nullopt, 0.06}, Pair{400, 300, 0.001, 0.005}, Pair{400, 300, 0.9, 0.5}}) {
    WatermarkParams x = mark("Aa\nBb"), y = mark("Aa\nBb");
    x.size = p.a, y.size = p.b;
    x.anchor = y.anchor = "center";
    EXPECT_TRUE(same(drawn(x, p.w, p.h), drawn(y, p.w, p.h))) << p.a.value_or(-1) << " vs " << *p.b;
  }
  // An empty middle line takes its line height: the block grows by one line.
  WatermarkParams two = mark("I\nI"), three = mark("I\n\nI");
  two.size = three.size = 0.1;
  two.anchor = three.anchor = "topLeft";
  // Without shadows the extents are those of the letters alone.
  two.shadow = three.shadow = false;
  const Changes k2 = changes(drawn(two)), k3 = changes(drawn(three));
  const auto font = text::Font::boldUIFontForLanguage("zh-Hant", 30);
  ASSERT_TRUE(font);
  const text::FontMetrics m = font->metrics();
  // A line is at least 0.2 of the font size apart from the next: at 30 pixels, a smaller leading
  // counts as 6.
  const double L = m.ascent + m.descent + std::max(m.leading, 0.2 * 30);
  EXPECT_NEAR((k3.maxY - k3.minY) - (k2.maxY - k2.minY), L, 1.5);
  EXPECT_EQ(k2.minY, k3.minY) << "top-anchored blocks start at the same place";
}
