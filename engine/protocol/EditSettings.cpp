/*
 * Converts a frame's global edits between EditSettings and JSON, with one decode and encode pair
 * for each nested record. Decoding runs from the outer object inward: decodeEditSettings passes
 * nested keys to helpers that have the same value-and-path signature as readDouble, and each
 * helper checks that it got an object before reading its own keys. Encoding builds the inner
 * values first and adds the optional ones last. Only the key strings tie the two directions
 * together, so a renamed key has to change in both.
 */
#include "engine/protocol/EditSettings.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

using json::readBool;
using json::readDouble;
using json::Value;

namespace {

// Serves shadows, midtones and highlights alike. Fields are assigned by name, so the member order
// of the struct does not matter here, unlike in decodeBand.
TonalColorAdjustment decodeTonal(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  TonalColorAdjustment t;
  t.temperature = json::req(v, p, "temperature", readDouble);
  t.tint = json::req(v, p, "tint", readDouble);
  t.luminance = json::req(v, p, "luminance", readDouble);
  t.colorX = json::req(v, p, "colorX", readDouble);
  t.colorY = json::req(v, p, "colorY", readDouble);
  return t;
}

// Every inner pair starts with a string, which is what makes the JSON library build an object from
// the braces instead of an array of arrays.
Value encodeTonal(const TonalColorAdjustment& t) {
  return Value{{"temperature", t.temperature}, {"tint", t.tint}, {"luminance", t.luminance},
               {"colorX", t.colorX}, {"colorY", t.colorY}};
}

// Fills the struct by position, so the reads must follow the declaration order hue, saturation,
// luminance. All three are doubles: swapping two members in HSLBandAdjustment would still compile,
// but a saturation of 20 could then end up in hue.
HSLBandAdjustment decodeBand(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {json::req(v, p, "hue", readDouble), json::req(v, p, "saturation", readDouble),
          json::req(v, p, "luminance", readDouble)};
}

Value encodeBand(const HSLBandAdjustment& b) {
  return Value{{"hue", b.hue}, {"saturation", b.saturation}, {"luminance", b.luminance}};
}

// All eight bands are required keys, so a mixer that changes only red must still carry the other
// seven.
HSLMixerSettings decodeMixer(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  HSLMixerSettings m;
  m.red = json::req(v, p, "red", decodeBand);
  m.orange = json::req(v, p, "orange", decodeBand);
  m.yellow = json::req(v, p, "yellow", decodeBand);
  m.green = json::req(v, p, "green", decodeBand);
  m.aqua = json::req(v, p, "aqua", decodeBand);
  m.blue = json::req(v, p, "blue", decodeBand);
  m.purple = json::req(v, p, "purple", decodeBand);
  m.magenta = json::req(v, p, "magenta", decodeBand);
  return m;
}

// Writes bands that are all zero too, because decodeMixer requires every band; skipping neutral
// ones would produce a mixer it cannot read back.
Value encodeMixer(const HSLMixerSettings& m) {
  return Value{{"red", encodeBand(m.red)},       {"orange", encodeBand(m.orange)}, {"yellow", encodeBand(m.yellow)},
               {"green", encodeBand(m.green)},   {"aqua", encodeBand(m.aqua)},     {"blue", encodeBand(m.blue)},
               {"purple", encodeBand(m.purple)}, {"magenta", encodeBand(m.magenta)}};
}

// Positional like decodeBand: the order of these reads is tied to the member order of
// CMYRGBBalance.
CMYRGBBalance decodeBalance(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {json::req(v, p, "cyanRed", readDouble), json::req(v, p, "magentaGreen", readDouble),
          json::req(v, p, "yellowBlue", readDouble)};
}

Value encodeBalance(const CMYRGBBalance& b) {
  return Value{{"cyanRed", b.cyanRed}, {"magentaGreen", b.magentaGreen}, {"yellowBlue", b.yellowBlue}};
}

// Positional again, and the three members share one type, so a changed order would exchange
// shadows and highlights without a compile error.
LayeredCMYRGBSettings decodeLayered(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {json::req(v, p, "shadows", decodeBalance), json::req(v, p, "midtones", decodeBalance),
          json::req(v, p, "highlights", decodeBalance)};
}

Value encodeLayered(const LayeredCMYRGBSettings& l) {
  return Value{{"shadows", encodeBalance(l.shadows)},
               {"midtones", encodeBalance(l.midtones)},
               {"highlights", encodeBalance(l.highlights)}};
}

}  // namespace

// Keys read with req are mandatory even where the struct has a default; the defaults serve records
// built in code, not incomplete JSON. Keys read with opt fill std::optional members, so the caller
// can still tell a missing key from a 0 or false that was sent.
EditSettings decodeEditSettings(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  EditSettings s;
  s.brightness = json::req(v, p, "brightness", readDouble);
  s.contrast = json::req(v, p, "contrast", readDouble);
  s.highlights = json::req(v, p, "highlights", readDouble);
  s.shadows = json::req(v, p, "shadows", readDouble);
  s.whites = json::req(v, p, "whites", readDouble);
  s.blacks = json::req(v, p, "blacks", readDouble);
  s.temperature = json::req(v, p, "temperature", readDouble);
  s.tint = json::req(v, p, "tint", readDouble);
  s.saturation = json::req(v, p, "saturation", readDouble);
  s.shadowColor = json::req(v, p, "shadowColor", decodeTonal);
  s.midtoneColor = json::req(v, p, "midtoneColor", decodeTonal);
  s.highlightColor = json::req(v, p, "highlightColor", decodeTonal);
  s.hslMixer = json::req(v, p, "hslMixer", decodeMixer);
  // The curve's own format is handled by decodeToneCurve, declared with its type in ToneCurve.hpp.
  s.toneCurve = json::opt(v, p, "toneCurve", decodeToneCurve);
  s.processingCorrectionEnabled = json::req(v, p, "processingCorrectionEnabled", readBool);
  s.rgbAutoWhiteBalanceEnabled = json::opt(v, p, "rgbAutoWhiteBalanceEnabled", readBool);
  s.rgbColorCastCorrectionEnabled = json::opt(v, p, "rgbColorCastCorrectionEnabled", readBool);
  s.rgbColorCastCorrectionStrength = json::opt(v, p, "rgbColorCastCorrectionStrength", readDouble);
  s.zq771CorrectionEnabled = json::opt(v, p, "zq771CorrectionEnabled", readBool);
  s.zq771CorrectionStrength = json::opt(v, p, "zq771CorrectionStrength", readDouble);
  s.processingCorrectionStrength = json::req(v, p, "processingCorrectionStrength", readDouble);
  s.layeredCMYRGB = json::opt(v, p, "layeredCMYRGB", decodeLayered);
  s.redBalance = json::req(v, p, "redBalance", readDouble);
  s.greenBalance = json::req(v, p, "greenBalance", readDouble);
  s.blueBalance = json::req(v, p, "blueBalance", readDouble);
  s.sharpening = json::req(v, p, "sharpening", readDouble);
  s.dustRemovalStrength = json::opt(v, p, "dustRemovalStrength", readDouble);
  return s;
}

// The literal holds exactly the keys that decodeEditSettings requires, whatever their values, so a
// default record still writes its zeros.
Value encodeEditSettings(const EditSettings& s) {
  Value v{{"brightness", s.brightness},
          {"contrast", s.contrast},
          {"highlights", s.highlights},
          {"shadows", s.shadows},
          {"whites", s.whites},
          {"blacks", s.blacks},
          {"temperature", s.temperature},
          {"tint", s.tint},
          {"saturation", s.saturation},
          {"shadowColor", encodeTonal(s.shadowColor)},
          {"midtoneColor", encodeTonal(s.midtoneColor)},
          {"highlightColor", encodeTonal(s.highlightColor)},
          {"hslMixer", encodeMixer(s.hslMixer)},
          {"processingCorrectionEnabled", s.processingCorrectionEnabled},
          {"processingCorrectionStrength", s.processingCorrectionStrength},
          {"redBalance", s.redBalance},
          {"greenBalance", s.greenBalance},
          {"blueBalance", s.blueBalance},
          {"sharpening", s.sharpening}};
  // These calls get the std::optional itself rather than a substituted value, which keeps unset
  // distinct from 0 or false on the way out. Nested records also pass their encoder.
  json::putOptional(v, "toneCurve", s.toneCurve, encodeToneCurve);
  json::putOptional(v, "rgbAutoWhiteBalanceEnabled", s.rgbAutoWhiteBalanceEnabled);
  json::putOptional(v, "rgbColorCastCorrectionEnabled", s.rgbColorCastCorrectionEnabled);
  json::putOptional(v, "rgbColorCastCorrectionStrength", s.rgbColorCastCorrectionStrength);
  json::putOptional(v, "zq771CorrectionEnabled", s.zq771CorrectionEnabled);
  json::putOptional(v, "zq771CorrectionStrength", s.zq771CorrectionStrength);
  json::putOptional(v, "layeredCMYRGB", s.layeredCMYRGB, encodeLayered);
  json::putOptional(v, "dustRemovalStrength", s.dustRemovalStrength);
  return v;
}

}  // namespace kv
