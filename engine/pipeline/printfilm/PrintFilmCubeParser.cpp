/*
 * Turns the text of a colour cube into a flat table of RGBA floats in a single pass. parseCubeLUT
 * cuts the text at line breaks, splits each line into tokens and converts them with sizeToken and
 * floatToken. Between lines it keeps only the last size read and the values gathered so far, so
 * the size line may stand before or after the data. The two are compared once the text is used up.
 * Tokens are views into the caller's text, which must stay alive during the call; the result holds
 * copies.
 */
#include "engine/pipeline/printfilm/PrintFilmCubeParser.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kv {
namespace {

// The first factor is already 64-bit, so the whole product is computed in 64 bits: 128^3 =
// 2,097,152 entries.
constexpr int64_t kMaxEntries =
    int64_t{kMaxPrintFilmCubeDimension} * kMaxPrintFilmCubeDimension * kMaxPrintFilmCubeDimension;

// Length of the line break starting at s[i], or 0: LF, VT, FF, CR, CR LF, NEL, LS, PS.
size_t lineBreakLength(std::string_view s, size_t i) {
  // Needs i < s.size(). Each look at a following byte is preceded by a bounds test, so a sequence
  // cut off by the end of the text counts as no break.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\n' || c == '\v' || c == '\f') return 1;
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

// Length of the Unicode white-space character starting at s[i], or 0.
size_t whitespaceLength(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The multi-byte spaces below start with a byte of 0x80 or more and need at least one byte after
  // it.
  if (c < 0x80 || i + 1 >= s.size()) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  const auto c2 = static_cast<unsigned char>(s[i + 2]);
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
  if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
    return 3;                                            // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// `start` is npos between tokens. Stepping one byte at a time through other characters is enough:
// UTF-8 continuation bytes (0x80 to 0xBF) never equal the lead bytes whitespaceLength looks for.
std::vector<std::string_view> tokens(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    const size_t ws = whitespaceLength(line, i);
    if (ws > 0) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += ws;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Whole token as a decimal integer with an optional sign; 0 when it is none or overflows.
int64_t sizeToken(std::string_view t) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped first. A negative size
  // is returned as it is and fails the range check in parseCubeLUT.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return 0;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // For "33x" from_chars succeeds but stops at the x, so the end test turns it into 0.
  return ec == std::errc() && end == t.data() + t.size() ? v : 0;
}

enum class Number { value, notANumber, nonFinite };

// Whole token as a 32-bit float; `nonFinite` for inf, nan and values beyond the float range.
Number floatToken(std::string_view t, float& out) {
  // The sign is taken off by hand so that the range test below deals with magnitudes only; a
  // second sign is then refused, as from_chars would still accept a minus.
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.front() == '+' || t.front() == '-') return Number::notANumber;
  const char* end = t.data() + t.size();
  float f = 0;
  const auto r = std::from_chars(t.data(), end, f);
  // The same error code reports too large and too small, so a second parse as double tells them
  // apart: 1e39 exceeds the float maximum and is nonFinite, while 1e-50 becomes 0.
  if (r.ec == std::errc::result_out_of_range) {
    double d = 0;
    const auto rd = std::from_chars(t.data(), end, d);
    if (rd.ptr != end) return Number::notANumber;
    if (rd.ec != std::errc() || d > std::numeric_limits<float>::max()) return Number::nonFinite;
    f = static_cast<float>(d);  // below the float range: rounds towards zero
  } else if (r.ec != std::errc() || r.ptr != end) {
    return Number::notANumber;
  }
  // from_chars reads "inf" and "nan" without an error, so they are caught here.
  if (!std::isfinite(f)) return Number::nonFinite;
  out = negative ? -f : f;
  return Number::value;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<PrintFilmColorCube> parseCubeLUT(std::string_view text) {
  int64_t size = 0;
  bool anyLine = false;
  std::vector<float> values;
  size_t start = 0;
  // The end of the text counts as a break of length 1, which is why i may equal text.size(): a
  // last line without a newline is still read. Empty text gets one pass and leaves anyLine false.
  for (size_t i = 0; i <= text.size();) {
    const size_t brk = i < text.size() ? lineBreakLength(text, i) : 1;
    if (brk == 0) {
      ++i;
      continue;
    }
    const std::string_view raw = text.substr(start, i - start);
    i += brk;
    start = i;
    if (raw.empty()) continue;
    anyLine = true;
    const std::string_view line = trimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto tok = tokens(line);
    if (tok.empty()) continue;
    if (tok[0] == "LUT_3D_SIZE") {
      // A later size line replaces an earlier one, even with the 0 of an unreadable number; one
      // without a value changes nothing.
      if (tok.size() >= 2) size = sizeToken(tok[1]);
      continue;
    }
    // "DOMAIN_MIN 0 0 0" has four tokens and drops out here; three words that are not numbers drop
    // out below.
    if (tok.size() != 3) continue;
    float rgb[3];
    bool data = true;
    // Tokens are judged from left to right: "x inf 1" is skipped at the x, while "1 inf x" refuses
    // the whole text at the inf.
    for (int c = 0; c < 3 && data; ++c) {
      switch (floatToken(tok[c], rgb[c])) {
        case Number::value: break;
        case Number::notANumber: data = false; break;
        case Number::nonFinite: return std::nullopt;  // would poison every pixel it touches
      }
    }
    if (!data) continue;
    // More entries than the largest accepted lattice can never match a size line.
    if (static_cast<int64_t>(values.size() / 4) >= kMaxEntries) return std::nullopt;
    values.insert(values.end(), {rgb[0], rgb[1], rgb[2], 1.0f});
  }
  if (!anyLine || size < 2 || size > kMaxPrintFilmCubeDimension) return std::nullopt;
  // The range check above keeps this product small. A size of 33 needs 35,937 entries, thus
  // 143,748 floats.
  if (static_cast<int64_t>(values.size()) != size * size * size * 4) return std::nullopt;
  PrintFilmColorCube cube;
  cube.dimension = static_cast<int>(size);
  cube.data = std::move(values);
  return cube;
}

}  // namespace kv
