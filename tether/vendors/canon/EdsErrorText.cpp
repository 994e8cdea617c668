/*
 * Makes displayable text from what the camera SDK hands back. An error code is printed in
 * hexadecimal and gets a short meaning if the table lists it; a character buffer is cut at its
 * first NUL and copied one UTF-8 sequence at a time.
 */
#include "tether/vendors/canon/EdsErrorText.hpp"

#include <cstdio>
#include <cstring>

namespace kvt::canon {

namespace {

struct KnownCode {
  uint32_t code;
  const char* text;
};

constexpr KnownCode kKnown[] = {
    {0x0002, "SDK 內部錯誤"},   {0x0007, "參數不對"},     {0x0060, "記憶體不足"},
    {0x0080, "找不到相機"},     {0x0081, "相機忙"},       {0x00C1, "連線中斷"},
    {0x2003, "還沒開連線"},     {0x8D01, "對焦失敗"},     {0x8D02, "保留"},
    {0x8D04, "反光鏡升起中"},   {0x8D05, "感光元件清潔中"}, {0x8D06, "沒有記憶卡"},
    {0x8D07, "記憶卡錯誤"},     {0x8D08, "記憶卡防寫"},   {0x8D0C, "Live View 中不能拍"},
    {0xA102, "還沒準備好"},     {0xA109, "相機忙"},
};

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 when it is not one.
size_t validSequence(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  size_t len = 0;
  uint32_t min = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
  else return 0;
  if (len > n) return 0;
  // Keeps the payload bits of the lead byte: for three bytes the mask is 0x0F.
  uint32_t cp = c & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), surrogates and values
  // past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string edsErrorText(int32_t code) {
  const uint32_t u = static_cast<uint32_t>(code);
  char head[32];
  std::snprintf(head, sizeof head, "EDSDK 0x%04x", u);
  std::string text = head;
  for (const KnownCode& k : kKnown)
    if (k.code == u) return text + "（" + k.text + "）";
  return text;
}

std::string stringFromCBuffer(const char* buffer, size_t size) {
  if (!buffer) return {};
  // The search is bounded by size because a full buffer may hold no NUL.
  const void* nul = std::memchr(buffer, 0, size);
  const size_t n = nul ? static_cast<const char*>(nul) - buffer : size;
  const auto* s = reinterpret_cast<const unsigned char*>(buffer);
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    if (size_t len = validSequence(s + i, n - i)) {
      out.append(buffer + i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Skipping just one byte keeps the valid text that follows a bad one.
      ++i;
    }
  }
  return out;
}

}  // namespace kvt::canon
