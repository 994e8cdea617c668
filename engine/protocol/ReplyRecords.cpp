/*
 * Turns each command's result record into the JSON object of its reply. All encoders are overloads
 * of encodeResult, so the record's type alone selects the format. Plain fields are written even
 * when zero, false or empty, while optional ones go through putOptional after the object exists.
 * Nested settings, film bases and rectangles are delegated to their own encoders, so their keys
 * are defined elsewhere.
 */
#include "engine/protocol/ReplyRecords.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

using json::putOptional;
using json::Value;

// An explicit object, because a default-constructed Value would be null.
Value encodeResult(const Empty&) { return Value::object(); }

Value encodeResult(const PingResult& r) {
  return Value{{"version", r.version},
               {"morvetchCommit", r.morvetchCommit},
               {"interactiveCache",
                Value{{"formatVersion", r.interactiveCache.formatVersion},
                      {"engine", r.interactiveCache.engine},
                      {"morvetch", r.interactiveCache.morvetch}}}};
}

Value encodeResult(const DefaultsResult& r) {
  return Value{{"conversion", encodeConversionSettings(r.conversion)},
               {"edits", encodeEditSettings(r.edits)},
               {"filmBase", encodeFilmBase(r.filmBase)},
               {"positiveAnalysis", encodeSlideAnalysis(r.positiveAnalysis)}};
}

// The braced list holds the keys a client can count on; those added below it may be missing.
Value encodeResult(const LoadResult& r) {
  Value v{{"handle", r.handle},
          {"width", r.width},
          {"height", r.height},
          {"decodeMode", r.decodeMode},
          {"appliedOrientation", r.appliedOrientation},
          {"lensCorrectionSource", r.lensCorrectionSource},
          {"fromCache", r.fromCache},
          {"cacheWritten", r.cacheWritten},
          {"sourceMissing", r.sourceMissing},
          {"ms", r.ms}};
  putOptional(v, "cameraModel", r.cameraModel);
  putOptional(v, "warning", r.warning);
  putOptional(v, "lensProfileName", r.lensProfileName);
  putOptional(v, "flatField", r.flatField);
  putOptional(v, "cameraProfile", r.cameraProfile);
  putOptional(v, "cameraProfileName", r.cameraProfileName);
  putOptional(v, "previewPath", r.previewPath);
  return v;
}

Value encodeResult(const AnalyzeResult& r) {
  // Even a single pair makes an object here: nlohmann reads a braced list as an object when its
  // elements are pairs led by a string, so this is {"ms": ...} and not an array.
  Value v{{"ms", r.ms}};
  if (r.filmBase) {
    // The white-point values are added to the encoded film base before it is moved into the reply,
    // so they sit beside the film base's own keys.
    Value base = encodeFilmBase(*r.filmBase);
    putOptional(base, "cameraWhite", r.cameraWhite);
    putOptional(base, "whiteSource", r.whiteSource);
    putOptional(base, "neutralFraction", r.neutralFraction);
    putOptional(base, "baseForeign", r.baseForeign);
    putOptional(base, "foreignSample", r.foreignSample);
    v["filmBase"] = std::move(base);
  }
  // Does not depend on filmBase: a reply may hold both analyses, one or neither.
  putOptional(v, "positiveAnalysis", r.positiveAnalysis, encodeSlideAnalysis);
  return v;
}

Value encodeResult(const ImageResult& r) {
  Value v{{"path", r.path}, {"width", r.width}, {"height", r.height}, {"ms", r.ms}};
  putOptional(v, "note", r.note);
  return v;
}

Value encodeResult(const NeutralResult& r) { return Value{{"temperature", r.temperature}, {"tint", r.tint}}; }

Value encodeResult(const ExifResult& r) {
  // Starts as an object so that a result without any value is {} and not null.
  Value v = Value::object();
  putOptional(v, "exposureTime", r.exposureTime);
  putOptional(v, "fNumber", r.fNumber);
  putOptional(v, "iso", r.iso);
  putOptional(v, "exposure", r.exposure);
  return v;
}

Value encodeResult(const HealSourceResult& r) {
  Value v{{"ms", r.ms}};
  putOptional(v, "source", r.source);
  return v;
}

Value encodeResult(const SynthResult& r) {
  return Value{{"path", r.path},
               {"width", r.width},
               {"height", r.height},
               {"photoRegion", encodeRect(r.photoRegion)},
               {"filmBaseRegion", encodeRect(r.filmBaseRegion)},
               {"note", r.note}};
}

Value encodeResult(const CameraProfilesResult& r) {
  // Starts as an array so that an empty listing is sent as [] and not null.
  Value list = Value::array();
  for (const auto& e : r.profiles)
    list.push_back(Value{{"path", e.path}, {"name", e.name}, {"camera", e.camera}, {"matches", e.matches}, {"user", e.user}});
  Value v{{"profiles", std::move(list)}};
  putOptional(v, "camera", r.camera);
  putOptional(v, "profileMatches", r.profileMatches);
  return v;
}

}  // namespace kv
