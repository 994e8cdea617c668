/*
 * Checks which input lines decode to a request and how its parameters are read back. A line that
 * breaks a rule gives an empty result, not a partly filled request.
 */
#include "tether/protocol/Request.hpp"

#include <gtest/gtest.h>

using kvt::JSONValue;

TEST(Request, DecodesOnlyObjectsWithAWholeIdAndATextCmd) {
  // The id is judged by value, not spelling, so 3.0 passes and 3.5 fails. The smallest 64-bit
  // integer is accepted, while 9223372036854775808 is one above the largest and is refused.
  struct Case {
    const char* line;
    bool decodes;
  } cases[] = {
      {R"({"id":3,"cmd":"ping"})", true},
      {R"({"id":3,"cmd":"ping","params":null})", true},
      {R"({"cmd":"ping","id":-9223372036854775808,"extra":[1]})", true},
      {R"({"id":3.0,"cmd":"ping"})", true},
      {R"({"id":"3","cmd":"ping"})", false},
      {R"({"id":3.5,"cmd":"ping"})", false},
      {R"({"id":9223372036854775808,"cmd":"ping"})", false},
      {R"({"id":1e300,"cmd":"ping"})", false},
      {R"({"id":3,"cmd":7})", false},
      {R"({"id":3})", false},
      {R"([1,2])", false},
      {R"({"id":3,"cmd":"ping"} x)", false},
      {"   ", false},
      {"{\"id\":3,\"cmd\":\"\xff\"}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kvt::decodeRequest(c.line).has_value(), c.decodes) << c.line;
}

TEST(Request, ParamsKeepTheirJSONKinds) {
  auto r = kvt::decodeRequest(R"({"id":7,"cmd":"liveview","params":{"on":true,"n":1,"s":"x","a":[null]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->cmd, "liveview");
  EXPECT_EQ(r->param("on")->kind(), JSONValue::Kind::boolean);
  EXPECT_EQ(r->param("n")->kind(), JSONValue::Kind::number);
  EXPECT_EQ(*r->param("s")->string(), "x");
  EXPECT_TRUE((*r->param("a")->array())[0].isNull());
  EXPECT_FALSE(r->param("missing"));

  auto noParams = kvt::decodeRequest(R"({"id":3,"cmd":"ping","params":null})");
  // A null params counts as absent.
  EXPECT_FALSE(noParams->params);
  auto notAnObject = kvt::decodeRequest(R"({"id":3,"cmd":"ping","params":[1]})");
  // An array is kept as params, so their presence does not prove an object; looking up a name then
  // simply finds nothing.
  EXPECT_TRUE(notAnObject->params);
  EXPECT_FALSE(notAnObject->param("on"));
}
