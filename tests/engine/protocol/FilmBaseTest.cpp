/*
 * Checks the film base record and the slide analysis record on their way to and from JSON:
 * required and optional keys, number ranges, float formatting and equality. Table rows alter one
 * key of a minimal valid film base, while other tests build records in code and encode them.
 * Optional members keep absence distinct from zero, and both the JSON and the equality checks rely
 * on that.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "SettingsTestSupport.hpp"
#include "engine/protocol/FilmBase.hpp"
#include "engine/protocol/SlideAnalysis.hpp"

using namespace kv;

namespace {

// Any DecodeError counts as a refusal, whatever its cause, so each table row should contain a
// single defect.
bool decodes(const json::Value& v) {
  try {
    decodeFilmBase(v, "filmBase");
    return true;
  } catch (const json::DecodeError&) {
    return false;
  }
}

json::Value triple(double a, double b, double c) { return json::Value::array({a, b, c}); }

}  // namespace

TEST(FilmBase, RequiredFieldsOnlyDecodeAndWriteBackWithoutOptionals) {
  const FilmBase b = decodeFilmBase(test::filmBaseJson(), "filmBase");
  EXPECT_FLOAT_EQ(b.red, 1.8f);
  EXPECT_FALSE(b.detectedIllumination);
  const json::Value out = encodeFilmBase(b);
  // The number of required keys; it changes when a required field is added or removed, and the
  // shared JSON sample has to change with it.
  EXPECT_EQ(out.size(), 30u);
  EXPECT_EQ(json::write(out), json::write(test::filmBaseJson()));
}

TEST(FilmBase, DefaultWritesShortestFloats) {
  // The write result is optional and empty for non-finite numbers, so dereferencing it relies on
  // the defaults being finite.
  const std::string text = *json::write(encodeFilmBase(FilmBase{}));
  EXPECT_NE(text.find("\"whiteDensity\":1.8,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"processingMidtoneRed\":0.5,"), std::string::npos);
  // 1.8 as a float widens to about 1.79999995 as a double, so this text would appear if floats
  // were printed as doubles.
  EXPECT_EQ(text.find("1.79999"), std::string::npos);
}

TEST(FilmBase, DecodingTable) {
  struct Case {
    const char* name;
    const char* key;
    json::Value value;
    bool erase;
    bool ok;
  };
  // The largest finite float is about 3.403e38, so 3.4e38 fits and 1e39 is refused rather than
  // becoming infinity. Version takes 8 but not 8.5. Colour triples need exactly three numbers, and
  // an incomplete nested record fails the whole film base even though the record itself is
  // optional. The last row passes because the film base decoder ignores keys it doesn't know.
  const Case cases[] = {
      {"without processingHighlightBlue", "processingHighlightBlue", nullptr, true, false},
      {"float beyond 32 bits", "red", 1e39, false, false},
      {"float at the 32-bit limit", "red", 3.4e38, false, true},
      {"version 8", "rgbBacklightV2Version", 8, false, true},
      {"version 8.5", "rgbBacklightV2Version", 8.5, false, false},
      {"automatic profile label", "detectedProfile", "自动（基于 Dmin）", false, true},
      {"unknown profile label", "detectedProfile", "generic", false, false},
      {"null optional", "detectedIllumination", nullptr, false, true},
      {"illumination label", "detectedIllumination", "RGB 窄带背光（实验）", false, true},
      {"zq771 with three numbers", "zq771Correction",
       json::Value{{"inputMidtone", triple(1, 2, 3)}, {"shadows", triple(0, 0, 0)}, {"midtones", triple(0, 0, 0)},
                   {"highlights", triple(0, 0, 0)}},
       false, true},
      {"zq771 with two numbers", "zq771Correction",
       json::Value{{"inputMidtone", json::Value::array({1, 2})}, {"shadows", triple(0, 0, 0)},
                   {"midtones", triple(0, 0, 0)}, {"highlights", triple(0, 0, 0)}},
       false, false},
      {"zq771 with four numbers", "zq771Correction",
       json::Value{{"inputMidtone", json::Value::array({1, 2, 3, 4})}, {"shadows", triple(0, 0, 0)},
                   {"midtones", triple(0, 0, 0)}, {"highlights", triple(0, 0, 0)}},
       false, false},
      {"scene analysis missing candidateCount", "rgbSceneColorAnalysis",
       json::Value{{"autoWhiteBalanceGains", triple(1, 2, 1)}, {"confidence", 0.5}, {"shadowResidual", triple(0, 0, 0)},
                   {"midtoneResidual", triple(0, 0, 0)}, {"highlightResidual", triple(0, 0, 0)},
                   {"residualConfidence", 0.5}},
       false, false},
      {"white-point keys of the analyze reply", "cameraWhite", json::Value::array({1, 1, 1}), false, true},
  };
  for (const auto& c : cases) {
    json::Value v = test::filmBaseJson();
    if (c.erase)
      v.erase(c.key);
    else
      v[c.key] = c.value;
    EXPECT_EQ(decodes(v), c.ok) << c.name;
  }
}

TEST(FilmBase, OptionalRecordsRoundTrip) {
  FilmBase b;
  b.zq771Correction = ProcessingColorCorrection{{0.5f, 0.4f, 0.3f}, {0.1f, 0, 0}, {0, 0.2f, 0}, {0, 0, 0.3f}};
  b.rgbSceneColorAnalysis = RGBSceneColorAnalysis{{1, 2, 0.5f}, 0.7f, {0.1f, 0, 0}, {0, 0, 0}, {0, 0, -0.1f}, 0.2f, 12};
  b.detectedIllumination = ScanIllumination::rgbBacklight;
  b.rgbBacklightV2Version = 8;
  b.rgbBacklightV2UpperBlue = 0.25f;
  // The values stay in json::Value here and are not turned into text, so this covers the field
  // mapping and not number formatting.
  const FilmBase back = decodeFilmBase(encodeFilmBase(b), "b");
  EXPECT_EQ(back, b);
}

TEST(FilmBase, EqualityIsExact) {
  FilmBase a, b;
  EXPECT_EQ(a, b);
  // The next float above 1, about 1.00000012; a comparison with a tolerance would treat it as 1.
  b.green = std::nextafter(1.0f, 2.0f);
  EXPECT_NE(a, b);
  // NaN is unequal to itself, so two records holding the same NaN differ. Code that detects
  // changes by comparing records would see a change each time.
  a.green = b.green = std::nanf("");
  EXPECT_NE(a, b);
  FilmBase c, d;
  d.rgbBacklightV2LowerRed = 0;
  EXPECT_NE(c, d);  // absent is not zero
}

TEST(FilmBase, NonFiniteCannotBeWritten) {
  FilmBase b;
  // JSON has no notation for infinity, so writing gives an empty result instead of invalid text.
  b.red = INFINITY;
  EXPECT_FALSE(json::write(encodeFilmBase(b)));
}

TEST(SlideAnalysis, AllKeysRequired) {
  const std::string text = *json::write(encodeSlideAnalysis(SlideAnalysis{}));
  // Keys come out in alphabetical order and whole numbers without a decimal point, so the full
  // text can be compared.
  EXPECT_EQ(text,
            R"({"base":[0,0,0],"baseSource":"darkest","clipped":false,"lift":1,"light":[1,1,1],"lightSource":"asShot","white":1,"whiteSource":"frame"})");
  json::Value v = json::parse(text);
  EXPECT_EQ(decodeSlideAnalysis(v, "a"), SlideAnalysis{});
  v.erase("lift");
  EXPECT_THROW(decodeSlideAnalysis(v, "a"), json::DecodeError);
}
