// A font face at a pixel size, found through fontconfig and held by FreeType: the face the watermark
// is drawn with, its vertical metrics, and the faces that stand in for characters it lacks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::text {

struct FontMetrics {
  double ascent = 0, descent = 0, leading = 0;  // pixels, descent positive below the baseline
};

class Font {
 public:
  // The bold sans-serif face that covers the language (BCP 47, e.g. "zh-Hant"); nothing when the
  // system offers none that covers it.
  static std::shared_ptr<const Font> boldUIFontForLanguage(const std::string& language, double size);
  // The face fontconfig matches for a PostScript-style name such as "Helvetica-Bold" (family, then
  // the style after the hyphen); nothing when no font file can be opened.
  static std::shared_ptr<const Font> withName(const std::string& name, double size);
  // A face from a file (the tests); nothing when it cannot be opened.
  static std::shared_ptr<const Font> fromFile(const std::string& path, int index, double size);

  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  double size() const { return size_; }
  FontMetrics metrics() const;
  const std::string& file() const { return file_; }
  const std::string& family() const;
  // A bold face, or a regular one drawn emboldened.
  bool bold() const;
  bool hasCharacter(char32_t c) const;
  // A face of the same size for a character this one lacks; nothing when no installed font has it.
  std::shared_ptr<const Font> fallbackFor(char32_t c) const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  Font() = default;
  static std::shared_ptr<const Font> open(const std::string& file, int index, double size, bool embolden,
                                          std::string pattern);
  std::unique_ptr<Impl> impl_;
  std::string file_;
  int index_ = 0;  // face within a collection file
  double size_ = 0;
};

}  // namespace kv::text
