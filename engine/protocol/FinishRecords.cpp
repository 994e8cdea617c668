/*
 * Decides whether an export needs a finishing pass and converts the finishing options to and from
 * JSON. Nearly everything is optional, and presence itself carries meaning, so decoding keeps
 * unset apart from zero or empty and encoding preserves that. The watermark and metadata have
 * their own decoders, but their encoding is done inline in encodeFinishParams.
 */
#include "engine/protocol/FinishRecords.hpp"

#include "engine/platform/Json.hpp"
#include "engine/platform/Utf8.hpp"

namespace kv {

using json::readDouble;
using json::readString;
using json::Value;

// One effective option is enough. Sizes, resolution and the limit count only when positive, so a
// longEdge of 0 means no resize. Sharpen and meta count by mere presence, even if the string or
// record is empty. sharpenAmount alone asks for nothing.
bool FinishParams::needsFinishing() const {
  if (longEdge && *longEdge > 0) return true;
  if (megapixels && *megapixels > 0) return true;
  if (sharpen) return true;
  // A watermark of blanks and line feeds would draw nothing, so it does not count.
  if (watermark && !trimWhitespaceAndNewlines(watermark->text).empty()) return true;
  if (meta) return true;
  if (limitKb && *limitKb >= 1) return true;
  if (ppi && *ppi > 0) return true;
  // Only 8 asks for work; a bitDepth of 16 or an unset one does not.
  return bitDepth && *bitDepth == 8;
}

// Text is the single required key. Anchor and color stay plain strings, without a check of their
// values here.
WatermarkParams decodeWatermarkParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  WatermarkParams w;
  w.text = json::req(v, p, "text", readString);
  w.anchor = json::opt(v, p, "anchor", readString);
  w.size = json::opt(v, p, "size", readDouble);
  w.opacity = json::opt(v, p, "opacity", readDouble);
  w.color = json::opt(v, p, "color", readString);
  w.shadow = json::opt(v, p, "shadow", json::readBool);
  return w;
}

// Positional, and all three members are optional strings, so the order must match MetaParams.
MetaParams decodeMetaParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {json::opt(v, p, "artist", readString), json::opt(v, p, "copyright", readString),
          json::opt(v, p, "description", readString)};
}

FinishParams decodeFinishParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  FinishParams f;
  f.longEdge = json::opt(v, p, "longEdge", readDouble);
  f.sharpen = json::opt(v, p, "sharpen", readString);
  f.sharpenAmount = json::opt(v, p, "sharpenAmount", readString);
  f.watermark = json::opt(v, p, "watermark", decodeWatermarkParams);
  f.meta = json::opt(v, p, "meta", decodeMetaParams);
  f.limitKb = json::opt(v, p, "limitKb", json::readInt);
  f.ppi = json::opt(v, p, "ppi", readDouble);
  f.megapixels = json::opt(v, p, "megapixels", readDouble);
  f.bitDepth = json::opt(v, p, "bitDepth", json::readInt);
  return f;
}

Value encodeFinishParams(const FinishParams& f) {
  // Starting from an object makes a record without options encode as {}; a default Value would be
  // null.
  Value v = Value::object();
  json::putOptional(v, "longEdge", f.longEdge);
  json::putOptional(v, "sharpen", f.sharpen);
  json::putOptional(v, "sharpenAmount", f.sharpenAmount);
  if (f.watermark) {
    const WatermarkParams& w = *f.watermark;
    Value wv{{"text", w.text}};
    json::putOptional(wv, "anchor", w.anchor);
    json::putOptional(wv, "size", w.size);
    json::putOptional(wv, "opacity", w.opacity);
    json::putOptional(wv, "color", w.color);
    json::putOptional(wv, "shadow", w.shadow);
    v["watermark"] = std::move(wv);
  }
  // Written even when all three fields are unset, as an empty object. needsFinishing tests only
  // the presence of meta, so dropping it would change that answer after a round trip.
  if (f.meta) {
    Value mv = Value::object();
    json::putOptional(mv, "artist", f.meta->artist);
    json::putOptional(mv, "copyright", f.meta->copyright);
    json::putOptional(mv, "description", f.meta->description);
    v["meta"] = std::move(mv);
  }
  json::putOptional(v, "limitKb", f.limitKb);
  json::putOptional(v, "ppi", f.ppi);
  json::putOptional(v, "megapixels", f.megapixels);
  json::putOptional(v, "bitDepth", f.bitDepth);
  return v;
}

}  // namespace kv
