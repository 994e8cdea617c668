/*
 * Checks the byte layouts beneath the camera code without a device: containers, the Reader with
 * its strings, and ObjectInfo. Numbers are little-endian, and many cases sit at a boundary, such
 * as a cut header, a wrong declared length or a missing name.
 */
#include "tether/platform/ptp/Container.hpp"

#include <gtest/gtest.h>

#include "tether/platform/ptp/ObjectInfo.hpp"
#include "tether/platform/ptp/Reader.hpp"

using namespace kvt::ptp;

TEST(PtpContainer, CommandBytesAndResponseHead) {
  // A 12-byte header (length, type, code, transaction) plus one 4-byte parameter gives 16, or
  // 0x10. The transaction is still 0 here.
  EXPECT_EQ(commandContainer(0x1008, {7}),
            (Bytes{0x10, 0, 0, 0, 1, 0, 0x08, 0x10, 0, 0, 0, 0, 7, 0, 0, 0}));
  EXPECT_EQ(commandContainer(0x1001, {}).size(), 12u);

  const Bytes ok = {0x0c, 0, 0, 0, 3, 0, 0x01, 0x20, 7, 0, 0, 0};
  const auto head = parsePTPResponse(ok);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->code, 0x2001);
  EXPECT_EQ(head->transaction, 7u);
  EXPECT_FALSE(parsePTPResponse(Bytes(ok.begin(), ok.begin() + 10)));  // short
  Bytes data = ok;
  // Byte 4 is the low byte of the type: 3 is a response, 2 is data.
  data[4] = 2;
  EXPECT_FALSE(parsePTPResponse(data));  // a data container is no response
}

TEST(PtpContainer, ParamsStopAtTheDeclaredLength) {
  // The count is the smallest of what is declared, present and allowed: a declared 20 gives (20 -
  // 12) / 4 = 2, though three are there.
  struct Case { const char* name; uint32_t declared; size_t params; size_t max; size_t want; };
  const Case cases[] = {
      {"header only", 12, 0, 3, 0},
      {"declared 20 with three present", 20, 3, 3, 2},
      {"five present, cap three", 32, 5, 3, 3},
  };
  for (const auto& c : cases) {
    Bytes b = makeContainer(kEvent, 0x4002, 0, std::vector<uint32_t>(c.params, 9));
    // Overwrites the length alone; the buffer keeps its real size.
    setU32(b.data(), c.declared);
    EXPECT_EQ(containerParams(b.data(), b.size(), c.max).size(), c.want) << c.name;
  }
}

TEST(PtpReader, ReadsPastTheEndAsZeros) {
  const Bytes b = {0x34, 0x12, 0xff};
  Reader r(b);
  EXPECT_EQ(r.u16(), 0x1234);
  // One byte is left, so the other three read as zero, yet the offset moves the full four, from 2
  // to 6.
  EXPECT_EQ(r.u32(), 0xffu);
  EXPECT_EQ(r.offset(), 6u);
  EXPECT_EQ(r.u64(), 0u);
}

TEST(PtpReader, Strings) {
  // The first byte counts UTF-16 units including the NUL, so `consumed` is 1 + 2 * count even for
  // truncated input: a count of 4 gives 9.
  struct Case { const char* name; Bytes bytes; std::string want; size_t consumed; };
  const Case cases[] = {
      {"count 0 is empty", {0}, "", 1},
      {"NUL and padding dropped", {5, 'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0}, "abc", 11},
      {"non-ASCII", {3, 0xf8, 0x76, 0x5f, 0x6a, 0, 0}, "相機", 7},
      {"lone surrogate", {2, 0x00, 0xd8, 0, 0}, "\xEF\xBF\xBD", 5},
      {"truncated reads zeros", {4, 'x', 0}, "x", 9},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes);
    EXPECT_EQ(r.string(), c.want) << c.name;
    EXPECT_EQ(r.offset(), c.consumed) << c.name;
  }
  Bytes w;
  putString(w, "DSC_0001.JPG");
  Reader r(w);
  EXPECT_EQ(r.string(), "DSC_0001.JPG");
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(PtpObjectInfo, RoundTripAndShortData) {
  const ObjectInfo in{0x00010001, 0x3801, 123456, "DSC_0001.JPG"};
  const Bytes b = encodeObjectInfo(in);
  const auto out = parseObjectInfo(b);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->storage, in.storage);
  EXPECT_EQ(out->format, in.format);
  EXPECT_EQ(out->size, in.size);
  EXPECT_EQ(out->name, in.name);
  // The fixed part is 52 bytes: 51 are refused, while exactly 52 parse with an empty name.
  EXPECT_FALSE(parseObjectInfo(Bytes(b.begin(), b.begin() + 51)));
  const auto noName = parseObjectInfo(Bytes(b.begin(), b.begin() + 52));
  ASSERT_TRUE(noName);
  EXPECT_EQ(noName->name, "");
}
