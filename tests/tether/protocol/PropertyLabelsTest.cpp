/*
 * Checks the translation between property codes, names and the labels shown for values. Most
 * labels follow from code and value alone, but those of 0x500D also depend on process-wide state:
 * a flag that selects microseconds instead of 1/10000 s, and a map of overrides by raw value. That
 * state outlives a test, so tests that read labels use a fixture that resets it before and after.
 */
#include "tether/protocol/PropertyLabels.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

using kvt::PropertyDesc;
using kvt::PTPValue;

namespace {

struct LabelCase {
  uint16_t code;
  int64_t value;
  const char* want;
};

// The state text merely appears in failure messages; the caller has to set the matching label
// state beforehand.
void expectLabels(const char* state, std::initializer_list<LabelCase> cases) {
  for (const auto& c : cases)
    EXPECT_EQ(PropertyDesc::label(c.code, PTPValue::ofInt(c.value)), c.want)
        << state << ": code " << std::hex << c.code << " value " << std::dec << c.value;
}

struct ClearLabelState : ::testing::Test {
  void SetUp() override { kvt::setShutterLabelState(false, {}); }
  void TearDown() override { kvt::setShutterLabelState(false, {}); }
};

}  // namespace

TEST(PropertyVocabulary, NamesAndCodes) {
  EXPECT_EQ(kvt::propertyName(0x5013), "stillCaptureMode");
  EXPECT_EQ(kvt::propertyName(0xD20B), "fujiDeviceName");
  EXPECT_EQ(kvt::propertyName(0xD999), "0xd999");
  // Names are case-sensitive, and text that is no known name is tried as hex, so "5010" means
  // 0x5010 and not a decimal number.
  EXPECT_EQ(kvt::propertyCode("iso"), 0x500F);
  EXPECT_EQ(kvt::propertyCode("ISO"), std::nullopt);
  EXPECT_EQ(kvt::propertyCode("0xd001"), 0xD001);
  EXPECT_EQ(kvt::propertyCode("focusPos"), 0xF001);
  EXPECT_EQ(kvt::propertyCode("fujiShutterSpeed"), 0xD219);
  EXPECT_EQ(kvt::propertyCode("5010"), 0x5010);
}

TEST_F(ClearLabelState, LabelsOfEveryTableAndRule) {
  // Units differ by code: 0x5007 counts hundredths (280 is f/2.8) and 0x5010 thousandths (1667
  // rounds to +1.7). Values outside a table fall back differently too: 8006 for 0x5005 is shown in
  // hex as 0x1f46, while 99 for 0x500E stays decimal.
  expectLabels("tables", {
      {0x5001, 84, "84%"},
      {0x5005, 0x8006, "陰天"},
      {0x5005, 0x8021, "自動（氛圍優先）"},
      {0x5005, 8006, "0x1f46"},
      {0x5007, 280, "f/2.8"},
      {0x5007, 800, "f/8"},
      {0x5007, 1100, "f/11"},
      {0x5007, 710, "f/7.1"},
      {0x500E, 0x8041, "B 門"},
      {0x500E, 99, "99"},
      {0x500F, 65535, "Auto"},
      {0x500F, -1, "Auto"},
      {0x500F, 200, "ISO 200"},
      {0x5010, -333, "-0.3 EV"},
      {0x5010, 0, "+0.0 EV"},
      {0x5010, 1667, "+1.7 EV"},
      {0xD001, 18, "ETERNA 漂白"},
      {0xD001, 21, "21"},
      {0xD007, 200, "DR200"},
      {0xD00A, 2, "Adobe RGB"},
      {0xD018, 21, "NORMAL+CRAW"},
      {0xD022, 0, "無壓縮"},
      {0xF002, 0x8002, "AF-C"},
      {0xF003, 2, "電腦優先"},
      {0xD154, 1234, "1234"},
  });
  EXPECT_EQ(PropertyDesc::label(0x500F, PTPValue::ofString("abc")), "abc");
  EXPECT_EQ(PropertyDesc::label(0x500F, PTPValue::ofArray({PTPValue::ofInt(1)})), "?");
  EXPECT_EQ(PropertyDesc::label(0x500F, PTPValue::ofUInt(100)), "ISO 100");
}

TEST_F(ClearLabelState, ShutterSpeedsInTenThousandthsMicrosecondsAndOverrides) {
  // 80 is 0.008 s, hence 1/125. 7812 is 0.7812 s, whose inverse 1.28 is shown as 1/1.3.
  expectLabels("1/10000 s", {
      {0x500D, 80, "1/125"},
      {0x500D, 2500, "1/4"},
      {0x500D, 3000, "1/3"},
      {0x500D, 70000, "8 s"},
      {0x500D, 900000, "90 s"},
      {0x500D, 1, "1/10000"},
      {0x500D, 0, "?"},
      {0x500D, 0xFFFFFFFF, "Bulb"},
      {0x500D, 7812, "1/1.3"},  // not the Fujifilm table while the flag is clear
  });
  kvt::setShutterLabelState(true, {});
  // 64000030 would be about 64 s by arithmetic but reads 120 s, so known raw values must be looked
  // up before any conversion. 7812 now means 0.0078 s and becomes 1/125.
  expectLabels("microseconds", {
      {0x500D, 7812, "1/125"},
      {0x500D, 7000, "1/160"},
      {0x500D, 3500000, "4 s"},
      {0x500D, 64000030, "120 s"},
      {0x500D, 1259921, "1.3 s"},
      {0x500D, 2048000000, "2000 s"},
  });
  // An override beats the built-in label, but Bulb is decided before the map is consulted. 15625
  // has no override and is still read as microseconds.
  kvt::setShutterLabelState(true, {{7812, "override"}, {0xFFFFFFFF, "not used"}});
  expectLabels("overrides", {{0x500D, 7812, "override"}, {0x500D, 0xFFFFFFFF, "Bulb"}, {0x500D, 15625, "1/60"}});
}

// 7 s snaps to 8 s, while 100.5 s is rounded to 101 s; rounding halves to even would give 100.
TEST(ShutterLabel, NearestReferenceOnALogScaleElseRounded) {
  struct Case {
    double seconds;
    const char* want;
  } cases[] = {
      {1.0 / 8000, "1/8000"}, {0.4, "1/2.5"}, {2.0 / 3.0, "1/1.5"}, {1, "1 s"}, {60, "60 s"},
      {0.00001, "1/100000"}, {7.0, "8 s"}, {90, "90 s"}, {100.5, "101 s"}, {0, "?"}, {-1, "?"},
      {std::nan(""), "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvt::shutterLabel(c.seconds), c.want) << c.seconds;
}

TEST_F(ClearLabelState, AReaderNeverSeesHalfAState) {
  // One writer swaps between two consistent states while this thread labels: every label belongs
  // to one of them.
  const std::map<int64_t, std::string> canon{{80, "canon 80"}};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      // Flag and map have to change together: a reader seeing the flag set with an empty map would
      // take 80 as microseconds and produce neither accepted label.
      kvt::setShutterLabelState(true, canon);
      kvt::setShutterLabelState(false, {});
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const auto l = PropertyDesc::label(0x500D, PTPValue::ofInt(80));
    ASSERT_TRUE(l == "canon 80" || l == "1/125") << l;
  }
  // The writer loops until it sees this flag, so setting it must come before join().
  stop = true;
  writer.join();
}

TEST_F(ClearLabelState, PropertyJSONCarriesLabelsAndNullRange) {
  PropertyDesc d;
  d.code = 0x500F;
  d.name = "iso";
  d.dataType = 0x0004;
  d.current = PTPValue::ofInt(200);
  EXPECT_EQ(*kvt::encodeJSON(d.json()),
            R"({"choices":[],"code":"0x500f","current":200,"dataType":"0x0004","label":"ISO 200","name":"iso","range":null,"readOnly":false})");
  d.choices = {PTPValue::ofInt(100)};
  d.range = kvt::PropertyRange{100, 6400, 100};
  EXPECT_EQ(*kvt::encodeJSON(d.json()),
            R"({"choices":[{"label":"ISO 100","value":100}],"code":"0x500f","current":200,"dataType":"0x0004","label":"ISO 200","name":"iso","range":{"max":6400,"min":100,"step":100},"readOnly":false})");
}
