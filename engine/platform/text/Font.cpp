#include "engine/platform/text/Font.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <cmath>
#include <mutex>

#include "engine/platform/text/FontImpl.hpp"

namespace kv::text {
namespace {

// fontconfig keeps its own process-wide configuration; it is loaded once and only read after that.
std::mutex& fontconfigLock() {
  static std::mutex m;
  return m;
}

// Call with fontconfigLock held. The outcome is kept for the life of the process, so a failed
// start is not tried again.
bool initFontconfig() {
  static const bool ok = FcInit() == FcTrue;
  return ok;
}

// Chinese scripts map to the territory tags fontconfig uses; other tags are only lowercased, in
// ASCII, so "pt-BR" becomes "pt-br".
std::string fontconfigLanguage(const std::string& bcp47) {
  if (bcp47 == "zh-Hant") return "zh-tw";
  if (bcp47 == "zh-Hans") return "zh-cn";
  std::string s = bcp47;
  for (char& c : s) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Owns one pattern, freed on every return path. Do not copy it: both copies would destroy the same
// pattern.
struct PatternPtr {
  FcPattern* p = nullptr;
  ~PatternPtr() {
    if (p) FcPatternDestroy(p);
  }
};

// Holds its own copy of the path, because fontconfig's strings go away with the pattern or set
// they came from.
struct Match {
  std::string file;
  int index = 0;
  bool embolden = false;
};

// The best match of `pattern` (already filled), substitutions applied; nothing when it names no file.
std::optional<Match> matchPattern(FcPattern* pattern, const char* requiredLanguage) {
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  PatternPtr found{FcFontMatch(nullptr, pattern, &result)};
  if (!found.p) return std::nullopt;
  // fontconfig returns its nearest font even when that font does not cover the language, so
  // coverage is checked on the result. Anything but an exact language match counts as none.
  if (requiredLanguage) {
    FcLangSet* langs = nullptr;
    if (FcPatternGetLangSet(found.p, FC_LANG, 0, &langs) != FcResultMatch ||
        FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>(requiredLanguage)) != FcLangEqual)
      return std::nullopt;
  }
  FcChar8* file = nullptr;
  if (FcPatternGetString(found.p, FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  Match m;
  m.file = reinterpret_cast<const char*>(file);
  FcPatternGetInteger(found.p, FC_INDEX, 0, &m.index);
  FcBool embolden = FcFalse;
  // Set when fontconfig's rules ask for a synthetic bold; drawLine then thickens the outlines.
  if (FcPatternGetBool(found.p, FC_EMBOLDEN, 0, &embolden) == FcResultMatch) m.embolden = embolden == FcTrue;
  return m;
}

}  // namespace

// The order matters: the HarfBuzz font holds a reference to the face, and the face belongs to the
// library. The null checks let open() give up halfway and still release what it had made.
Font::Impl::~Impl() {
  if (hb) hb_font_destroy(hb);
  if (face) FT_Done_Face(face);
  if (library) FT_Done_FreeType(library);
}

// Defined here because destroying impl_ needs the complete Impl, which Font.hpp only declares.
Font::~Font() = default;

std::shared_ptr<const Font> Font::open(const std::string& file, int index, double size, bool embolden,
                                       std::string pattern) {
  // Half the short side of the largest bitmap is below 32768 pixels.
  if (!(size > 0) || !std::isfinite(size) || size > 32768) return nullptr;
  std::shared_ptr<Font> f(new Font());
  f->impl_ = std::make_unique<Impl>();
  Impl& i = *f->impl_;
  if (FT_Init_FreeType(&i.library) != 0) return nullptr;
  if (FT_New_Face(i.library, file.c_str(), index, &i.face) != 0 || !FT_IS_SCALABLE(i.face)) return nullptr;
  // Sizes are in 1/64 point, and at 72 dpi a point is a pixel: 12.5 becomes 800. This must precede
  // the HarfBuzz font, which takes its scale from the face's current size.
  if (FT_Set_Char_Size(i.face, 0, FT_F26Dot6(std::lround(size * 64)), 72, 72) != 0) return nullptr;
  i.hb = hb_ft_font_create_referenced(i.face);
  if (!i.hb) return nullptr;
  // Advances are measured unhinted, to agree with the unhinted outlines drawLine renders.
  hb_ft_font_set_load_flags(i.hb, FT_LOAD_NO_HINTING);
  i.embolden = embolden;
  i.pattern = std::move(pattern);
  i.family = i.face->family_name ? i.face->family_name : "";
  f->file_ = file;
  f->index_ = index;
  f->size_ = size;
  return f;
}

std::shared_ptr<const Font> Font::fromFile(const std::string& path, int index, double size) {
  // The file says nothing about fontconfig, so fallback searches start from plain sans-serif.
  return open(path, index, size, false, "sans-serif");
}

std::shared_ptr<const Font> Font::boldUIFontForLanguage(const std::string& language, double size) {
  std::optional<Match> m;
  const std::string lang = fontconfigLanguage(language);
  {
    std::lock_guard<std::mutex> lock(fontconfigLock());
    if (!initFontconfig()) return nullptr;
    PatternPtr p{FcPatternCreate()};
    if (!p.p) return nullptr;
    FcPatternAddString(p.p, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddString(p.p, FC_LANG, reinterpret_cast<const FcChar8*>(lang.c_str()));
    FcPatternAddInteger(p.p, FC_WEIGHT, FC_WEIGHT_BOLD);
    FcPatternAddInteger(p.p, FC_SLANT, FC_SLANT_ROMAN);
    m = matchPattern(p.p, lang.c_str());
  }
  if (!m) return nullptr;
  return open(m->file, m->index, size, m->embolden, "sans-serif:weight=bold:lang=" + lang);
}

std::shared_ptr<const Font> Font::withName(const std::string& name, double size) {
  std::string family = name, style;
  // The last hyphen splits the name: "Helvetica-Bold" gives "Helvetica" and "Bold". A name without
  // one, or with its only hyphen in front, is all family.
  if (const size_t dash = name.rfind('-'); dash != std::string::npos && dash > 0) {
    family = name.substr(0, dash);
    style = name.substr(dash + 1);
  }
  std::optional<Match> m;
  {
    std::lock_guard<std::mutex> lock(fontconfigLock());
    if (!initFontconfig()) return nullptr;
    PatternPtr p{FcPatternCreate()};
    if (!p.p) return nullptr;
    FcPatternAddString(p.p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    // "Bold" is matched as a weight, other styles by their name.
    if (style == "Bold") FcPatternAddInteger(p.p, FC_WEIGHT, FC_WEIGHT_BOLD);
    else if (!style.empty()) FcPatternAddString(p.p, FC_STYLE, reinterpret_cast<const FcChar8*>(style.c_str()));
    // No language is required here, so a substitute family is accepted as well.
    m = matchPattern(p.p, nullptr);
  }
  if (!m) return nullptr;
  return open(m->file, m->index, size, m->embolden, family + (style == "Bold" ? ":weight=bold" : ""));
}

FontMetrics Font::metrics() const {
  const FT_Face face = impl_->face;
  // Font units to pixels. With 1000 units per em at size 50, k is 0.05: ascender 800, descender
  // -200 and height 1200 give ascent 40, descent 10 and leading 10.
  const double k = size_ / double(face->units_per_EM);
  const double ascent = face->ascender * k, descent = -face->descender * k;
  return {ascent, descent, std::max(0.0, face->height * k - ascent - descent)};
}

const std::string& Font::family() const { return impl_->family; }

bool Font::bold() const { return impl_->embolden || (impl_->face->style_flags & FT_STYLE_FLAG_BOLD) != 0; }

// Glyph index 0 is the font's missing-glyph entry.
bool Font::hasCharacter(char32_t c) const { return FT_Get_Char_Index(impl_->face, FT_ULong(c)) != 0; }

std::shared_ptr<const Font> Font::fallbackFor(char32_t c) const {
  std::optional<Match> m;
  {
    std::lock_guard<std::mutex> lock(fontconfigLock());
    if (!initFontconfig()) return nullptr;
    PatternPtr p{FcNameParse(reinterpret_cast<const FcChar8*>(impl_->pattern.c_str()))};
    if (!p.p) return nullptr;
    FcCharSet* cs = FcCharSetCreate();
    FcCharSetAddChar(cs, FcChar32(c));
    FcPatternAddCharSet(p.p, FC_CHARSET, cs);
    FcCharSetDestroy(cs);
    FcConfigSubstitute(nullptr, p.p, FcMatchPattern);
    FcDefaultSubstitute(p.p);
    FcResult result = FcResultNoMatch;
    // The untrimmed list is ordered by closeness to the pattern, so the first font that has the
    // character is the nearest one.
    FcFontSet* set = FcFontSort(nullptr, p.p, FcFalse, nullptr, &result);
    for (int i = 0; set && i < set->nfont && !m; ++i) {
      FcCharSet* has = nullptr;
      FcChar8* file = nullptr;
      if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &has) != FcResultMatch || !FcCharSetHasChar(has, c) ||
          FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file)
        continue;
      Match found;
      found.file = reinterpret_cast<const char*>(file);
      FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &found.index);
      m = found;
    }
    if (set) FcFontSetDestroy(set);
  }
  // Opening this same face again would not supply the glyph it lacks.
  if (!m || (m->file == file_ && m->index == index_)) return nullptr;
  return open(m->file, m->index, size_, impl_->embolden, impl_->pattern);
}

}  // namespace kv::text
