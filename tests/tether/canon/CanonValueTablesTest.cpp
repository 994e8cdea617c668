#include "tether/vendors/canon/CanonValueTables.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tether/vendors/canon/EdsErrorText.hpp"

using namespace kvt::canon;

TEST(CanonValueTables, ExposureCompensationFromEighths) {
  const struct {
    uint32_t code;
    int64_t want;
  } cases[] = {
      {0x00, 0},     {0x01, 125},   {0x03, 333},    {0x04, 500},    {0x05, 667},         {0x06, 750},
      {0x07, 875},   {0x08, 1000},  {0x0D, 1667},   {0x10, 2000},   {0xFF, -125},        {0xFD, -333},
      {0xF8, -1000}, {0xF5, -1333}, {0xF4, -1500},  {0xF0, -2000},  {0xFFFFFFF8, -1000}, {0x80, -16000},
      {0x7F, 15875},
  };
  for (const auto& c : cases) EXPECT_EQ(canonExposureCompThousandths(c.code), c.want) << std::hex << c.code;
}

TEST(CanonValueTables, ShutterMicroseconds) {
  const struct {
    uint32_t code;
    std::optional<int64_t> want;
  } cases[] = {
      {0x0C, 4294967295}, {0x38, 1000000}, {0x2B, 3200000}, {0x10, 30000000}, {0xA8, 63},
      {0x83, 1563},       {0x95, 313},     {0xB8, 16},      {0x4C, 166667},   {0x45, 300000},
      {0x11, std::nullopt}, {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(canonShutterMicroseconds(c.code), c.want) << std::hex << c.code;
  // The slow rows and the fast rows never share a code.
  std::set<uint32_t> codes;
  for (const auto& r : canonShutterSecondsRows()) EXPECT_TRUE(codes.insert(r.code).second) << std::hex << r.code;
  EXPECT_EQ(codes.count(0x0C), 0u);
}

TEST(CanonValueTables, Lookups) {
  EXPECT_EQ(canonISO(0x00), 65535);
  EXPECT_EQ(canonISO(0x58), 400);
  EXPECT_EQ(canonISO(0xB0), 819200);
  EXPECT_EQ(canonISO(0x01), std::nullopt);
  EXPECT_EQ(canonAperture(0x80), 330);
  EXPECT_EQ(canonAperture(0x0C), 120);
  EXPECT_EQ(canonAperture(0x0D), 120);
  EXPECT_EQ(canonAperture(0x71), std::nullopt);
  EXPECT_EQ(canonWhiteBalance(0x17), 0x8020);
  EXPECT_EQ(canonWhiteBalance(0x07), std::nullopt);
  EXPECT_EQ(canonQuality(0x00630012), 21);
  EXPECT_EQ(canonQuality(0x0064FF0F), 1);
  EXPECT_EQ(canonAEMode(4), 0x8041);
  EXPECT_EQ(canonAEMode(3), 1);
  EXPECT_EQ(canonAEMode(5), 2);
  EXPECT_EQ(canonAEMode(0xFFFFFFFF), 2);
  EXPECT_EQ(canonPropertyCode(0x406), 0x500D);
  EXPECT_EQ(canonPropertyCode(0x100), 0xD018);
  EXPECT_EQ(canonPropertyCode(0x40D), std::nullopt);
}

TEST(CanonValueTables, ShutterLabels) {
  const std::map<int64_t, std::string> labels = canonShutterLabelTable();
  const struct {
    int64_t us;
    const char* want;  // null: no label of its own
  } cases[] = {
      {30000000, "30 s"}, {3200000, "3.2 s"}, {2500000, "2.5 s"}, {1300000, "1.3 s"}, {1000000, "1 s"},
      {250000, "1/4"},    {76923, "1/13"},    {1563, "1/640"},    {16, "1/64000"},    {166667, "1/6"},
      {500000, nullptr},  {300000, nullptr},  {800000, nullptr},
  };
  for (const auto& c : cases) {
    const auto it = labels.find(c.us);
    if (c.want) {
      ASSERT_NE(it, labels.end()) << c.us;
      EXPECT_EQ(it->second, c.want) << c.us;
    } else {
      EXPECT_EQ(it, labels.end()) << c.us;
    }
  }
  // Every listed time has the label its rounding gives, whichever code it came from.
  for (const auto& r : canonShutterSecondsRows()) {
    if (r.value >= 1 || canonFastShutterDenominator(r.code)) {
      EXPECT_EQ(labels.count(*canonShutterMicroseconds(r.code)), 1u);
    }
  }
}

TEST(EdsErrorText, KnownAndUnknownCodes) {
  const struct {
    int32_t code;
    const char* want;
  } cases[] = {
      {0x81, "EDSDK 0x0081（相機忙）"},
      {0x8D01, "EDSDK 0x8d01（對焦失敗）"},
      {0x60, "EDSDK 0x0060（記憶體不足）"},
      {0x8D03, "EDSDK 0x8d03"},
      {-1, "EDSDK 0xffffffff"},
      {0xA109, "EDSDK 0xa109（相機忙）"},
      {0, "EDSDK 0x0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(edsErrorText(c.code), c.want);
}

TEST(EdsErrorText, TextOfAFixedBuffer) {
  const char full[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(stringFromCBuffer(full, sizeof full), "abcd");
  const char cut[] = "EOS\0junk";
  EXPECT_EQ(stringFromCBuffer(cut, sizeof cut), "EOS");
  // A multi-byte character cut by the buffer's end becomes one replacement character each byte.
  const char broken[] = "\xE7\xBC";
  EXPECT_EQ(stringFromCBuffer(broken, 2), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(stringFromCBuffer("鏡頭", 7), "鏡頭");
}
