/*
 * Exercises the JSON layer in both directions. Text goes through json::parse into a Value, from
 * which req and opt fetch a key and hand it to a typed reader along with its path; a mismatch
 * surfaces as a DecodeError whose text names kind and path. The other way, json::write turns a
 * Value into text or into nothing. A helper turns thrown errors into strings, so accepted and
 * refused input can be compared alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/platform/Json.hpp"

using namespace kv;
using json::Value;

namespace {

// Returns the error's text, or an empty string if nothing was thrown. Exceptions of other types
// pass through and fail the test.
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

// The limits sit close to the edges: 3.4e38 is just below the largest float, 18446744073709551615
// is 2^64 - 1 and too large for a signed 64-bit integer, and -9223372036854775808 is the smallest
// that fits. A whole number written as 8.0 still counts as an integer.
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
  // Parsing happens outside failure(), so a broken document cannot pass for a reader's refusal.
  const Value doc = json::parse(c.doc);
  const std::string t = c.type;
  const std::string err = failure([&] {
    if (t == "double") json::req(doc, "", "v", json::readDouble);
    if (t == "float") json::req(doc, "", "v", json::readFloat);
    if (t == "int") json::req(doc, "", "v", json::readInt);
    if (t == "bool") json::req(doc, "", "v", json::readBool);
    if (t == "string") json::req(doc, "", "v", json::readString);
  });
  // An empty text means the reader accepted the value; otherwise the message is printed with the
  // failure.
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
    // Each level receives the path built so far and passes it on, which is how the innermost
    // reader can report params.list[1].x. The first list element is valid, so the index shows
    // which one failed.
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

// A required null fails in the table above; here null and a missing key both give an empty
// optional, and a present value is read as usual.
TEST(Json, OptionalTreatsNullAsAbsent) {
  const Value doc = json::parse(R"({"a":null,"b":2})");
  EXPECT_FALSE(json::opt(doc, "", "a", json::readDouble));
  EXPECT_FALSE(json::opt(doc, "", "missing", json::readDouble));
  EXPECT_EQ(json::opt(doc, "", "b", json::readDouble), 2.0);
}

TEST(Json, WriterSortsKeysAndKeepsSlashes) {
  // The keys are given out of order at both levels, and the output must be sorted at both. The
  // slash is written without a backslash.
  Value v{{"b", 1}, {"a", Value{{"z", "x/y"}, {"c", Value::array({1, 2})}}}, {"ok", true}};
  EXPECT_EQ(json::write(v), std::optional<std::string>(R"({"a":{"c":[1,2],"z":"x/y"},"b":1,"ok":true})"));
}

TEST(Json, WriterNumbers) {
  EXPECT_EQ(json::write(Value(15.0)), "15");
  EXPECT_EQ(json::write(Value(0.1)), "0.1");
  EXPECT_EQ(json::write(Value(-2.5e-7)), "-2.5e-07");
  // Widened to double, 1.8f is 1.79999995…, and would be written that way. floatValue picks the
  // shortest decimal that still identifies the float.
  EXPECT_EQ(json::write(json::floatValue(1.8f)), "1.8");
  EXPECT_EQ(json::write(json::floatValue(0.3f)), "0.3");
  // The literal 9223372036854775808 does not fit a signed 64-bit integer, so the minimum is
  // spelled as a subtraction.
  EXPECT_EQ(json::write(Value(int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
  // The shortest float text reads back to the same 32-bit value.
  const float f = 0.123456789f;
  EXPECT_EQ(static_cast<float>(json::floatValue(f).get<double>()), f);
}

TEST(Json, WriterRefusesNonFiniteNumbers) {
  // JSON has no notation for NaN or infinity. One such number deep inside makes the whole document
  // fail instead of being written as null.
  EXPECT_FALSE(json::write(Value{{"a", Value::array({1.0, std::nan("")})}}));
  EXPECT_FALSE(json::write(Value(std::numeric_limits<double>::infinity())));
}

TEST(Json, WriterEscapesAndReplacesBadText) {
  EXPECT_EQ(json::write(Value(std::string("a\"b\\c\n\t\x01"))), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(json::write(Value(std::string("中文"))), "\"中文\"");
  // Invalid bytes become U+FFFD, whose UTF-8 form is EF BF BD. The literal is split because \xff
  // followed directly by b would be read as one longer hex escape.
  EXPECT_EQ(json::write(Value(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
  Value obj = Value::object();
  // Keys get the same treatment as values; this one ends in the middle of a two-byte character.
  obj[std::string("k\xc3")] = 1;
  EXPECT_EQ(json::write(obj), "{\"k\xEF\xBF\xBD\":1}");
}

// The request reader against the library's own parser: the same values, number kinds included,
// for every document both accept.
TEST(Json, ParseAgreesWithTheLibraryOnValidDocuments) {
  // The number documents sit on the 64-bit limits and one step past them, where a parser has to
  // change from integer to floating point. The repeated key must resolve to the same entry in both
  // parsers.
  const char* docs[] = {
      R"({"id":1,"cmd":"ping"})",
      " \t\r\n{ \"a\" : [ 1 , -2 , 3.5 , -0 , 0.0 , 1e3 , 1E-3 , -1.25e+2 ] }\n",
      R"({"big":18446744073709551615,"neg":-9223372036854775808,"beyond":18446744073709551616,"minus":-9223372036854775809})",
      R"({"s":"\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\ud834\udd1e","e":"","u":"中文 text"})",
      R"({"nested":{"a":{"b":[[],[{}],{"c":null}]}},"t":true,"f":false})",
      R"({"dup":1,"dup":2})",
      R"([1,"two",{"three":3}])",
      R"("a lone string")",
      "42",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    const Value ours = json::parse(doc);
    const Value theirs = Value::parse(doc);
    EXPECT_EQ(ours, theirs);
    // Comparing the text as well tells 1 from 1.0, which an equality of numbers may treat as the
    // same.
    EXPECT_EQ(ours.dump(), theirs.dump());  // same kinds: integers stay integers
  }
}

TEST(Json, ParseRefusesWhatIsNotOneValue) {
  // Built by length, since a zero byte inside a plain C string would end it and hide what follows.
  const std::string nul(1, '\0');
  // Among the less obvious entries are a leading zero, a raw tab inside a string, a low surrogate
  // on its own and a high surrogate with no low one after it. Text after a complete value is
  // refused too, even a single zero byte.
  const std::string docs[] = {
      "",          " ",          "{",          "}",       "{\"a\":}",    "{\"a\" 1}",   "{\"a\":1,}", "[1,]",
      "[1 2]",     "{1:2}",      "01",         "1.",      ".5",          "1e",          "-",          "+1",
      "tru",       "nul",        "True",       "NaN",     "Infinity",    "\"\\x\"",     "\"\\u12\"",  "\"a\tb\"",
      "\"\\udc00\"", "\"\\ud800x\"", "{}{}",     "{} x",    "{}" + nul,    nul + "{}",    "[" + nul + "]",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(failure([&] { json::parse(doc); }), "dataCorrupted: The given data was not valid JSON.");
  }
  // Beyond the double range a number reads as an infinity, refused only by the number readers.
  const Value v = json::parse(R"({"x":1e400,"y":-1e999})");
  EXPECT_TRUE(std::isinf(v["x"].get<double>()));
  EXPECT_EQ(failure([&] { json::readDouble(v["y"], "y"); }), "dataCorrupted at y: Parsed JSON number <-inf> does not fit in Double.");
  EXPECT_EQ(failure([&] { json::readInt(v["x"], "x"); }), "dataCorrupted at x: Parsed JSON number <inf> does not fit in Int.");
}
