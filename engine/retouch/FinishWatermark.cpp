/*
 * Draws a text watermark, with an optional soft shadow, into a 16-bit RGBA bitmap. The text is
 * split into lines and shaped in a bold font sized from the shorter side, then placed by the
 * anchor in a space with y up and flipped to bitmap rows. All lines are drawn into one coverage
 * mask clipped to the picture, and that mask is composited after the shadow derived from it. Blank
 * text, no available font or an empty window leaves the bitmap unchanged.
 */
#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "engine/platform/text/CoverageMask.hpp"
#include "engine/platform/text/Font.hpp"
#include "engine/platform/text/TextLine.hpp"
#include "engine/retouch/Finisher.hpp"

namespace kv::Finisher {
namespace {

// The views point into the caller's text, which must outlive them. The loop runs one step past the
// end to emit the last line, so even empty text gives one line and the result is never empty.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i)
    if (i == s.size() || s[i] == '\n') {
      lines.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  return lines;
}

// Spaces of any width (U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000) and tabs.
bool blank(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == ' ' || b == '\t') { ++i; continue; }
    // substr stops at the end of the line, so a sequence cut short there just fails to match.
    auto at = [&](std::string_view seq) { return line.substr(i, seq.size()) == seq; };
    static const std::string_view kSpaces[] = {"\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
                                               "\u200A", "\u202F", "\u205F", "\u3000"};
    bool matched = false;
    for (std::string_view sp : kSpaces)
      if (at(sp)) { i += sp.size(); matched = true; break; }
    if (!matched) return false;
  }
  return true;
}

// Changes ASCII letters alone, whatever the locale, and leaves the bytes of multi-byte characters
// intact.
std::string lower(std::string s) {
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Paint of level `level` (0 or 65535) with per-pixel alpha `mask × alpha`, over the bitmap.
void paint(img::Bitmap& image, const text::CoverageMask& mask, float alpha, float level) {
  // Written this way round, the test also turns away NaN.
  if (!(alpha > 0)) return;
#pragma omp parallel for schedule(static) if (size_t(mask.width) * mask.height > 65536)
  // The loops cover the overlap of mask and bitmap, and each thread writes its own rows.
  for (int y = std::max(mask.y0, 0); y < std::min(mask.y0 + mask.height, image.height); ++y) {
    uint16_t* row = image.rowAs<uint16_t>(y);
    for (int x = std::max(mask.x0, 0); x < std::min(mask.x0 + mask.width, image.width); ++x) {
      const float sa = mask.at(x, y) * alpha;
      if (sa <= 0) continue;
      uint16_t* p = row + 4 * x;
      const float da = p[3] / 65535.0f;
      // Source-over on colours not multiplied by alpha, hence the division by oa, which is above
      // zero because sa is. White at sa = 0.5 over opaque black gives 32767.5, stored as 32768.
      const float oa = sa + da * (1 - sa);
      for (int c = 0; c < 3; ++c) {
        const float v = (level * sa + p[c] * da * (1 - sa)) / oa;
        // Clamping before adding the half keeps the top value in range: 65535.5 truncates to
        // 65535.
        p[c] = uint16_t(std::clamp(v, 0.0f, 65535.0f) + 0.5f);
      }
      p[3] = uint16_t(std::clamp(oa * 65535.0f, 0.0f, 65535.0f) + 0.5f);
    }
  }
}

}  // namespace

void drawWatermark(img::Bitmap& image, const WatermarkParams& wm, int width, int height) {
  if (image.isEmpty() || image.format != img::PixelFormat::RGBA16 || width <= 0 || height <= 0) return;
  const std::vector<std::string_view> lines = splitLines(wm.text);
  if (std::all_of(lines.begin(), lines.end(), blank)) return;
  const double m = std::min(width, height);
  double s = wm.size.value_or(0.035);
  // The negated comparison sends NaN to the minimum as well.
  s = !(s > 0.005) ? 0.005 : s > 0.5 ? 0.5 : s;
  // The default size on a 4000-pixel short side gives 140; on 100 pixels it would give 3.5, so 6
  // is used.
  const double F = std::max(m * s, 6.0);
  auto font = text::Font::boldUIFontForLanguage("zh-Hant", F);
  if (!font) font = text::Font::withName("Helvetica-Bold", F);
  if (!font) return;
  const double o = std::clamp(wm.opacity.value_or(0.7), 0.0, 1.0);
  const bool black = wm.color && *wm.color == "black";

  std::vector<text::TextLine> shaped;
  for (std::string_view l : lines) shaped.push_back(text::layoutLine(font, l));
  const text::FontMetrics fm = font->metrics();
  const double leading = std::max(fm.leading, 0.2 * F);
  const double L = fm.ascent + fm.descent + leading;
  const double n = double(lines.size());

  const std::string anchor = wm.anchor.value_or("bottomRight");
  const std::string a = lower(anchor);
  enum class Side { left, right, centre };
  // "topLeft" gives left and top, while a name with none of these words, such as "center", gives
  // centre and middle.
  const Side horizontal = a.find("left") != std::string::npos    ? Side::left
                          : a.find("right") != std::string::npos ? Side::right
                                                                 : Side::centre;
  enum class Edge { top, bottom, middle };
  const Edge vertical = anchor.rfind("top", 0) == 0      ? Edge::top
                        : anchor.rfind("bottom", 0) == 0 ? Edge::bottom
                                                         : Edge::middle;
  const double M = 0.025 * m;
  // Y is the top of the text block, measured upwards from the bottom edge. The block is n · L −
  // leading high, as no gap follows the last line. With height and m 1000, one line, L = 48 and
  // leading = 8, a bottom anchor gives 25 + 40 = 65.
  const double Y = vertical == Edge::top ? height - M : vertical == Edge::bottom ? M + n * L - leading : (n * L - leading + height) / 2;

  // Line positions in the bitmap's top-left pixel coordinates (the drawing space has y up).
  std::vector<double> xs(shaped.size()), baselines(shaped.size());
  double minX = width, maxX = 0;
  for (size_t i = 0; i < shaped.size(); ++i) {
    const double w = shaped[i].width;
    xs[i] = horizontal == Side::left ? M : horizontal == Side::right ? width - M - w : (width - w) / 2;
    // Flips y: in that example an ascent of 30 puts the baseline at row 1000 − 35 = 965, and later
    // lines lie L further down.
    baselines[i] = height - (Y - fm.ascent - double(i) * L);
    minX = std::min(minX, xs[i]);
    maxX = std::max(maxX, xs[i] + w);
  }
  const bool shadow = wm.shadow.value_or(true);
  const double blur = 0.15 * F, sigma = blur / 2, offset = 0.05 * F;
  // Room for glyphs beyond their advances and metrics, and for the shadow's spread.
  const double pad = F + offset + 3 * sigma + 2;
  const double windowTop = height - Y - pad, windowBottom = baselines.back() + fm.descent + pad;
  // Text wider than the picture has a negative start, so the window is cut to the picture before
  // the mask is made.
  const int x0 = std::max(0, int(std::floor(minX - pad))), x1 = std::min(width, int(std::ceil(maxX + pad)));
  const int y0 = std::max(0, int(std::floor(windowTop))), y1 = std::min(height, int(std::ceil(windowBottom)));
  if (x1 <= x0 || y1 <= y0) return;
  text::CoverageMask mask = text::CoverageMask::window(x0, y0, x1 - x0, y1 - y0);
  for (size_t i = 0; i < shaped.size(); ++i) text::drawLine(mask, shaped[i], xs[i], baselines[i]);

  const float textLevel = black ? 0.0f : 65535.0f;
  if (shadow) {
    // The shadow is the drawn text's alpha, moved down, blurred, in the opposite grey at 0.45 of it.
    const text::CoverageMask s = text::shadowOf(mask, sigma, 0, offset);
    // Opacity counts twice, once for the text's own alpha and once for the shadow's share of it:
    // 0.7 gives about 0.22. The shadow goes first so that the text lies on top.
    paint(image, s, float(o * 0.45 * o), 65535.0f - textLevel);
  }
  paint(image, mask, float(o), textLevel);
}

}  // namespace kv::Finisher
