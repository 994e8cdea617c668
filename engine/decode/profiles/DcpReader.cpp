/*
 * Decodes the TIFF structure of a profile from a byte buffer. readHeader yields the byte order and
 * the offset of the first directory, and readEntries uses both to collect entries whose values fit
 * the buffer. numberAt, numbers and floats then decode those entries without further bounds
 * checks, so they need the same buffer and order that readEntries was given. text works on a plain
 * byte range instead.
 */
#include "engine/decode/profiles/DcpReader.hpp"

#include <cstring>

namespace kv::dcp {

// Assembled byte by byte, so neither the host's byte order nor alignment matters. Bytes 01 02 give
// 513 in little order and 258 in big.
uint16_t get16(const uint8_t* p, ByteOrder o) {
  return o == ByteOrder::little ? uint16_t(p[0] | (p[1] << 8)) : uint16_t((p[0] << 8) | p[1]);
}

uint32_t get32(const uint8_t* p, ByteOrder o) {
  if (o == ByteOrder::little)
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
  // Widened before shifting, since a byte promoted to int could overflow when shifted by 24.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

namespace {

uint64_t get64(const uint8_t* p, ByteOrder o) {
  const uint64_t a = get32(p, o), b = get32(p + 4, o);
  // In little order the first word is the low half.
  return o == ByteOrder::little ? (b << 32) | a : (a << 32) | b;
}

}  // namespace

std::optional<Header> readHeader(const uint8_t* b, size_t size) {
  if (size < 8) return std::nullopt;
  Header h;
  if (b[0] == 'I' && b[1] == 'I') h.order = ByteOrder::little;
  else if (b[0] == 'M' && b[1] == 'M') h.order = ByteOrder::big;
  else return std::nullopt;
  const uint16_t magic = get16(b + 2, h.order);
  if (magic != 0x4352 && magic != 42) return std::nullopt;
  // The offset is not checked here; readEntries rejects one outside the data.
  h.ifd0 = get32(b + 4, h.order);
  return h;
}

unsigned typeSize(uint16_t type) {
  static constexpr unsigned kSizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
  return type >= 1 && type <= 12 ? kSizes[type] : 0;
}

std::vector<Entry> readEntries(const uint8_t* data, size_t size, ByteOrder order, size_t offset) {
  std::vector<Entry> out;
  // Testing offset > size first keeps the subtraction from wrapping.
  if (offset > size || size - offset < 2) return out;
  const unsigned count = get16(data + offset, order);
  out.reserve(count);
  size_t at = offset + 2;
  for (unsigned k = 0; k < count; ++k, at += 12) {
    if (size - at < 12) break;  // at <= size holds: it only grew by whole entries that fitted
    const uint8_t* p = data + at;
    Entry e;
    e.tag = get16(p, order);
    e.type = get16(p + 2, order);
    e.count = get32(p + 4, order);
    const unsigned elem = typeSize(e.type);
    // continue still advances by 12 bytes, so one unusable entry does not stop the rest.
    if (elem == 0 || e.count == 0) continue;
    // In 32 bits, 0x40000000 elements of 4 bytes would wrap to 0 and pass as an inline value.
    const uint64_t bytes = uint64_t(e.count) * elem;  // at most 2^35: no overflow
    // Values of up to 4 bytes sit in the entry itself: two 16-bit numbers are inline, three take 6
    // bytes and are stored at an offset.
    if (bytes <= 4) {
      e.valueOffset = at + 8;
    } else {
      const uint64_t off = get32(p + 8, order);
      if (off > size || bytes > size - off) continue;
      e.valueOffset = size_t(off);
    }
    out.push_back(e);
  }
  return out;
}

// The index must be below e.count; this is not tested here.
double numberAt(const uint8_t* data, ByteOrder o, const Entry& e, uint32_t i) {
  const uint8_t* p = data + e.valueOffset + size_t(i) * typeSize(e.type);
  switch (e.type) {
    case 1: case 7: case 2: return double(p[0]);
    // Signed types go through a signed cast of the same width, so byte 0xFF gives -1 rather than
    // 255.
    case 6: return double(int8_t(p[0]));
    case 3: return double(get16(p, o));
    case 8: return double(int16_t(get16(p, o)));
    case 4: return double(get32(p, o));
    case 9: return double(int32_t(get32(p, o)));
    case 5: {
      const uint32_t n = get32(p, o), d = get32(p + 4, o);
      return d == 0 ? 0.0 : double(n) / double(d);
    }
    case 10: {
      const int32_t n = int32_t(get32(p, o)), d = int32_t(get32(p + 4, o));
      return d == 0 ? 0.0 : double(n) / double(d);
    }
    case 11: {
      const uint32_t bits = get32(p, o);
      float f;
      // Copies the bit pattern; a cast would convert the integer's value instead.
      std::memcpy(&f, &bits, 4);
      return double(f);
    }
    case 12: {
      const uint64_t bits = get64(p, o);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    default: return 0.0;
  }
}

std::vector<double> numbers(const uint8_t* data, ByteOrder o, const Entry& e) {
  // For entries from readEntries the count is bounded by the data size, so a forged count cannot
  // cause a huge allocation.
  std::vector<double> v(e.count);
  for (uint32_t i = 0; i < e.count; ++i) v[i] = numberAt(data, o, e, i);
  return v;
}

std::vector<float> floats(const uint8_t* data, ByteOrder o, const Entry& e) {
  std::vector<float> v(e.count);
  for (uint32_t i = 0; i < e.count; ++i) v[i] = float(numberAt(data, o, e, i));
  return v;
}

std::string text(const uint8_t* b, size_t count) {
  size_t n = 0;
  while (n < count && b[n] != 0) ++n;
  std::string out;
  out.reserve(n);
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (no overlongs, no surrogates, <= U+10FFFF).
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    // A stray continuation byte or a lead byte that is never valid is replaced alone.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t good = 1;  // bytes of a valid prefix; an invalid sequence is replaced as one unit
    while (good < len && i + good < n) {
      const uint8_t t = b[i + good];
      const uint8_t tlo = good == 1 ? lo : 0x80, thi = good == 1 ? hi : 0xBF;
      if (t < tlo || t > thi) break;
      ++good;
    }
    // For E2 82 41 the valid prefix is two bytes, so one replacement is written and 41 is then
    // read as the letter A. The prefix is at least one byte long, so the loop moves forward.
    if (good == len) out.append(reinterpret_cast<const char*>(b + i), len);
    else out += kReplacement;
    i += good;
  }
  return out;
}

}  // namespace kv::dcp
