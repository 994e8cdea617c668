// The FreeType and HarfBuzz objects behind a Font, for the layout and drawing of this folder only.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include <string>

#include "engine/platform/text/Font.hpp"

namespace kv::text {

// Each font owns its FreeType library: faces are not shared between threads.
struct Font::Impl {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_font_t* hb = nullptr;
  bool embolden = false;  // synthetic bold when the matched face has no bold weight
  std::string family;
  std::string pattern;    // fontconfig pattern that found it, for fallback searches
  ~Impl();
};

}  // namespace kv::text
