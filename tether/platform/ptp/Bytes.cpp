/*
 * Converts text for PTP datasets and formats bytes and codes as hex. putString() goes through
 * UTF-16 units, because the length written ahead of the text counts units and not bytes or
 * characters.
 */
#include "tether/platform/ptp/Bytes.hpp"

#include <cstdio>

namespace kvt::ptp {

namespace {

// UTF-8 to UTF-16 units; a malformed byte becomes U+FFFD.
std::vector<uint16_t> utf16Units(const std::string& s) {
  std::vector<uint16_t> out;
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    // This default stays for a byte that starts no sequence and for a sequence cut off by the end
    // of the text. One byte is consumed, so the loop moves on.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 6 && i + 1 < s.size()) {
      // For example C3 A9 gives (3 << 6) | 0x29 = 0xE9.
      cp = ((c & 0x1F) << 6) | (uint8_t(s[i + 1]) & 0x3F);
      len = 2;
    } else if ((c >> 4) == 14 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((uint8_t(s[i + 1]) & 0x3F) << 6) | (uint8_t(s[i + 2]) & 0x3F);
      len = 3;
    } else if ((c >> 3) == 30 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((uint8_t(s[i + 1]) & 0x3F) << 12) |
           ((uint8_t(s[i + 2]) & 0x3F) << 6) | (uint8_t(s[i + 3]) & 0x3F);
      len = 4;
    }
    i += len;
    if (cp >= 0x10000) {
      // Code points above 0xFFFF need a surrogate pair: U+1F4F7 leaves 0xF4F7, which splits into
      // D83D and DCF7.
      cp -= 0x10000;
      out.push_back(uint16_t(0xD800 + (cp >> 10)));
      out.push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(uint16_t(cp));
    }
  }
  return out;
}

}  // namespace

std::vector<uint16_t> utf16UnitsOf(const std::string& s) { return utf16Units(s); }

void putString(Bytes& b, const std::string& utf8) {
  auto units = utf16Units(utf8);
  // An empty text is a lone zero count with no terminator after it.
  if (units.empty()) {
    putU8(b, 0);
    return;
  }
  if (units.size() > 254) units.resize(254);
  // The count includes the NUL, so "ab" is written as 03, 61 00, 62 00, 00 00.
  putU8(b, uint8_t(units.size() + 1));
  for (uint16_t u : units) putU16(b, u);
  putU16(b, 0);
}

std::string hexBytes(const uint8_t* data, size_t n, size_t limit) {
  static const char digits[] = "0123456789abcdef";
  if (n > limit) n = limit;
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", unsigned(v));
  return buf;
}

std::string hex32(uint32_t v) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "0x%08x", unsigned(v));
  return buf;
}

}  // namespace kvt::ptp
