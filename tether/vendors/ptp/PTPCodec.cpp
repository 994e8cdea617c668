/*
 * Turns the bytes of a PTP property into typed values, and a new value back into bytes, both
 * steered by the same 16-bit data type code. parseDevicePropDesc walks a dataset from front to
 * back and hands its typed values to readPTPValue; the two share one Reader whose position moves
 * with each read, so fields must be taken in dataset order. encodePTPValue goes the other way and
 * gives nullopt when it cannot form the bytes. Nothing is kept between calls.
 */
#include "tether/vendors/ptp/PTPCodec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "tether/platform/ptp/Bytes.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"

namespace kvt::ptp {

namespace {

constexpr size_t kMaxArray = 4096;
constexpr size_t kMaxEnum = 1024;
// Counts steps, not values: 256 steps make 257 choices.
constexpr int64_t kMaxRangeSteps = 256;

bool isInteger(const PTPValue& v) { return v.isInt() || v.isUInt(); }

// A decimal number written in full: digits, one optional sign, a dot, an exponent; nothing else.
std::optional<double> decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  // strtod alone would also take leading blanks, hex, "inf" and "nan"; this filter refuses them
  // first.
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E'))
      return std::nullopt;
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so "1-2" ends early and is refused.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return x;
}

// Low byte first. Negative numbers arrive as two's complement, so the low bytes are right at any
// width: -2 in 2 bytes gives FE FF.
void putLE(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Signed cases cast to their exact width before widening, which keeps the sign: byte 0xFF is -1 as
// type 0x0001 but 255 as 0x0002.
PTPValue readPTPValue(Reader& r, uint16_t type) {
  switch (type) {
    case 0x0001: return PTPValue::ofInt(static_cast<int8_t>(r.u8()));
    case 0x0002: return PTPValue::ofUInt(r.u8());
    case 0x0003: return PTPValue::ofInt(static_cast<int16_t>(r.u16()));
    case 0x0004: return PTPValue::ofUInt(r.u16());
    case 0x0005: return PTPValue::ofInt(static_cast<int32_t>(r.u32()));
    case 0x0006: return PTPValue::ofUInt(r.u32());
    case 0x0007: return PTPValue::ofInt(static_cast<int64_t>(r.u64()));
    case 0x0008: return PTPValue::ofUInt(r.u64());
    // Has to be matched before the array test below, because 0xFFFF also has bit 0x4000 set.
    case 0xFFFF: return PTPValue::ofString(r.string());
    default: break;
  }
  if (type & 0x4000) {
    const size_t n = std::min<size_t>(r.u32(), kMaxArray);
    PTPValue::Array a;
    a.reserve(n);
    // Clearing the bit leaves the element type, so 0x4004 reads elements of 0x0004 and the
    // recursion goes one level deep at most.
    for (size_t i = 0; i < n; ++i) a.push_back(readPTPValue(r, static_cast<uint16_t>(type & ~0x4000)));
    return PTPValue::ofArray(std::move(a));
  }
  return PTPValue::ofUInt(0);
}

std::optional<PropertyDesc> parseDevicePropDesc(const std::vector<uint8_t>& data) {
  if (data.size() < 5) return std::nullopt;
  Reader r(data);
  PropertyDesc d;
  d.code = r.u16();
  d.dataType = r.u16();
  d.readOnly = r.u8() == 0;
  // The result is dropped, but the read must stay: it moves the reader on to the current value.
  readPTPValue(r, d.dataType);  // factory default
  d.current = readPTPValue(r, d.dataType);
  d.name = propertyName(d.code);
  const uint8_t form = r.u8();
  if (form == 1) {
    const PTPValue lo = readPTPValue(r, d.dataType), hi = readPTPValue(r, d.dataType),
                   step = readPTPValue(r, d.dataType);
    if (isInteger(lo) && isInteger(hi) && isInteger(step)) {
      const int64_t a = *lo.asSigned(), b = *hi.asSigned(), s = *step.asSigned();
      // The span in 128 bits: a range whose width does not fit 64 bits lists nothing.
      const __int128 span = static_cast<__int128>(b) - a;
      // From 0 to 10 by 4 the span is 10 and n is 2, giving 0, 4, 8; an upper end off the step is
      // not listed. The checks on s and b also keep the division valid and n non-negative.
      if (s > 0 && b >= a && span / s <= kMaxRangeSteps) {
        const int64_t n = static_cast<int64_t>(span / s);
        for (int64_t k = 0; k <= n; ++k) d.choices.push_back(PTPValue::ofInt(a + k * s));
      }
    }
  } else if (form == 2) {
    const size_t n = std::min<size_t>(r.u16(), kMaxEnum);
    for (size_t i = 0; i < n; ++i) d.choices.push_back(readPTPValue(r, d.dataType));
  }
  return d;
}

std::optional<std::vector<uint8_t>> encodePTPValue(const JSONValue& value, uint16_t type) {
  std::vector<uint8_t> b;
  if (type == 0xFFFF) {
    const std::string* s = value.string();
    if (!s) return std::nullopt;
    std::vector<uint16_t> units = utf16UnitsOf(*s);
    units.push_back(0);
    const size_t n = std::min<size_t>(units.size(), 255);
    // The count is in 16-bit units and includes the closing zero: "AB" becomes 03, 41 00, 42 00,
    // 00 00.
    b.push_back(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) putLE(b, units[i], 2);
    return b;
  }
  std::optional<double> x;
  if (const double* d = value.number()) x = *d;
  else if (const std::string* s = value.string()) x = decimal(*s);
  if (!x || !std::isfinite(*x)) return std::nullopt;
  const double t = std::trunc(*x);
  constexpr double kTwo63 = 9223372036854775808.0, kTwo64 = 18446744073709551616.0;
  if (type == 0x0008) {
    if (!(t < kTwo64)) return std::nullopt;
    putLE(b, t <= 0 ? 0 : static_cast<uint64_t>(t), 8);
    return b;
  }
  if (type < 0x0001 || type > 0x0007) return std::nullopt;
  // The upper bound is strict because 2^63 itself does not fit int64_t, while -2^63 does; outside
  // this range the cast below would be undefined.
  if (!(t >= -kTwo63 && t < kTwo63)) return std::nullopt;
  const int64_t v = static_cast<int64_t>(t);
  // For type 0x0002, 300.7 is cut to 300, clamped to 255 and written as FF.
  auto clamp = [&](int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); };
  switch (type) {
    case 0x0001: putLE(b, static_cast<uint64_t>(clamp(-128, 127)), 1); break;
    case 0x0002: putLE(b, static_cast<uint64_t>(clamp(0, 255)), 1); break;
    case 0x0003: putLE(b, static_cast<uint64_t>(clamp(-32768, 32767)), 2); break;
    case 0x0004: putLE(b, static_cast<uint64_t>(clamp(0, 65535)), 2); break;
    case 0x0005: putLE(b, static_cast<uint64_t>(clamp(-2147483648LL, 2147483647LL)), 4); break;
    case 0x0006: putLE(b, static_cast<uint64_t>(clamp(0, 4294967295LL)), 4); break;
    default: putLE(b, static_cast<uint64_t>(v), 8); break;
  }
  return b;
}

std::optional<std::string> ptpMimeType(uint16_t format, const std::string& name) {
  switch (format) {
    case 0x3801: return "image/jpeg";
    case 0x380D: return "image/tiff";
    case 0xB103: return "image/x-fuji-raf";
    default: break;
  }
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Reached only when the format code decided nothing; the lowered copy lets "A.RAF" match too.
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".raf") == 0) return "image/x-fuji-raf";
  return std::nullopt;
}

}  // namespace kvt::ptp
