/*
 * Decodes PTP strings into UTF-8. Reader::string collects the counted UTF-16 units, trims the
 * trailing zeros and hands the rest to utf16ToUtf8, which joins surrogate pairs and encodes each
 * code point with appendUtf8.
 */
#include "tether/platform/ptp/Reader.hpp"

#include <vector>

namespace kvt::ptp {

namespace {

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string utf16ToUtf8(const uint16_t* u, size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = u[i];
    // The bound on i + 1 keeps a high surrogate in last place from reading past the end; it falls
    // to the next branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      // 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      appendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      appendUtf8(out, 0xFFFD);
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

std::string Reader::string() {
  const unsigned n = u8();
  if (n == 0) return {};
  // The count is one byte, so 255 units is the most that can come.
  uint16_t units[255];
  for (unsigned i = 0; i < n; ++i) units[i] = u16();
  size_t len = n;
  while (len > 0 && units[len - 1] == 0) --len;
  return utf16ToUtf8(units, len);
}

}  // namespace kvt::ptp
