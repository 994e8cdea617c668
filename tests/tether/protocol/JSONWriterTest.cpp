/*
 * Pins the exact text of the JSON encoder by comparing whole strings, so number format, escaping
 * and key order are all part of the contract. The encoder is tested directly first, then through
 * the lines that Output hands to its sink and through the json() methods of the wire records.
 * Output is a shared object, so a sink set by a test has to be cleared before that test ends.
 */
#include "tether/protocol/JSONValue.hpp"
#include "tether/protocol/Output.hpp"
#include "tether/protocol/WireRecords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using kvt::JSONArray;
using kvt::JSONObject;
using kvt::JSONValue;

namespace {

struct WriteCase {
  const char* name;
  JSONValue value;
  const char* want;
};

}  // namespace

TEST(JSONWriter, NumbersEscapesAndKeyOrder) {
  // Bad UTF-8 is replaced byte by byte: the cut-off pair E5 9C gives two replacement characters
  // and the surrogate ED A0 80 gives three. Literals such as "\xff" "b" are split because a hex
  // escape swallows all hex digits after it, and b is one.
  const WriteCase cases[] = {
      {"whole number without fraction", 7, "7"},
      {"negative whole number", -3000.0, "-3000"},
      {"large whole number stays without exponent", 4294967295.0, "4294967295"},
      {"negative zero", -0.0, "0"},
      {"fraction in shortest round-trip form", 0.1, "0.1"},
      {"one third", 1.0 / 3.0, "0.3333333333333333"},
      {"slashes unescaped", "/tmp/a/b.jpg", "\"/tmp/a/b.jpg\""},
      {"Chinese as UTF-8", "還沒開啟相機", "\"還沒開啟相機\""},
      {"quote, backslash and controls escaped", "a\"b\\c\nd\te\x01", "\"a\\\"b\\\\c\\nd\\te\\u0001\""},
      {"ill-formed UTF-8 replaced", std::string("a\xff" "b\xe5\x9c"), "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate code point replaced", std::string("\xed\xa0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"keys sorted by byte", JSONObject{{"ok", true}, {"id", 1}, {"error", "x"}}, "{\"error\":\"x\",\"id\":1,\"ok\":true}"},
      {"null and nesting", JSONObject{{"a", JSONArray{nullptr, false, 2.5}}, {"b", JSONObject{}}}, "{\"a\":[null,false,2.5],\"b\":{}}"},
  };
  for (const auto& c : cases) {
    auto text = kvt::encodeJSON(c.value);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(JSONWriter, ANonFiniteNumberAnywhereFailsTheWholeText) {
  // The bad number sits in an object in an array in an object, so the failure has to travel up
  // through all the levels instead of leaving a null behind.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_FALSE(kvt::encodeJSON(JSONObject{{"deep", JSONArray{1, JSONObject{{"x", bad}}}}}));
  }
}

TEST(Output, RepliesAndEventsAreSortedLinesAndNonFiniteLinesAreDropped) {
  std::vector<std::string> lines;
  auto& out = kvt::Output::shared();
  // The sink holds a reference to the local vector, which is why it is replaced by an empty one
  // before the vector goes away.
  out.setSink([&](const std::string& l) { lines.push_back(l); });
  out.replyResult(3, JSONObject{{"path", "/tmp/x/DSCF0001.RAF"}});
  out.replyError(4, "還沒開啟相機");
  out.event("frame", JSONObject{{"path", "/tmp/lv-1.jpg"}, {"seq", 1}});
  // This is the fourth call, yet three lines are expected: an event that cannot be encoded
  // produces no line at all.
  out.event("propertyChanged", JSONObject{{"value", std::nan("")}});
  out.setSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":3,"ok":true,"result":{"path":"/tmp/x/DSCF0001.RAF"}})",
                       R"({"error":"還沒開啟相機","id":4,"ok":false})",
                       R"({"event":"frame","path":"/tmp/lv-1.jpg","seq":1})",
                   }));
}

TEST(WireRecords, AbsentOptionalFieldsAreWrittenAsNull) {
  // The braces fill the fields in declaration order, while the expected text has its keys in byte
  // order, so the two sequences of booleans differ.
  kvt::CameraInfo info{"mock-0", "mock", "FUJIFILM", "X", std::nullopt, std::nullopt, std::nullopt, {true, false, true, false}};
  EXPECT_EQ(*kvt::encodeJSON(info.json()),
            R"({"capabilities":{"capture":true,"download":false,"liveView":false,"properties":true},)"
            R"("driver":"mock","id":"mock-0","model":"X","serial":null,"usbProductId":null,"usbVendorId":null,"vendor":"FUJIFILM"})");
  kvt::CameraFile file{"mock:1", "DSCF0001.JPG", std::nullopt, std::nullopt};
  EXPECT_EQ(*kvt::encodeJSON(file.json()), R"({"handle":"mock:1","mime":null,"name":"DSCF0001.JPG","size":null})");
  file.size = 123;
  file.mime = "image/jpeg";
  EXPECT_EQ(*kvt::encodeJSON(file.json()), R"({"handle":"mock:1","mime":"image/jpeg","name":"DSCF0001.JPG","size":123})");
}

TEST(WireRecords, PTPValuesBecomeNumbersTextsAndArrays) {
  using kvt::PTPValue;
  const PTPValue v = PTPValue::ofArray({PTPValue::ofInt(-5), PTPValue::ofUInt(65535), PTPValue::ofString("abc")});
  EXPECT_EQ(*kvt::encodeJSON(v.json()), R"([-5,65535,"abc"])");
}
