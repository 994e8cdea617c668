#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/platform/Json.hpp"

using namespace kv;
using json::Value;

namespace {

std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const json::DecodeError& e) {
    return e.description();
  }
  return "";
}

}  // namespace

struct ReaderCase {
  const char* name;
  const char* doc;  // {"v": ...}
  const char* type;  // double, float, int, bool, string
  bool ok;
};

const ReaderCase kReaderCases[] = {
    {"whole number as double", R"({"v":15})", "double", true},
    {"fraction as double", R"({"v":15.5})", "double", true},
    {"string is no double", R"({"v":"15"})", "double", false},
    {"bool is no double", R"({"v":true})", "double", false},
    {"float in range", R"({"v":3.4e38})", "float", true},
    {"float out of range", R"({"v":1e39})", "float", false},
    {"negative float out of range", R"({"v":-1e39})", "float", false},
    {"int whole", R"({"v":8})", "int", true},
    {"int written as 8.0", R"({"v":8.0})", "int", true},
    {"int with fraction", R"({"v":8.5})", "int", false},
    {"int beyond 64 bits", R"({"v":18446744073709551615})", "int", false},
    {"int too large as float", R"({"v":1e19})", "int", false},
    {"int most negative", R"({"v":-9223372036854775808})", "int", true},
    {"bool true", R"({"v":true})", "bool", true},
    {"number is no bool", R"({"v":1})", "bool", false},
    {"string", R"({"v":"a"})", "string", true},
    {"number is no string", R"({"v":1})", "string", false},
    {"null required", R"({"v":null})", "string", false},
    {"missing required", R"({})", "double", false},
};

class Readers : public testing::TestWithParam<ReaderCase> {};

TEST_P(Readers, AcceptOnlyTheirType) {
  const auto& c = GetParam();
  const Value doc = json::parse(c.doc);
  const std::string t = c.type;
  const std::string err = failure([&] {
    if (t == "double") json::req(doc, "", "v", json::readDouble);
    if (t == "float") json::req(doc, "", "v", json::readFloat);
    if (t == "int") json::req(doc, "", "v", json::readInt);
    if (t == "bool") json::req(doc, "", "v", json::readBool);
    if (t == "string") json::req(doc, "", "v", json::readString);
  });
  EXPECT_EQ(err.empty(), c.ok) << err;
}

INSTANTIATE_TEST_SUITE_P(Json, Readers, testing::ValuesIn(kReaderCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

TEST(Json, FailuresNameKindAndPath) {
  const Value doc = json::parse(R"({"params":{"list":[{"x":1},{"x":"no"}]}})");
  const auto read = [&] {
    json::req(doc, "", "params", [](const Value& p, const std::string& pp) {
      return json::req(p, pp, "list", [](const Value& l, const std::string& lp) {
        return json::readList(l, lp, [](const Value& e, const std::string& ep) {
          return json::req(e, ep, "x", json::readDouble);
        });
      });
    });
  };
  EXPECT_EQ(failure(read), "typeMismatch at params.list[1].x: Expected to decode Double but found a string instead.");
  EXPECT_EQ(failure([&] { json::req(doc, "", "nothing", json::readDouble); }),
            "keyNotFound at nothing: No value associated with key \"nothing\".");
  EXPECT_EQ(failure([] { json::parse("{not json"); }), "dataCorrupted: The given data was not valid JSON.");
}

TEST(Json, OptionalTreatsNullAsAbsent) {
  const Value doc = json::parse(R"({"a":null,"b":2})");
  EXPECT_FALSE(json::opt(doc, "", "a", json::readDouble));
  EXPECT_FALSE(json::opt(doc, "", "missing", json::readDouble));
  EXPECT_EQ(json::opt(doc, "", "b", json::readDouble), 2.0);
}

TEST(Json, WriterSortsKeysAndKeepsSlashes) {
  Value v{{"b", 1}, {"a", Value{{"z", "x/y"}, {"c", Value::array({1, 2})}}}, {"ok", true}};
  EXPECT_EQ(json::write(v), std::optional<std::string>(R"({"a":{"c":[1,2],"z":"x/y"},"b":1,"ok":true})"));
}

TEST(Json, WriterNumbers) {
  EXPECT_EQ(json::write(Value(15.0)), "15");
  EXPECT_EQ(json::write(Value(0.1)), "0.1");
  EXPECT_EQ(json::write(Value(-2.5e-7)), "-2.5e-07");
  EXPECT_EQ(json::write(json::floatValue(1.8f)), "1.8");
  EXPECT_EQ(json::write(json::floatValue(0.3f)), "0.3");
  EXPECT_EQ(json::write(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // The shortest float text reads back to the same 32-bit value.
  const float f = 0.123456789f;
  EXPECT_EQ(static_cast<float>(json::floatValue(f).get<double>()), f);
}

TEST(Json, WriterRefusesNonFiniteNumbers) {
  EXPECT_FALSE(json::write(Value{{"a", Value::array({1.0, std::nan("")})}}));
  EXPECT_FALSE(json::write(Value(std::numeric_limits<double>::infinity())));
}

TEST(Json, WriterEscapesAndReplacesBadText) {
  EXPECT_EQ(json::write(Value(std::string("a\"b\\c\n\t\x01"))), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(json::write(Value(std::string("中文"))), "\"中文\"");
  EXPECT_EQ(json::write(Value(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
  Value obj = Value::object();
  obj[std::string("k\xc3")] = 1;
  EXPECT_EQ(json::write(obj), "{\"k\xEF\xBF\xBD\":1}");
}
