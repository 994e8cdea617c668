/*
 * Reads a parsed request in two steps: decodeEnvelope takes the id and command from the whole
 * line, then the decoder for that command takes the object under "params". Each decoder first
 * requires an object and then reads its keys by name, with req for those the command needs and opt
 * for the rest. The path argument travels down with the value, so nested decoders know where in
 * the request they are. No defaults are filled in and no keys are checked against one another;
 * that is left to the handlers.
 */
#include "engine/protocol/RequestRecords.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

using json::opt;
using json::readBool;
using json::readDouble;
using json::readInt;
using json::readString;
using json::req;
using json::Value;

namespace {

// Binds the element decoder to readList, giving the (value, path) form that opt and req expect of
// a reader.
std::vector<HealStroke> readStrokes(const Value& v, const std::string& p) {
  return json::readList(v, p, decodeHealStroke);
}
std::vector<LocalMask> readMasks(const Value& v, const std::string& p) {
  return json::readList(v, p, decodeLocalMask);
}

}  // namespace

// The empty path stands for the root of the line. "params" is not touched, so the id and command
// can be known before the parameters are read.
Envelope decodeEnvelope(const Value& line) {
  json::requireObject(line, "");
  // Braced initialisers run left to right, so "id" is read before "cmd"; the order must also match
  // the members of Envelope.
  return {req(line, "", "id", readInt), req(line, "", "cmd", readString)};
}

HandleParams decodeHandleParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {req(v, p, "handle", readInt)};
}

LoadParams decodeLoadParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  LoadParams l;
  // File locations go through readPath and other text through readString; a new path key should
  // follow the same split.
  l.path = req(v, p, "path", json::readPath);
  l.lensCorrection = opt(v, p, "lensCorrection", readBool);
  l.previewMaxDimension = opt(v, p, "previewMaxDimension", readDouble);
  l.previewPath = opt(v, p, "previewPath", json::readPath);
  l.mirror = opt(v, p, "mirror", readBool);
  l.cachePath = opt(v, p, "cachePath", json::readPath);
  l.rotate = opt(v, p, "rotate", readInt);
  l.flip = opt(v, p, "flip", readBool);
  l.flatField = opt(v, p, "flatField", json::readPath);
  l.flatCachePath = opt(v, p, "flatCachePath", json::readPath);
  l.cameraProfile = opt(v, p, "cameraProfile", json::readPath);
  return l;
}

AnalyzeParams decodeAnalyzeParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  AnalyzeParams a;
  a.handle = req(v, p, "handle", readInt);
  a.positive = opt(v, p, "positive", readBool);
  a.light = opt(v, p, "light", json::readDoubleList);
  a.lightSource = opt(v, p, "lightSource", readString);
  a.photoRegion = opt(v, p, "photoRegion", decodeRect);
  a.filmBaseRegion = opt(v, p, "filmBaseRegion", decodeRect);
  a.dmaxRegion = opt(v, p, "dmaxRegion", decodeRect);
  a.borderBuffer = opt(v, p, "borderBuffer", readDouble);
  a.illumination = opt(v, p, "illumination", readString);
  // Uses the full film-base decoder, so an override has to be a complete film base by that
  // decoder's rules, not just the values to change.
  a.filmBaseOverride = opt(v, p, "filmBaseOverride", decodeFilmBase);
  a.straightenAngle = opt(v, p, "straightenAngle", readDouble);
  a.cameraWhite = opt(v, p, "cameraWhite", json::readDoubleList);
  return a;
}

// Needs a handle, both settings records and an output path. Film base and positive analysis are
// each optional, and having both or neither passes here, so the handler has to settle which one
// applies.
RenderParams decodeRenderParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  RenderParams r;
  r.handle = req(v, p, "handle", readInt);
  r.filmBase = opt(v, p, "filmBase", decodeFilmBase);
  r.positiveAnalysis = opt(v, p, "positiveAnalysis", decodeSlideAnalysis);
  r.conversion = req(v, p, "conversion", decodeConversionSettings);
  r.edits = req(v, p, "edits", decodeEditSettings);
  r.photoRegion = opt(v, p, "photoRegion", decodeRect);
  r.cropRegion = opt(v, p, "cropRegion", decodeRect);
  r.straightenAngle = opt(v, p, "straightenAngle", readDouble);
  r.maxDimension = opt(v, p, "maxDimension", readDouble);
  r.fullSource = opt(v, p, "fullSource", readBool);
  r.path = req(v, p, "path", json::readPath);
  // Format, colour space and size stay plain text at this stage; giving the words a meaning falls
  // to the handler.
  r.format = opt(v, p, "format", readString);
  r.colorSpace = opt(v, p, "colorSpace", readString);
  r.size = opt(v, p, "size", readString);
  r.quality = opt(v, p, "quality", readDouble);
  r.finish = opt(v, p, "finish", decodeFinishParams);
  r.retouch = opt(v, p, "retouch", readStrokes);
  r.noise = opt(v, p, "noise", decodeNoiseParams);
  r.masks = opt(v, p, "masks", readMasks);
  // An integer and not a flag, so 0 and an absent key remain distinguishable.
  r.maskOverlay = opt(v, p, "maskOverlay", readInt);
  r.holes = opt(v, p, "holes", decodeHoleParams);
  r.monochrome = opt(v, p, "monochrome", readBool);
  return r;
}

NeutralParams decodeNeutralParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  // Becomes a vector, whose type does not fix the number of channels; code that indexes it must
  // know the length.
  return {req(v, p, "rgb", json::readDoubleList)};
}

PathParams decodePathParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  return {req(v, p, "path", json::readPath)};
}

// The new stroke is required, while the strokes already present may be absent. Both use
// decodeHealStroke, so they follow the same rules.
HealSourceParams decodeHealSourceParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  HealSourceParams h;
  h.handle = req(v, p, "handle", readInt);
  h.retouch = opt(v, p, "retouch", readStrokes);
  h.stroke = req(v, p, "stroke", decodeHealStroke);
  h.avoid = opt(v, p, "avoid", json::readDoubleList);
  return h;
}

CameraProfilesParams decodeCameraProfilesParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  // Filled by position. "path" and "profile" have the same type, so reordering the members of
  // CameraProfilesParams would swap them without a compile error.
  return {opt(v, p, "path", json::readPath), opt(v, p, "folders", json::readPathList), opt(v, p, "profile", json::readPath)};
}

// Names its input file by "src" in place of a handle, and both file paths are required.
AdjustFileParams decodeAdjustFileParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  AdjustFileParams a;
  a.src = req(v, p, "src", json::readPath);
  a.path = req(v, p, "path", json::readPath);
  a.masks = opt(v, p, "masks", readMasks);
  a.finish = opt(v, p, "finish", decodeFinishParams);
  a.quality = opt(v, p, "quality", readDouble);
  return a;
}

// Shares its keys with decodeRenderParams but takes no film base, analysis, conversion, edits,
// fullSource or holes. A change to a shared key has to be made in both functions.
PartialParams decodePartialParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  PartialParams r;
  r.handle = req(v, p, "handle", readInt);
  r.photoRegion = opt(v, p, "photoRegion", decodeRect);
  r.cropRegion = opt(v, p, "cropRegion", decodeRect);
  r.straightenAngle = opt(v, p, "straightenAngle", readDouble);
  r.maxDimension = opt(v, p, "maxDimension", readDouble);
  r.path = req(v, p, "path", json::readPath);
  r.format = opt(v, p, "format", readString);
  r.colorSpace = opt(v, p, "colorSpace", readString);
  r.size = opt(v, p, "size", readString);
  r.retouch = opt(v, p, "retouch", readStrokes);
  r.noise = opt(v, p, "noise", decodeNoiseParams);
  r.finish = opt(v, p, "finish", decodeFinishParams);
  r.quality = opt(v, p, "quality", readDouble);
  r.masks = opt(v, p, "masks", readMasks);
  r.maskOverlay = opt(v, p, "maskOverlay", readInt);
  r.monochrome = opt(v, p, "monochrome", readBool);
  return r;
}

CameraWhiteParams decodeCameraWhiteParams(const Value& v, const std::string& p) {
  json::requireObject(v, p);
  // Reads one key of a film-base object and ignores the others, so it does not need a complete
  // film base. The inner path bp is passed on to the nested read.
  const auto base = [](const Value& b, const std::string& bp) {
    json::requireObject(b, bp);
    return CameraWhiteParams::Base{opt(b, bp, "cameraWhite", json::readDoubleList)};
  };
  // Both members have the same type and are filled by position, so this order must match the
  // struct.
  return {opt(v, p, "filmBase", base), opt(v, p, "filmBaseOverride", base)};
}

}  // namespace kv
