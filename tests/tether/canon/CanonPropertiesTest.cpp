/*
 * Tests the translation between the camera's own property codes and the PTP values that clients
 * see, in both directions. Reading turns the current code and the listed choices into PTP values
 * and leaves out what has no counterpart. Setting goes the other way, searching the camera's list
 * for a code that gives the wanted value, and then reports the change. Changes made on the body
 * arrive as camera events and are translated like a read. A session on a camera with a full set of
 * properties is open before each test begins.
 */
#include <gtest/gtest.h>

#include "CanonFixture.hpp"

using namespace kvtest;
using kvt::JSONValue;
using kvt::PropertyDesc;
using kvt::PTPValue;

namespace {

// A line holds the property, its current code and, where given, the codes the camera offers. Some
// codes have no PTP value on purpose, such as 0x01 for ISO and 0x12345678 for quality. Property
// 0x08 repeats one from kOneCamera; the battery is expected to read 100, not the 84 given there.
const char* kProps = R"(
prop 0x08 0xFFFFFFFF
prop 0x106 0x2A 0x00,0x01,0x07,0x17
prop 0x405 0x71 0x0D,0x0C,0x20,0x71
prop 0x406 0x0C 0x0C,0x70,0x11,0x38
prop 0x400 4
prop 0x402 0x00 0x00,0x58,0x01
prop 0x407 0xF5 0x00,0xF5,0xF8,0x01
prop 0x100 0x00630012 0x00630012,0x0064FF0F,0x12345678
)";

std::vector<int64_t> ints(const std::vector<PTPValue>& values) {
  std::vector<int64_t> out;
  for (const PTPValue& v : values) out.push_back(*v.asSigned());
  return out;
}

}  // namespace

class CanonProperties : public CanonFixture {
 public:
  // The base part comes first: it sets up the main queue and the folders that opening needs.
  void SetUp() override {
    CanonFixture::SetUp();
    sdk.scenario(std::string(kOneCamera) + kProps);
    ASSERT_TRUE(openCamera().ok());
  }
  // Properties that cannot be given are missing from the list and are no error, so the result is
  // taken as a success unchecked.
  std::vector<PropertyDesc> props(const std::vector<uint16_t>& codes) {
    std::optional<std::vector<PropertyDesc>> got;
    session->properties(codes, [&](kvt::Result<std::vector<PropertyDesc>> r) { got = r.value(); });
    EXPECT_TRUE(pump([&] { return got.has_value(); }));
    return got.value_or(std::vector<PropertyDesc>{});
  }
  // The error, or "" for success; `atOnce` says whether it came before the call returned.
  std::string set(uint16_t code, const JSONValue& value, bool* atOnce = nullptr) {
    // The outer optional says whether the callback ran, the inner one whether it brought an error.
    std::optional<std::optional<kvt::TetherError>> result;
    session->setProperty(code, value, [&](std::optional<kvt::TetherError> e) { result = e; });
    // Has to be looked at before pumping, which would let later answers in.
    if (atOnce) *atOnce = result.has_value();
    EXPECT_TRUE(pump([&] { return result.has_value(); }));
    return result && *result ? (*result)->message : "";
  }
};

TEST_F(CanonProperties, ReadsEveryPropertyAsPTPValues) {
  // Exposure compensation counts signed eighths and is given in thousandths: 0xF8 is -8, so -1000;
  // 0x01 gives 125; 0xF5 is -11, standing for one and a third stops down, so -1333. Aperture 0x71
  // has no f-number: as the current value it reads 0, and among the choices it is dropped. Shutter
  // code 0x70 is 1/125 s, so 8000 microseconds.
  const struct {
    uint16_t code;
    int64_t current;
    std::vector<int64_t> choices;
    uint16_t dataType;
    bool readOnly;
    const char* name;
  } cases[] = {
      {0x5001, 100, {}, 0x0002, true, "battery"},
      {0x5005, 0x902A, {2, 4, 0x8020}, 0x0005, false, "whiteBalance"},  // 0x07 has no PTP value
      {0x5007, 0, {120, 280}, 0x0005, false, "aperture"},               // 0x0D and 0x0C are both f/1.2
      {0x500D, 4294967295, {4294967295, 8000, 1000000}, 0x0006, false, "shutterSpeed"},
      {0x500E, 0x8041, {}, 0x0005, true, "exposureProgram"},
      {0x500F, 65535, {65535, 400}, 0x0005, false, "iso"},
      {0x5010, -1333, {0, -1333, -1000, 125}, 0x0003, false, "exposureCompensation"},
      {0xD018, 21, {21, 1}, 0x0005, false, "imageQuality"},
  };
  std::vector<uint16_t> codes;
  for (const auto& c : cases) codes.push_back(c.code);
  codes.insert(codes.begin() + 3, 0xD001);  // unknown to a Canon camera: left out
  const auto got = props(codes);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i].code, c.code);
    EXPECT_EQ(got[i].name, c.name);
    EXPECT_EQ(*got[i].current.asSigned(), c.current) << c.name;
    EXPECT_EQ(ints(got[i].choices), c.choices) << c.name;
    EXPECT_EQ(got[i].dataType, c.dataType) << c.name;
    EXPECT_EQ(got[i].readOnly, c.readOnly) << c.name;
    EXPECT_EQ(got[i].range, std::nullopt);
  }
  EXPECT_TRUE(props({0xD001, 0x5012}).empty());
  expectCallsOnTheirThreads();
}

TEST_F(CanonProperties, UnreadableValuesAndChoices) {
  sdk.scenario(std::string(kOneCamera) + kProps + "fail EdsGetPropertyData/0x402 0x50\nfail EdsGetPropertyDesc/0x405 0x50\n");
  // The session from SetUp is replaced, so the reading below runs on one opened under the new
  // scenario. closeSession leaves closedByTest true; it is set back so that TearDown closes the
  // new session.
  closeSession();
  ASSERT_TRUE(openCamera().ok());
  closedByTest = false;
  const auto got = props({0x500F, 0x5007});
  ASSERT_EQ(got.size(), 1u);  // ISO cannot be read: missing, no error
  EXPECT_EQ(got[0].code, 0x5007);
  // Failing to read the choices costs only the choices; the property itself is still listed.
  EXPECT_TRUE(got[0].choices.empty());
}

TEST_F(CanonProperties, SettingFindsTheCameraCode) {
  // Fractions are cut off, not rounded: -1333.9 becomes -1333 and finds 0xF5. Numbers above the
  // 32-bit range end at Bulb. Where two codes give the same value, the first in the camera's list
  // wins, so f/1.2 writes 0x0D. A value without an exact match, such as -1300, is refused and not
  // moved to a neighbour.
  const struct {
    const char* name;
    uint16_t code;
    JSONValue value;
    uint32_t edsId;
    uint32_t written;  // 0xFFFFFFFF: nothing written
    const char* error;
  } cases[] = {
      {"automatic ISO", 0x500F, JSONValue(65535), 0x402, 0x00, ""},
      {"ISO as text", 0x500F, JSONValue("400"), 0x402, 0x58, ""},
      {"ISO as hexadecimal text", 0x500F, JSONValue("0x190"), 0x402, 0x58, ""},
      {"Bulb", 0x500D, JSONValue(4294967295.0), 0x406, 0x0C, ""},
      {"beyond Bulb", 0x500D, JSONValue(5e12), 0x406, 0x0C, ""},
      {"1/125 s", 0x500D, JSONValue(8000), 0x406, 0x70, ""},
      {"aperture listed twice", 0x5007, JSONValue(120), 0x405, 0x0D, ""},
      {"exposure compensation", 0x5010, JSONValue(-1333.9), 0x407, 0xF5, ""},
      {"no code gives it", 0x5010, JSONValue(-1300), 0x407, 0xFFFFFFFF, "相機現在不能設成這個值"},
      {"white balance", 0x5005, JSONValue(0x8020), 0x106, 0x17, ""},
      {"quality", 0xD018, JSONValue(1), 0x100, 0x0064FF0F, ""},
      {"read-only", 0x500E, JSONValue(1), 0x400, 0xFFFFFFFF, "這台相機不能改 exposureProgram"},
      {"battery", 0x5001, JSONValue(50), 0x08, 0xFFFFFFFF, "這台相機不能改 battery"},
      {"not a Canon property", 0xD001, JSONValue(1), 0x00, 0xFFFFFFFF, "這台相機不能改 filmSimulation"},
  };
  for (const auto& c : cases) {
    // Taken anew in each round, since earlier cases have already changed the same camera.
    const uint32_t before = sdk.prop("usb:001", c.edsId);
    const size_t changes = eventCount("propertyChanged");
    EXPECT_EQ(set(c.code, c.value), c.error) << c.name;
    if (c.written != 0xFFFFFFFF) {
      EXPECT_EQ(sdk.prop("usb:001", c.edsId), c.written) << c.name;
      ASSERT_EQ(eventCount("propertyChanged"), changes + 1) << c.name;
      const auto e = events("propertyChanged").back().json;  // a copy: events() returns a fresh list
      EXPECT_EQ(e.at("value"), c.value) << c.name;  // the request's value as it was given
      EXPECT_EQ(str(e, "code"), kvt::hexCode16(c.code)) << c.name;
    } else {
      EXPECT_EQ(sdk.prop("usb:001", c.edsId), before) << c.name;
      EXPECT_EQ(eventCount("propertyChanged"), changes) << c.name;
    }
  }
}

TEST_F(CanonProperties, ValuesThatAreNoNumbersFailAtOnce) {
  // Text must be a number from end to end: "400" and "0x190" are accepted elsewhere, but a space
  // on either side is refused.
  const JSONValue values[] = {JSONValue(true), JSONValue(), JSONValue("ISO 400"), JSONValue(" 400"),
                              JSONValue("400 "), JSONValue(""), JSONValue("inf"), JSONValue("1e30"),
                              JSONValue(kvt::JSONArray{JSONValue(400)})};
  // Drops the calls made while opening, so the empty trace below speaks for the refused values
  // alone.
  sdk.clearLog();
  for (const JSONValue& v : values) {
    bool atOnce = false;
    EXPECT_EQ(set(0x500F, v, &atOnce), "值的型別不對") << *kvt::encodeJSON(v);
    EXPECT_TRUE(atOnce) << *kvt::encodeJSON(v);
  }
  EXPECT_EQ(sdk.trace({"Eds"}), std::vector<std::string>{});
}

TEST_F(CanonProperties, AWriteTheCameraRefuses) {
  sdk.scenario(std::string(kOneCamera) + kProps + "fail EdsSetPropertyData/0x402 0x81\n");
  closeSession();
  ASSERT_TRUE(openCamera().ok());
  closedByTest = false;
  EXPECT_EQ(set(0x500F, JSONValue(400)), "iso 改不了（EDSDK 0x0081（相機忙））");
  EXPECT_EQ(eventCount("propertyChanged"), 0u);
}

TEST_F(CanonProperties, CameraReportsChangesOfItsOwnProperties) {
  // Going from 0x58 to 0x48 is 16 code steps, two stops at eight each, so ISO 400 becomes 100.
  sdk.fire("set 0x402 0x48");   // ISO 100 on the body
  sdk.fire("property 0x40D");   // the lens name: not one of the eight
  sdk.fire("property 0x999");
  idle();
  ASSERT_EQ(eventCount("propertyChanged"), 1u);
  EXPECT_EQ(events("propertyChanged")[0].text, R"({"code":"0x500f","event":"propertyChanged","value":100})");
}

TEST_F(CanonProperties, AWriteAndTheCameraEchoAreBothReported) {
  sdk.scenario(std::string(kOneCamera) + kProps + "propertyEvents on\n");
  closeSession();
  ASSERT_TRUE(openCamera().ok());
  closedByTest = false;
  EXPECT_EQ(set(0x500F, JSONValue("400")), "");
  idle();
  const auto changes = events("propertyChanged");
  ASSERT_EQ(changes.size(), 2u);
  // The request's own report comes first and keeps the text "400"; the camera's echo follows with
  // the number 400 read from its code.
  EXPECT_EQ(changes[0].text, R"({"code":"0x500f","event":"propertyChanged","value":"400"})");
  EXPECT_EQ(changes[1].text, R"({"code":"0x500f","event":"propertyChanged","value":400})");
}
