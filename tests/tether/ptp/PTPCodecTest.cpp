/*
 * Tests the translation between PTP bytes and typed values in both directions, plus the choice of
 * a MIME type. Decoding goes through a Reader whose offset shows how much a type consumes;
 * property descriptions are built with propDesc or by hand and then parsed. The cases concentrate
 * on the limits: short data, corrupt counts, oversized ranges, clamping and text that is not a
 * number. Multi-byte values are little-endian.
 */
#include "tether/vendors/ptp/PTPCodec.hpp"

#include <gtest/gtest.h>

#include "tether/platform/ptp/Bytes.hpp"

using namespace kvt;
using namespace kvt::ptp;

namespace {

// The argument values holds the default and then the current value. Form 1 is followed by minimum,
// maximum and step, form 2 by a count and its entries. Values are written as 16 bits, so this fits
// 16-bit types. Passing count lets the header claim more entries than follow.
Bytes propDesc(uint16_t code, uint16_t type, uint8_t getSet, std::initializer_list<uint16_t> values,
               uint8_t form, std::initializer_list<uint16_t> formValues, std::optional<uint16_t> count = {}) {
  Bytes b;
  putU16(b, code);
  putU16(b, type);
  putU8(b, getSet);
  for (uint16_t v : values) putU16(b, v);
  putU8(b, form);
  if (form == 2) putU16(b, count.value_or(uint16_t(formValues.size())));
  for (uint16_t v : formValues) putU16(b, v);
  return b;
}

}  // namespace

TEST(PTPCodec, ValuesOfEveryType) {
  struct Case { const char* name; uint16_t type; Bytes bytes; PTPValue want; size_t consumed; };
  const Case cases[] = {
      {"INT8 sign-extends", 0x0001, {0xFE}, PTPValue::ofInt(-2), 1},
      {"UINT8", 0x0002, {0xFE}, PTPValue::ofUInt(254), 1},
      {"INT16", 0x0003, {0x00, 0x80}, PTPValue::ofInt(-32768), 2},
      {"UINT32", 0x0006, {1, 0, 0, 0x80}, PTPValue::ofUInt(0x80000001u), 4},
      {"INT64", 0x0007, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, PTPValue::ofInt(-1), 8},
      {"string", 0xFFFF, {3, 'h', 0, 'i', 0, 0, 0}, PTPValue::ofString("hi"), 7},
      {"array of UINT16", 0x4004, {2, 0, 0, 0, 5, 0, 6, 0},
       PTPValue::ofArray({PTPValue::ofUInt(5), PTPValue::ofUInt(6)}), 8},
      {"128-bit reads nothing", 0x0009, {1, 2, 3}, PTPValue::ofUInt(0), 0},
      {"undefined reads nothing", 0x0000, {1}, PTPValue::ofUInt(0), 0},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(readPTPValue(r, c.type), c.want) << c.name;
    // A type that isn't decoded must leave the offset alone, while the string takes 1 + 3 * 2 = 7
    // bytes, its terminator included.
    EXPECT_EQ(r.offset(), c.consumed) << c.name;
  }
  // A corrupt count costs at most 4096 reads.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF};
  Reader r(huge);
  // No elements follow the count of 0xFFFFFFFF, yet the array still has 4096 entries.
  EXPECT_EQ(readPTPValue(r, 0x4002).array()->size(), 4096u);
}

TEST(PTPCodec, DevicePropDescForms) {
  {
    const auto d = parseDevicePropDesc(propDesc(0x500F, 0x0004, 1, {100, 200}, 1, {100, 6400, 100}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, "iso");
    EXPECT_FALSE(d->readOnly);
    EXPECT_EQ(d->current, PTPValue::ofUInt(200));
    // From 100 to 6400 in steps of 100 gives 64 choices.
    ASSERT_EQ(d->choices.size(), 64u);
    EXPECT_EQ(d->choices.front(), PTPValue::ofInt(100));
    EXPECT_EQ(d->choices.back(), PTPValue::ofInt(6400));
    EXPECT_FALSE(d->range);
  }
  struct Case { const char* name; Bytes bytes; size_t choices; };
  const Case cases[] = {
      {"1001 values are not listed", propDesc(0x500F, 0x0004, 1, {0, 0}, 1, {0, 1000, 1}), 0},
      {"257 values are", propDesc(0x500F, 0x0004, 1, {0, 0}, 1, {0, 256, 1}), 257},
      {"step 0", propDesc(0x500F, 0x0004, 1, {0, 0}, 1, {0, 10, 0}), 0},
      {"max below min", propDesc(0x500F, 0x0004, 1, {0, 0}, 1, {10, 0, 1}), 0},
      {"enumeration of 2000 keeps 1024", propDesc(0x5005, 0x0004, 1, {2, 2}, 2, {}, 2000), 1024},
      {"no form", propDesc(0x5005, 0x0004, 0, {2, 2}, 0, {}), 0},
  };
  // A range of 0 to 1000 has 1001 values and is dropped whole, whereas a long enumeration is cut:
  // it claims 2000 entries with no data behind them and keeps 1024.
  for (const auto& c : cases) {
    const auto d = parseDevicePropDesc(c.bytes);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->choices.size(), c.choices) << c.name;
  }
  // A full-width INT64 range lists nothing rather than overflowing.
  Bytes wide;
  putU16(wide, 0xD100);
  putU16(wide, 0x0007);
  putU8(wide, 1);
  putU64(wide, 0);
  putU64(wide, 0);
  putU8(wide, 1);
  // Minimum -2^63 and maximum 2^63 - 1 are the INT64 limits, and their difference doesn't fit in a
  // signed 64-bit integer.
  putU64(wide, 0x8000000000000000ull);
  putU64(wide, 0x7FFFFFFFFFFFFFFFull);
  putU64(wide, 1);
  ASSERT_TRUE(parseDevicePropDesc(wide));
  EXPECT_TRUE(parseDevicePropDesc(wide)->choices.empty());

  // Code and type alone are too short. With the fifth byte, the get/set flag, parsing succeeds and
  // the absent values read as 0.
  EXPECT_FALSE(parseDevicePropDesc({0x0F, 0x50, 0x04, 0x00}));
  const auto five = parseDevicePropDesc({0x0F, 0x50, 0x04, 0x00, 0x00});
  ASSERT_TRUE(five);
  EXPECT_TRUE(five->readOnly);
  EXPECT_EQ(five->current, PTPValue::ofUInt(0));
  EXPECT_TRUE(five->choices.empty());
}

TEST(PTPCodec, EncodingNewValues) {
  struct Case { const char* name; JSONValue value; uint16_t type; std::optional<Bytes> want; };
  const Case cases[] = {
      {"300 as UINT8 clamps", 300.0, 0x0002, Bytes{0xFF}},
      {"-5 as UINT16 clamps", -5.0, 0x0004, Bytes{0, 0}},
      {"text 12.9 as INT16 truncates", "12.9", 0x0003, Bytes{0x0C, 0}},
      {"-1.9 as INT8", -1.9, 0x0001, Bytes{0xFF}},
      {"exponent text", "1e3", 0x0006, Bytes{0xE8, 0x03, 0, 0}},
      {"true is the wrong kind", true, 0x0004, std::nullopt},
      {"null is the wrong kind", nullptr, 0x0004, std::nullopt},
      {"leading space", " 5", 0x0004, std::nullopt},
      {"not a number", "abc", 0x0004, std::nullopt},
      {"infinity", "inf", 0x0004, std::nullopt},
      {"beyond 64 bits", 1e30, 0x0007, std::nullopt},
      {"UINT64 negative is 0", -3.0, 0x0008, Bytes(8, 0)},
      {"arrays cannot be set", 1.0, 0x4004, std::nullopt},
      {"string", "ab", 0xFFFF, Bytes{3, 'a', 0, 'b', 0, 0, 0}},
      {"number for a string", 1.0, 0xFFFF, std::nullopt},
  };
  // Fractions are cut toward zero, so -1.9 becomes -1, which is 0xFF as INT8. A number too large
  // for a small type is clamped, 300 as UINT8 giving 255, but 1e30 is refused.
  for (const auto& c : cases) EXPECT_EQ(encodePTPValue(c.value, c.type), c.want) << c.name;
  // 255 units or more: cut to 255 and the terminating unit is lost.
  const auto longText = encodePTPValue(std::string(300, 'x'), 0xFFFF);
  ASSERT_TRUE(longText);
  EXPECT_EQ((*longText)[0], 255);
  EXPECT_EQ(longText->size(), 1u + 2 * 255);
  EXPECT_EQ(longText->back(), 0);
  // The last two bytes are 'x' and its high byte 0, so the closing 0 is no terminator.
  EXPECT_EQ((*longText)[longText->size() - 2], 'x');
}

TEST(PTPCodec, MimeTypes) {
  struct Case { uint16_t format; const char* name; std::optional<std::string> want; };
  const Case cases[] = {
      {0x3801, "X.BIN", "image/jpeg"},        {0x380D, "a.tif", "image/tiff"},
      {0xB103, "x", "image/x-fuji-raf"},      {0x3000, "IMG.RAF", "image/x-fuji-raf"},
      {0x3000, "img.raf", "image/x-fuji-raf"}, {0x3000, "IMG.NEF", std::nullopt},
  };
  // A known format code wins over the name, as with X.BIN. For the undefined format 0x3000 the
  // extension decides, in upper or lower case, and NEF yields nothing.
  for (const auto& c : cases) EXPECT_EQ(ptpMimeType(c.format, c.name), c.want) << c.name;
}
