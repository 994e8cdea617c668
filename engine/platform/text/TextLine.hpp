// One line of text shaped with HarfBuzz: glyphs placed along a baseline, with the typographic width.
// Characters the font lacks are shaped with a fallback face that has them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/platform/text/Font.hpp"

namespace kv::text {

struct PlacedGlyph {
  int font = 0;         // index into TextLine::fonts
  uint32_t glyph = 0;
  double x = 0, y = 0;  // pixels from the line's origin on the baseline, y up
};

struct TextLine {
  std::vector<std::shared_ptr<const Font>> fonts;  // fonts[0] is the line's own font
  std::vector<PlacedGlyph> glyphs;
  double width = 0;  // sum of the advances, trailing white space included
};

// Invalid UTF-8 is shaped as U+FFFD.
TextLine layoutLine(const std::shared_ptr<const Font>& font, std::string_view utf8);

}  // namespace kv::text
