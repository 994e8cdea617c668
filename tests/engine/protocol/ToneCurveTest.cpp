/*
 * Checks the path of a tone curve from JSON to a value: a channel is decoded into points, the
 * points are normalised, and the curve is evaluated between them. Two levels of strictness meet
 * here. A malformed channel quietly becomes the identity, while a toneCurve that is neither an
 * object nor null makes the decoding of the edit settings throw. The last tests cover the
 * surrounding edit settings, starting from the neutral record of the shared test support.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "SettingsTestSupport.hpp"
#include "engine/protocol/EditSettings.hpp"

using namespace kv;
using P = std::vector<ToneCurvePoint>;

namespace {

P channel(const char* text) {
  const json::Value v = json::parse(text);
  return ToneCurveSettings::decodeChannel(&v);
}

}  // namespace

TEST(ToneCurve, ChannelReading) {
  EXPECT_EQ(channel("[0, 0.5, 1]"), ToneCurveSettings::identity());
  // Bare numbers are y values at evenly spaced x, so three of them sit at 0, 0.5 and 1.
  EXPECT_EQ(channel("[0, 0.6, 1]"), (P{{0, 0}, {0.5, 0.6}, {1, 1}}));
  EXPECT_EQ(channel("[0.4]"), ToneCurveSettings::identity());
  EXPECT_EQ(channel("[]"), ToneCurveSettings::identity());
  EXPECT_EQ(channel(R"([{"x":0.5,"y":0.7,"note":1}])"), (P{{0, 0}, {0.5, 0.7}, {1, 1}}));
  // One incomplete point discards the whole channel; the good point before it is not kept.
  EXPECT_EQ(channel(R"([{"x":0.5,"y":0.7},{"x":0.6}])"), ToneCurveSettings::identity());
  EXPECT_EQ(channel(R"([0.1, {"x":0.5,"y":0.7}])"), ToneCurveSettings::identity());
  EXPECT_EQ(channel(R"("curve")"), ToneCurveSettings::identity());
  EXPECT_EQ(channel(R"({"x":1})"), ToneCurveSettings::identity());
  EXPECT_EQ(ToneCurveSettings::decodeChannel(nullptr), ToneCurveSettings::identity());
}

TEST(ToneCurve, NormalisingClampsBeforeSorting) {
  // Clamping turns (-1, 0.3) into (0, 0.3), which then serves as the start point, so no (0, 0) is
  // added. Only the end point (1, 1) has to be supplied.
  EXPECT_EQ(ToneCurveSettings::normalizedPoints({{0.5, 2}, {-1, 0.3}}), (P{{0, 0.3}, {0.5, 1}, {1, 1}}));
}

TEST(ToneCurve, NormalisingMergesCloseNeighboursLaterWins) {
  EXPECT_EQ(ToneCurveSettings::normalizedPoints({{0.3, 0.2}, {0.30005, 0.9}}), (P{{0, 0}, {0.30005, 0.9}, {1, 1}}));
  // The forced (1, 1) comes after the point it merges with, so it wins and 0.2 is lost.
  EXPECT_EQ(ToneCurveSettings::normalizedPoints({{0.99995, 0.2}}), (P{{0, 0}, {1, 1}}));
  // At the front the forced (0, 0) is the earlier one and loses, so a normalised curve can start
  // slightly above x = 0.
  const P front = ToneCurveSettings::normalizedPoints({{0.00005, 0.4}});
  EXPECT_EQ(front, (P{{0.00005, 0.4}, {1, 1}}));
}

TEST(ToneCurve, NormalisingKeepsThirtyTwoSmallestFiniteX) {
  P many;
  // The points arrive in descending x, from 0.79 down to 0.01, so cutting to 32 before sorting
  // would keep the wrong end.
  for (int i = 39; i >= 0; --i) many.push_back({0.01 + i * 0.02, 0.5});
  many.push_back({NAN, 0.5});
  many.push_back({0.2, INFINITY});
  const P out = ToneCurveSettings::normalizedPoints(many);
  ASSERT_EQ(out.size(), 34u);  // forced (0, 0), 32 points, forced (1, 1)
  EXPECT_DOUBLE_EQ(out[32].x, 0.01 + 31 * 0.02);
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i - 1].x, out[i].x);
}

TEST(ToneCurve, EvaluateIdentityAndClamping) {
  const P id = ToneCurveSettings::identity();
  for (double v : {0.0, 0.1, 0.37, 0.5, 0.99, 1.0}) EXPECT_NEAR(ToneCurveSettings::evaluate(id, v), v, 1e-12);
  EXPECT_EQ(ToneCurveSettings::evaluate(id, -0.5), 0);
  EXPECT_EQ(ToneCurveSettings::evaluate(id, 3), 1);
}

TEST(ToneCurve, EvaluateBeforeAMergedFirstPoint) {
  const P p = ToneCurveSettings::normalizedPoints({{0.00005, 0.4}, {0.5, 0.6}});
  // The case needs a gap below the first point, which exists because the merge removed (0, 0).
  ASSERT_GT(p.front().x, 0);
  EXPECT_EQ(ToneCurveSettings::evaluate(p, 0.00001), p.back().y);
  EXPECT_EQ(ToneCurveSettings::evaluate(p, 0), p.front().y);
}

TEST(ToneCurve, EvaluateStaysInRangeWhereTheSplineOvershoots) {
  const P p{{0, 0}, {0.5, 1}, {1, 1}};
  for (int i = 0; i <= 1000; ++i) {
    const double y = ToneCurveSettings::evaluate(p, i / 1000.0);
    EXPECT_GE(y, 0);
    EXPECT_LE(y, 1);
  }
  EXPECT_EQ(ToneCurveSettings::evaluate(p, 0.75), 1);  // clamped overshoot
  // The value fits a cubic with slope 2 at the start and 1 at the middle point: 0.5 + 0.5 * (2 -
  // 1) / 8 = 0.5625. With slope 0 at the end, x = 0.75 would give 1.0625 before clamping.
  EXPECT_NEAR(ToneCurveSettings::evaluate(p, 0.25), 0.5625, 1e-12);
}

TEST(EditSettings, ToneCurveObjectNullOrMissing) {
  json::Value e = test::editsJson();
  EXPECT_FALSE(decodeEditSettings(e, "edits").toneCurve);
  e["toneCurve"] = nullptr;
  EXPECT_FALSE(decodeEditSettings(e, "edits").toneCurve);
  // An empty object counts as a curve that is present with identity channels, unlike null or a
  // missing key.
  e["toneCurve"] = json::Value::object();
  const auto curve = decodeEditSettings(e, "edits").toneCurve;
  ASSERT_TRUE(curve);
  EXPECT_TRUE(curve->isIdentity());
  e["toneCurve"] = json::parse(R"({"red":[{"x":0.5,"y":0.7}],"green":[{"x":0.5}]})");
  const auto partial = decodeEditSettings(e, "edits").toneCurve;
  EXPECT_FALSE(partial->isIdentity());
  EXPECT_EQ(partial->green, ToneCurveSettings::identity());
  // Comparing text also pins the key order and that whole numbers are written without a decimal
  // point.
  EXPECT_EQ(json::write(encodeToneCurve(*partial)),
            R"({"blue":[{"x":0,"y":0},{"x":1,"y":1}],"green":[{"x":0,"y":0},{"x":1,"y":1}],"red":[{"x":0,"y":0},{"x":0.5,"y":0.7},{"x":1,"y":1}],"rgb":[{"x":0,"y":0},{"x":1,"y":1}]})");
  for (const char* bad : {"[]", "\"curve\"", "3"}) {
    e["toneCurve"] = json::parse(bad);
    EXPECT_THROW(decodeEditSettings(e, "edits"), json::DecodeError) << bad;
  }
}

TEST(EditSettings, DefaultRoundTripAndStrictParts) {
  EXPECT_EQ(decodeEditSettings(test::editsJson(), "edits"), EditSettings{});
  EXPECT_EQ(json::write(encodeEditSettings(EditSettings{})), json::write(test::editsJson()));
  json::Value e = test::editsJson();
  e["hslMixer"]["aqua"].erase("hue");
  EXPECT_THROW(decodeEditSettings(e, "edits"), json::DecodeError);
  e = test::editsJson();
  // A number is not accepted for a flag, not even 0 for false.
  e["processingCorrectionEnabled"] = 0;
  EXPECT_THROW(decodeEditSettings(e, "edits"), json::DecodeError);
  e = test::editsJson();
  // The highlights lack yellowBlue, and one missing member in an optional group makes the whole
  // decoding throw.
  e["layeredCMYRGB"] = json::parse(R"({"shadows":{"cyanRed":1,"magentaGreen":0,"yellowBlue":0},
      "midtones":{"cyanRed":0,"magentaGreen":0,"yellowBlue":0},"highlights":{"cyanRed":0,"magentaGreen":0}})");
  EXPECT_THROW(decodeEditSettings(e, "edits"), json::DecodeError);
  e = test::editsJson();
  e["dustRemovalStrength"] = 30;
  e["zq771CorrectionEnabled"] = nullptr;
  const EditSettings s = decodeEditSettings(e, "edits");
  EXPECT_EQ(s.dustRemovalStrength, 30.0);
  EXPECT_FALSE(s.zq771CorrectionEnabled);
}
