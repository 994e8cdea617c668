/*
 * Converts the measured film base and its two nested analysis records between structs and JSON.
 * The many plain float fields are listed once, in eachRequiredFloat and eachOptionalFloat, and
 * both directions walk these lists with a callback that either stores into the field or writes it
 * out. Nested records, labels and integers are handled one by one around those walks. Colour
 * triples travel as arrays of three numbers through readFloat3 and float3Value.
 */
#include "engine/protocol/FilmBase.hpp"

#include "engine/platform/Json.hpp"
#include "engine/protocol/EnumJson.hpp"

namespace kv {

using json::readFloat;
using json::Value;

namespace {

// Accepts exactly three numbers, in the order red, green, blue. For example, [0.1, 0.2] fails with
// "Expected 3 numbers but found 2.".
Float3 readFloat3(const Value& v, const std::string& p) {
  // This has to come before the size test, since a JSON object with three keys also has size 3 and
  // would get past it.
  if (!v.is_array()) json::readList(v, p, readFloat);  // reports the type mismatch
  if (v.size() != 3)
    throw json::DecodeError("dataCorrupted", p, "Expected 3 numbers but found " + std::to_string(v.size()) + ".");
  return {readFloat(v[0], json::indexPath(p, 0)), readFloat(v[1], json::indexPath(p, 1)),
          readFloat(v[2], json::indexPath(p, 2))};
}

// Value::array states the type outright instead of leaving it to the library's reading of the
// braces.
Value float3Value(const Float3& t) {
  return Value::array({json::floatValue(t[0]), json::floatValue(t[1]), json::floatValue(t[2])});
}

// Short form for the literals below, and a plain function that putOptional can take as its
// converter.
Value fv(float f) { return json::floatValue(f); }

// The film base's float fields in declaration order, for both directions.
template <class Base, class F>
void eachRequiredFloat(Base& b, F f) {
  // Each key equals its member name. A float added to FilmBase must be listed here or in
  // eachOptionalFloat; otherwise it is neither read nor written, a decoded record keeps the
  // default, and the defaulted equality reports a difference after a round trip.
  f("red", b.red);
  f("green", b.green);
  f("blue", b.blue);
  f("blackDensity", b.blackDensity);
  f("whiteDensity", b.whiteDensity);
  f("blackDensityRed", b.blackDensityRed);
  f("blackDensityGreen", b.blackDensityGreen);
  f("blackDensityBlue", b.blackDensityBlue);
  f("whiteDensityRed", b.whiteDensityRed);
  f("whiteDensityGreen", b.whiteDensityGreen);
  f("whiteDensityBlue", b.whiteDensityBlue);
  f("frontierBlackDensityRed", b.frontierBlackDensityRed);
  f("frontierBlackDensityGreen", b.frontierBlackDensityGreen);
  f("frontierBlackDensityBlue", b.frontierBlackDensityBlue);
  f("frontierWhiteDensityRed", b.frontierWhiteDensityRed);
  f("frontierWhiteDensityGreen", b.frontierWhiteDensityGreen);
  f("frontierWhiteDensityBlue", b.frontierWhiteDensityBlue);
  f("processingMidtoneRed", b.processingMidtoneRed);
  f("processingMidtoneGreen", b.processingMidtoneGreen);
  f("processingMidtoneBlue", b.processingMidtoneBlue);
  f("processingShadowRed", b.processingShadowRed);
  f("processingShadowGreen", b.processingShadowGreen);
  f("processingShadowBlue", b.processingShadowBlue);
  f("processingMidRed", b.processingMidRed);
  f("processingMidGreen", b.processingMidGreen);
  f("processingMidBlue", b.processingMidBlue);
  f("processingHighlightRed", b.processingHighlightRed);
  f("processingHighlightGreen", b.processingHighlightGreen);
  f("processingHighlightBlue", b.processingHighlightBlue);
}

// Kept apart from the required list because the callback receives std::optional<float> here and
// plain float there.
template <class Base, class F>
void eachOptionalFloat(Base& b, F f) {
  f("zq771SceneMedian", b.zq771SceneMedian);
  f("rgbBacklightV2LowerRed", b.rgbBacklightV2LowerRed);
  f("rgbBacklightV2LowerGreen", b.rgbBacklightV2LowerGreen);
  f("rgbBacklightV2LowerBlue", b.rgbBacklightV2LowerBlue);
  f("rgbBacklightV2UpperRed", b.rgbBacklightV2UpperRed);
  f("rgbBacklightV2UpperGreen", b.rgbBacklightV2UpperGreen);
  f("rgbBacklightV2UpperBlue", b.rgbBacklightV2UpperBlue);
  f("rgbBacklightV2WhiteBalanceRed", b.rgbBacklightV2WhiteBalanceRed);
  f("rgbBacklightV2WhiteBalanceGreen", b.rgbBacklightV2WhiteBalanceGreen);
  f("rgbBacklightV2WhiteBalanceBlue", b.rgbBacklightV2WhiteBalanceBlue);
}

}  // namespace

// Initialises by position, so the four reads must follow the member order of the struct; all four
// are Float3 and the compiler would not notice a swap.
ProcessingColorCorrection decodeProcessingColorCorrection(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {json::req(v, p, "inputMidtone", readFloat3), json::req(v, p, "shadows", readFloat3),
          json::req(v, p, "midtones", readFloat3), json::req(v, p, "highlights", readFloat3)};
}

// Four triples, each written as a three-number array that readFloat3 accepts again.
Value encodeProcessingColorCorrection(const ProcessingColorCorrection& c) {
  return Value{{"inputMidtone", float3Value(c.inputMidtone)},
               {"shadows", float3Value(c.shadows)},
               {"midtones", float3Value(c.midtones)},
               {"highlights", float3Value(c.highlights)}};
}

// Every key is required once the analysis is present; a film base without one leaves out the whole
// object.
RGBSceneColorAnalysis decodeRGBSceneColorAnalysis(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  RGBSceneColorAnalysis a;
  a.autoWhiteBalanceGains = json::req(v, p, "autoWhiteBalanceGains", readFloat3);
  a.confidence = json::req(v, p, "confidence", readFloat);
  a.shadowResidual = json::req(v, p, "shadowResidual", readFloat3);
  a.midtoneResidual = json::req(v, p, "midtoneResidual", readFloat3);
  a.highlightResidual = json::req(v, p, "highlightResidual", readFloat3);
  a.residualConfidence = json::req(v, p, "residualConfidence", readFloat);
  a.candidateCount = json::req(v, p, "candidateCount", json::readInt);
  return a;
}

// The count is written directly as an integer, while the floats go through fv.
Value encodeRGBSceneColorAnalysis(const RGBSceneColorAnalysis& a) {
  return Value{{"autoWhiteBalanceGains", float3Value(a.autoWhiteBalanceGains)},
               {"confidence", fv(a.confidence)},
               {"shadowResidual", float3Value(a.shadowResidual)},
               {"midtoneResidual", float3Value(a.midtoneResidual)},
               {"highlightResidual", float3Value(a.highlightResidual)},
               {"residualConfidence", fv(a.residualConfidence)},
               {"candidateCount", a.candidateCount}};
}

// Starts from a default FilmBase and overwrites it. Keys in the required list must be present, so
// the struct's defaults, such as a white density of 1.8, do not stand in for missing measurements.
FilmBase decodeFilmBase(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  FilmBase b;
  b.zq771Correction = json::opt(v, p, "zq771Correction", decodeProcessingColorCorrection);
  b.rgbSceneColorAnalysis = json::opt(v, p, "rgbSceneColorAnalysis", decodeRGBSceneColorAnalysis);
  // Base is deduced as FilmBase here, so the callback gets a writable reference and stores
  // straight into the member.
  eachRequiredFloat(b, [&](const char* key, float& f) { f = json::req(v, p, key, readFloat); });
  b.detectedProfile = json::req(v, p, "detectedProfile", readLabel<FilmProfile>);
  b.detectedIllumination = json::opt(v, p, "detectedIllumination", readLabel<ScanIllumination>);
  b.rgbBacklightV2Version = json::opt(v, p, "rgbBacklightV2Version", json::readInt);
  eachOptionalFloat(b, [&](const char* key, std::optional<float>& f) { f = json::opt(v, p, key, readFloat); });
  return b;
}

// Mirrors decodeFilmBase; a field handled outside the two float lists needs a line in both
// functions.
Value encodeFilmBase(const FilmBase& b) {
  Value v = Value::object();
  json::putOptional(v, "zq771Correction", b.zq771Correction, encodeProcessingColorCorrection);
  json::putOptional(v, "rgbSceneColorAnalysis", b.rgbSceneColorAnalysis, encodeRGBSceneColorAnalysis);
  // b is const, so Base becomes const FilmBase and the same list now yields read-only references.
  eachRequiredFloat(b, [&](const char* key, const float& f) { v[key] = fv(f); });
  v["detectedProfile"] = labelValue(b.detectedProfile);
  // The template argument must be spelled out, because labelValue is passed as a function and
  // there is no call from which to deduce it.
  json::putOptional(v, "detectedIllumination", b.detectedIllumination, labelValue<ScanIllumination>);
  json::putOptional(v, "rgbBacklightV2Version", b.rgbBacklightV2Version);
  eachOptionalFloat(b, [&](const char* key, const std::optional<float>& f) { json::putOptional(v, key, f, fv); });
  return v;
}

}  // namespace kv
