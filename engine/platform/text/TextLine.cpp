/*
 * Turns UTF-8 text into glyph indices with positions along one baseline. The bytes are decoded to
 * code points, each is given a font index, and every stretch sharing a font is shaped by HarfBuzz
 * as one run. A single pen position carries through the runs and ends as the line's width.
 */
#include "engine/platform/text/TextLine.hpp"

#include <hb.h>

#include "engine/platform/text/FontImpl.hpp"

namespace kv::text {
namespace {

// Code points; ill-formed bytes read as U+FFFD.
struct Decoded {
  std::vector<char32_t> cps;
};

// The lead byte gives the length n, and each further byte adds six bits: C3 A9 gives 3, then 3 *
// 64 + 0x29 = U+00E9.
Decoded decodeUtf8(std::string_view s) {
  Decoded d;
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = 0xFFFD;
    size_t used = 1;
    if (n == 1) {
      c = b;
    } else if (n > 1 && i + n <= s.size()) {
      char32_t v = b & (0x7F >> n);
      bool ok = true;
      for (int k = 1; k < n && ok; ++k) {
        const auto t = static_cast<unsigned char>(s[i + k]);
        ok = (t & 0xC0) == 0x80;
        v = (v << 6) | (t & 0x3F);
      }
      const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      // Overlong forms, surrogates and values past U+10FFFF are refused. A refused sequence uses
      // up one byte only, so decoding resumes at the very next one.
      if (ok && v >= minimum[n] && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) c = v, used = size_t(n);
    }
    // Control characters (a carriage return before the line feed, say) take no room and draw nothing.
    if (!(c < 0x20 && c != '\t') && c != 0x7F) d.cps.push_back(c);
    i += used;
  }
  return d;
}

// Blanks that do not start a search for a fallback font.
bool neutral(char32_t c) { return c == ' ' || c == '\t' || c == 0x3000 || c == 0x200B || (c >= 0x2000 && c <= 0x200A); }

}  // namespace

TextLine layoutLine(const std::shared_ptr<const Font>& font, std::string_view utf8) {
  TextLine line;
  if (!font) return line;
  line.fonts.push_back(font);
  const Decoded d = decodeUtf8(utf8);
  // Font of each code point: the line's own when it has the character; white space stays with the
  // run before it so that spacing follows the text around it.
  std::vector<int> fontOf(d.cps.size(), 0);
  for (size_t i = 0; i < d.cps.size(); ++i) {
    const char32_t c = d.cps[i];
    if (neutral(c) || font->hasCharacter(c)) {
      fontOf[i] = neutral(c) && i > 0 ? fontOf[i - 1] : 0;
      continue;
    }
    // 0 means none found yet, and stays if no fallback exists; the line's own font then shapes its
    // missing glyph. Fonts already in the line are tried before a new search.
    int chosen = 0;
    for (size_t f = 1; f < line.fonts.size() && !chosen; ++f)
      if (line.fonts[f]->hasCharacter(c)) chosen = int(f);
    if (!chosen) {
      if (auto fb = font->fallbackFor(c)) {
        line.fonts.push_back(std::move(fb));
        chosen = int(line.fonts.size() - 1);
      }
    }
    fontOf[i] = chosen;
  }
  const std::vector<uint32_t> cps(d.cps.begin(), d.cps.end());
  hb_buffer_t* buf = hb_buffer_create();
  double pen = 0;
  for (size_t start = 0; start < d.cps.size();) {
    size_t end = start + 1;
    while (end < d.cps.size() && fontOf[end] == fontOf[start]) ++end;
    hb_buffer_clear_contents(buf);
    // HarfBuzz receives the whole text with the run marked inside it, so shaping can see the
    // neighbouring characters.
    hb_buffer_add_utf32(buf, cps.data(), int(cps.size()), unsigned(start), int(end - start));
    // Clearing the buffer also dropped the direction and script, so they are guessed anew for each
    // run.
    hb_buffer_guess_segment_properties(buf);
    const int fi = fontOf[start];
    hb_shape(line.fonts[size_t(fi)]->impl().hb, buf, nullptr, 0);
    unsigned n = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
    for (unsigned g = 0; g < n; ++g) {
      // After shaping, `codepoint` holds a glyph index. Positions are in 1/64 pixel: an advance of
      // 640 moves the pen 10. Offsets shift the glyph without moving the pen.
      line.glyphs.push_back({fi, info[g].codepoint, pen + pos[g].x_offset / 64.0, pos[g].y_offset / 64.0});
      pen += pos[g].x_advance / 64.0;
    }
    start = end;
  }
  hb_buffer_destroy(buf);
  line.width = pen;
  return line;
}

}  // namespace kv::text
