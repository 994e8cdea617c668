// Bounded reading of the TIFF structure of DNG camera profiles: header, IFD0 entries and their
// values. Every offset, count and length is checked against the bytes at hand; a damaged entry is
// reported as absent, never read past the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::dcp {

enum class ByteOrder { little, big };

struct Header {
  ByteOrder order = ByteOrder::little;
  uint32_t ifd0 = 0;
};

// Bytes 0-7: "II" or "MM", then the magic 0x4352 ("IIRC"/"MMCR") or 42, then the IFD0 offset.
std::optional<Header> readHeader(const uint8_t* bytes, size_t size);

uint16_t get16(const uint8_t* p, ByteOrder o);
uint32_t get32(const uint8_t* p, ByteOrder o);

// Byte size of one element of a TIFF field type; 0 for a type outside 1-12.
unsigned typeSize(uint16_t type);

inline constexpr uint16_t kTypeASCII = 2;

// One IFD entry whose value lies wholly inside the data.
struct Entry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  size_t valueOffset = 0;  // where the value bytes start (inline ones: inside the entry)
};

// The entries of the IFD at `offset` (which must leave room for its 16-bit count): read in order,
// up to the last entry wholly inside the data; entries of an unknown type, with no elements or with
// a value beyond the data are left out.
std::vector<Entry> readEntries(const uint8_t* data, size_t size, ByteOrder order, size_t offset);

// Element i of a numeric entry as a 64-bit float (rationals with a zero denominator give 0).
double numberAt(const uint8_t* data, ByteOrder order, const Entry& e, uint32_t i);
std::vector<double> numbers(const uint8_t* data, ByteOrder order, const Entry& e);
std::vector<float> floats(const uint8_t* data, ByteOrder order, const Entry& e);

// Text of `count` bytes cut at the first zero byte, invalid UTF-8 replaced by U+FFFD.
std::string text(const uint8_t* bytes, size_t count);

}  // namespace kv::dcp
