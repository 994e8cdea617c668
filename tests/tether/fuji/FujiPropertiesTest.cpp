// "props" and "set" of a Fujifilm session: what is read with which call, the conversions both
// ways, and the failures.
#include "FujiFixture.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"

namespace kvtest {
namespace {

using FujiProperties = FujiFixture;
using kvt::PTPValue;

// Each value must have a signed integer form, because the optional is dereferenced without a
// check.
std::vector<int64_t> ints(const std::vector<PTPValue>& values) {
  std::vector<int64_t> out;
  for (const PTPValue& v : values) out.push_back(*v.asSigned());
  return out;
}

TEST_F(FujiProperties, ReadsTheTwelveWithTheirConversions) {
  StderrCapture err;
  // These settings pick the values whose conversion shows: the Bulb flag set beside an ordinary
  // speed, mode 6, which is reported as 5, and biases that do not divide evenly.
  openWith(R"(
value bulb 1
value bulbcap 1
value ae 6
value bias 10
choices bias -20,10,15,30
choices 0x4055 11,3,0,0,0,0,0,9
)");
  // The reply keeps the order of the request and skips a code the session does not offer, so
  // thirteen codes give twelve descriptions.
  const std::vector<uint16_t> codes = {0x5001, 0x5005, 0x5007, 0x500D, 0x500E, 0x500F,
                                       0x5010, 0xD018, 0xD022, 0xF001, 0xF002, 0xF003, 0xD001};
  auto r = props(codes);
  ASSERT_TRUE(r.ok());
  struct Row {
    uint16_t code;
    uint16_t dataType;
    int64_t current;
    std::vector<int64_t> choices;
  };
  // Exposure bias is converted as value * 1000 / 30, rounded to the nearest whole number: 10 gives
  // 333, -20 gives -667 and 15 gives 500. Bulb appears as 4294967295, the largest 32-bit value,
  // and is added after the camera's three speeds.
  const Row rows[] = {
      {0x5001, 0x0002, 80, {}},
      {0x5005, 0x0005, 2, {2, 4, 0x8006, 6}},
      {0x5007, 0x0005, 280, {140, 200, 280, 400}},
      // The Bulb flag wins over a positive speed; Bulb is offered when the camera can do it.
      {0x500D, 0x0006, 4294967295, {3906, 7812, 15625, 4294967295}},
      {0x500E, 0x0005, 5, {1, 3, 4, 5}},
      {0x500F, 0x0005, 400, {200, 400, 800}},
      {0x5010, 0x0005, 333, {-667, 333, 500, 1000}},
      {0xD018, 0x0005, 4, {1, 2, 4}},
      {0xD022, 0x0005, 0, {0, 1, 2}},
      {0xF001, 0x0005, 300, {}},
      {0xF002, 0x0005, 0x8001, {1, 0x8001, 0x8002}},
      {0xF003, 0x0005, 2, {1, 2}},
  };
  const std::vector<kvt::PropertyDesc>& got = r.value();
  // The count must match before the loop, which uses one index for both lists.
  ASSERT_EQ(got.size(), std::size(rows));  // 0xD001 is not a Fujifilm session's
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(kvt::propertyName(rows[i].code));
    EXPECT_EQ(got[i].code, rows[i].code);
    EXPECT_EQ(got[i].name, kvt::propertyName(rows[i].code));
    EXPECT_EQ(got[i].dataType, rows[i].dataType);
    EXPECT_FALSE(got[i].readOnly);
    EXPECT_EQ(*got[i].current.asSigned(), rows[i].current);
    EXPECT_EQ(ints(got[i].choices), rows[i].choices);
    EXPECT_EQ(got[i].range.has_value(), rows[i].code == 0xF001);
  }
  // Index 9 is 0xF001, the focus position. Its range is built from the focus capabilities: the
  // limits 100 and 900, with the smallest step 2 as the increment.
  EXPECT_EQ(got[9].range, (kvt::PropertyRange{100, 900, 2}));
  EXPECT_NE(err.text().find("fuji: battery raw [11, 3, 0, 0, 0, 0, 0, 9]\n"), std::string::npos);
  // The aperture's values are asked for at the zoom position just read.
  EXPECT_EQ(sdk.trace({"XSDK_CapAperture"}),
            (std::vector<std::string>{"XSDK_CapAperture(zoom=33,count=0,null) = 4 -> 0",
                                      "XSDK_CapAperture(zoom=33,count=4,list) = 4 -> 0"}));
  expectCallsOnTheirThreads();
}

// A property whose current value cannot be read is left out of the reply, while a failed list or
// capability call only costs it its choices or its range. One unreadable property never makes
// these requests fail.
TEST_F(FujiProperties, MissingValuesListsAndRanges) {
  openWith();
  struct Case {
    std::string statements;
    uint16_t code;
    bool listed;
    size_t choices;
    std::optional<kvt::PropertyRange> range;
  };
  // The reversed limits 900 and 100 come back as 100 to 900, and a smallest step of 0 is raised to
  // 1. A depth of 0 gives no range, just as it gives no clamp when focusing. Without the Bulb
  // capability only the three speeds remain as choices.
  const Case cases[] = {
      {"choices 0x4055 6", 0x5001, false, 0, std::nullopt},
      {"choices 0x4055 15", 0x5001, false, 0, std::nullopt},
      {"choices 0x4055 255", 0x5001, true, 0, std::nullopt},
      {"fail XSDK_GetWBMode 0x1005", 0x5005, false, 0, std::nullopt},
      {"fail XSDK_CapWBMode 0x1005", 0x5005, true, 0, std::nullopt},
      {"fail XSDK_CapSensitivity 0x1005 1 result -1", 0x500F, true, 0, std::nullopt},
      {"value bulb 0\nvalue bulbcap 0", 0x500D, true, 3, std::nullopt},
      {"focuscaps 900 100 0 0 5 0", 0xF001, true, 0, kvt::PropertyRange{100, 900, 1}},
      {"focuscaps 100 900 0 0 0 7", 0xF001, true, 0, std::nullopt},
      {"fail XSDK_CapProp/0x2259 0x1005", 0xF001, true, 0, std::nullopt},
      {"fail XSDK_GetProp/0x2208 0x1005", 0xF001, false, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statements);
    // One session serves all rows, so values set by one row stay in force for the rows after it
    // and the order matters.
    sdk.command(c.statements);
    auto r = props({c.code});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value().size(), c.listed ? 1u : 0u);
    // A property that is left out has no first element to look at.
    if (!c.listed) continue;
    EXPECT_EQ(r.value()[0].choices.size(), c.choices);
    EXPECT_EQ(r.value()[0].range, c.range);
  }
}

// Lists are fetched in two calls, the first with a null list just to learn the count. A count of
// 5000 is refused at that point, before a buffer is sized from it, and the property is still
// listed, with no choices.
TEST_F(FujiProperties, AnImplausiblyLongValueListIsNotAllocated) {
  openWith();
  std::string list = "1";
  for (int i = 2; i <= 5000; ++i) list += "," + std::to_string(i);
  sdk.command("choices iso " + list);
  sdk.clearLog();
  auto r = props({0x500F});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 1u);
  EXPECT_TRUE(r.value()[0].choices.empty());
  // Only the counting call is made.
  EXPECT_EQ(sdk.trace({"XSDK_CapSensitivity"}), std::vector<std::string>{"XSDK_CapSensitivity(count=0,null) = 5000 -> 0"});
}

TEST_F(FujiProperties, SetConvertsAndWritesWithTheRightCall) {
  openWith();
  struct Case {
    uint16_t code;
    kvt::JSONValue value;
    std::string call;
  };
  // Numbers and numeric text are both accepted, including an exponent. ISO drops the fraction, so
  // 1600.9 is written as 1600. Bias is rounded: -667 * 30 / 1000 = -20.01 gives -20, and -250
  // gives -7.5 and then -8. Both 4294967295 and -1 mean Bulb and are sent as speed -1 with the
  // flag 1, while 8000 is sent with the flag 0.
  const Case cases[] = {
      {0x5005, 6.0, "XSDK_SetWBMode(6) -> 0"},
      {0x5007, "560", "XSDK_SetAperture(560) -> 0"},
      {0x500D, 4294967295.0, "XSDK_SetShutterSpeed(-1,1) -> 0"},
      {0x500D, -1.0, "XSDK_SetShutterSpeed(-1,1) -> 0"},
      {0x500D, 8000.0, "XSDK_SetShutterSpeed(8000,0) -> 0"},
      {0x500E, 5.0, "XSDK_SetAEMode(6) -> 0"},
      {0x500E, 6.0, "XSDK_SetAEMode(6) -> 0"},
      {0x500F, 1600.9, "XSDK_SetSensitivity(1600) -> 0"},
      {0x5010, -667.0, "XSDK_SetExposureBias(-20) -> 0"},
      {0x5010, 1000.0, "XSDK_SetExposureBias(30) -> 0"},
      {0x5010, "-2.5e2", "XSDK_SetExposureBias(-8) -> 0"},
      {0xD018, 2.0, "XSDK_SetProp(0x2129,1,2) -> 0"},
      {0xD022, 0.0, "XSDK_SetProp(0x2150,1,1) -> 0"},
      {0xF001, 450.0, "XSDK_SetProp(0x2207,1,450) -> 0"},
      {0xF002, 1.0, "XSDK_SetProp(0x2201,1,1) -> 0"},
      {0xF003, 1.0, "XSDK_SetPriorityMode(1) -> 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    sdk.clearLog();
    lines.clear();
    EXPECT_FALSE(set(c.code, c.value));
    // The prefix matches every setter, so this also proves that a request writes exactly once and
    // touches no other setting.
    EXPECT_EQ(sdk.trace({"XSDK_Set"}), std::vector<std::string>{c.call});
    // The event carries the request's value as it came, before the reply.
    const auto changed = events("propertyChanged");
    ASSERT_EQ(changed.size(), 1u);
    // The unconverted value is expected: the ISO row writes 1600 but announces 1600.9.
    EXPECT_EQ(changed[0].json.at("value"), c.value);
    EXPECT_EQ(str(changed[0].json, "code"), kvt::hexCode16(c.code));
  }
}

TEST_F(FujiProperties, SetFailures) {
  openWith();
  struct Case {
    std::string fault;
    uint16_t code;
    kvt::JSONValue value;
    std::string error;
    // Tells whether the request gets as far as a write call or is refused beforehand.
    bool calls;
  };
  // Text must be a number from its first character to its last, so a space at either end is
  // refused, as are an empty text, a boolean, nan and a number too large to convert. A write that
  // returns -2 is reported as a property this camera cannot change; the other failed write gives
  // the SDK's error code.
  const Case cases[] = {
      {"", 0x5001, 50.0, "這台相機不能改 battery", false},
      {"", 0xD001, 1.0, "這台相機不能改 filmSimulation", false},
      {"", 0x500F, " 400", "值的型別不對", false},
      {"", 0x500F, "400 ", "值的型別不對", false},
      {"", 0x500F, "", "值的型別不對", false},
      {"", 0x500F, true, "值的型別不對", false},
      {"", 0x500F, 1e300, "值的型別不對", false},
      {"", 0x500F, "nan", "值的型別不對", false},
      {"fail XSDK_SetSensitivity 0 1 result -2", 0x500F, 400.0, "這台相機不能改 iso", true},
      {"fail XSDK_SetProp/0x2207 0x2003", 0xF001, 400.0, "focusPos 改不了（SDK api=0x2207 err=0x2003（組合不合））", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    sdk.command(c.fault);
    sdk.clearLog();
    lines.clear();
    auto e = set(c.code, c.value);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message, c.error);
    EXPECT_EQ(!sdk.trace({"XSDK_Set"}).empty(), c.calls);
    // A failed change is not announced, so listeners keep the value they had.
    EXPECT_TRUE(events("propertyChanged").empty());
  }
}

}  // namespace
}  // namespace kvtest
