/*
 * Decodes UTF-8 strictly, one sequence at a time, and builds validation, replacement and trimming
 * on that single decoder. A positive result from decodeAt() is a length to accept, a negative one
 * the number of bytes to skip, so the loops advance by at least one byte even on broken text. The
 * trims return views into the caller's text, which must outlive them.
 */
#include "engine/platform/Utf8.hpp"

#include <cstdint>

namespace kv {

namespace {

// Length of the well-formed sequence at s[i] (its code point in *cp), or the negated length of the
// maximal invalid subpart there (at least 1 byte).
int decodeAt(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int len;
  // Bounds for the second byte only. They shut out overlong forms (E0, F0), surrogates (ED) and
  // code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t v;
  if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; }
  else if (c == 0xE0) { len = 3; lo = 0xA0; v = c & 0x0F; }
  else if (c == 0xED) { len = 3; hi = 0x9F; v = c & 0x0F; }
  else if (c >= 0xE1 && c <= 0xEF) { len = 3; v = c & 0x0F; }
  else if (c == 0xF0) { len = 4; lo = 0x90; v = c & 0x07; }
  else if (c == 0xF4) { len = 4; hi = 0x8F; v = c & 0x07; }
  else if (c >= 0xF1 && c <= 0xF3) { len = 4; v = c & 0x07; }
  else return -1;
  for (int k = 1; k < len; ++k) {
    if (i + k >= s.size()) return -k;
    const unsigned char d = b(i + k);
    // For E2 82 41 the third byte fails at k = 2, giving -2: the two bytes form one invalid unit
    // and 41 is decoded afresh.
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return -k;
    v = (v << 6) | (d & 0x3F);
  }
  *cp = v;
  return len;
}

bool isSpaceSeparator(uint32_t cp) {
  return cp == 0x20 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool isWhiteSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0x2028 || cp == 0x2029 || isSpaceSeparator(cp);
}

template <class Pred>
std::string_view trim(std::string_view s, Pred trimmed) {
  size_t begin = 0;
  uint32_t cp = 0;
  while (begin < s.size()) {
    const int n = decodeAt(s, begin, &cp);
    if (n <= 0 || !trimmed(cp)) break;
    begin += n;
  }
  // From the end: find the last code point that stays by walking forward once.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    const int n = decodeAt(s, i, &cp);
    const size_t step = n > 0 ? n : -n;
    // Invalid bytes are kept like text. For " a b " begin is 1 and end moves to 2, then 4; the
    // last space leaves it there, giving "a b".
    if (n <= 0 || !trimmed(cp)) end = i + step;
    i += step;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

bool isValidUtf8(std::string_view s) {
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const int n = decodeAt(s, i, &cp);
    if (n <= 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  uint32_t cp;
  for (size_t i = 0; i < s.size();) {
    const int n = decodeAt(s, i, &cp);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // The UTF-8 bytes of U+FFFD.
      out += "\xEF\xBF\xBD";
      i += -n;
    }
  }
  return out;
}

std::string_view trimTabsAndSpaceSeparators(std::string_view s) {
  return trim(s, [](uint32_t cp) { return cp == 0x09 || isSpaceSeparator(cp); });
}

std::string_view trimWhitespaceAndNewlines(std::string_view s) { return trim(s, isWhiteSpace); }

}  // namespace kv
