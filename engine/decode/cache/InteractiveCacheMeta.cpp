/*
 * Turns the cache header into compact JSON and back. The encoder reports failure by returning
 * nothing, the decoder by throwing at the first problem it meets. The decoder looks fields up by
 * key, so the order of keys in the text does not matter to it. Each key is spelled out once in
 * either function and the two must agree: a new field needs a line in both, with opt instead of
 * req if files without it are still to be read.
 */
#include "engine/decode/cache/InteractiveCacheMeta.hpp"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/platform/Json.hpp"

namespace kv {

std::optional<std::string> encodeInteractiveCacheMeta(const InteractiveCacheMeta& m) {
  // JSON has no NaN or infinity. The library would write null in their place and the value would
  // be lost without notice, so the whole header is refused instead.
  for (double d : {m.sourceMTime, m.previewMaxDimension, m.originX, m.originY})
    if (!std::isfinite(d)) return std::nullopt;
  if (m.cameraNeutral)
    for (double d : *m.cameraNeutral)
      if (!std::isfinite(d)) return std::nullopt;
  // Insertion order: the header lists its keys in field order.
  nlohmann::ordered_json j;
  j["formatVersion"] = m.formatVersion;
  j["morvetch"] = m.morvetch;
  j["engine"] = m.engine;
  j["sourceSize"] = m.sourceSize;
  j["sourceMTime"] = m.sourceMTime;
  j["lensCorrection"] = m.lensCorrection;
  j["previewMaxDimension"] = m.previewMaxDimension;
  j["fullWidth"] = m.fullWidth;
  j["fullHeight"] = m.fullHeight;
  j["width"] = m.width;
  j["height"] = m.height;
  j["bytesPerRow"] = m.bytesPerRow;
  j["bitsPerComponent"] = m.bitsPerComponent;
  j["bitsPerPixel"] = m.bitsPerPixel;
  j["bitmapInfo"] = m.bitmapInfo;
  j["rawBytes"] = m.rawBytes;
  j["originX"] = m.originX;
  j["originY"] = m.originY;
  if (m.cameraModel) j["cameraModel"] = *m.cameraModel;
  j["decodeMode"] = m.decodeMode;
  if (m.warning) j["warning"] = *m.warning;
  j["lensCorrectionSupported"] = m.lensCorrectionSupported;
  j["lensCorrectionSource"] = m.lensCorrectionSource;
  if (m.lensProfileName) j["lensProfileName"] = *m.lensProfileName;
  if (m.cameraNeutral) j["cameraNeutral"] = *m.cameraNeutral;
  if (m.rawCamera) j["rawCamera"] = *m.rawCamera;
  // The test is for presence, not value: a stored 0 is written too and stays distinct from a
  // header without the key.
  if (m.exifOrientation) j["exifOrientation"] = *m.exifOrientation;
  try {
    // -1 asks for no line breaks or indentation, and false leaves non-ASCII text as UTF-8. Without
    // the replace handler, dump would throw at the first invalid byte.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fills a local header and returns it only at the end, so a throw leaves the caller with no
// half-read one. Sizes such as width and rawBytes are checked for type, not against each other.
InteractiveCacheMeta decodeInteractiveCacheMeta(std::string_view text) {
  using namespace json;
  const Value v = parse(text);
  const std::string root;
  // Text can be valid JSON and still be an array or a bare number; that is stopped here, before a
  // key is looked up.
  requireObject(v, root);
  auto readText = [](const Value& x, const std::string& p) { return readString(x, p); };
  InteractiveCacheMeta m;
  m.formatVersion = req(v, root, "formatVersion", readInt);
  m.morvetch = req(v, root, "morvetch", readText);
  m.engine = req(v, root, "engine", readText);
  m.sourceSize = req(v, root, "sourceSize", readInt);
  m.sourceMTime = req(v, root, "sourceMTime", readDouble);
  m.lensCorrection = req(v, root, "lensCorrection", readBool);
  m.previewMaxDimension = req(v, root, "previewMaxDimension", readDouble);
  m.fullWidth = req(v, root, "fullWidth", readInt);
  m.fullHeight = req(v, root, "fullHeight", readInt);
  m.width = req(v, root, "width", readInt);
  m.height = req(v, root, "height", readInt);
  m.bytesPerRow = req(v, root, "bytesPerRow", readInt);
  m.bitsPerComponent = req(v, root, "bitsPerComponent", readInt);
  m.bitsPerPixel = req(v, root, "bitsPerPixel", readInt);
  const int64_t info = req(v, root, "bitmapInfo", readInt);
  // Tested at 64 bits before the narrowing: a cast alone would turn -1 into 4294967295 and
  // 4294967296 into 0.
  if (info < 0 || info > int64_t(std::numeric_limits<uint32_t>::max()))
    throw DecodeError("dataCorrupted", childPath(root, "bitmapInfo"),
                      "Parsed JSON number <" + std::to_string(info) + "> does not fit in UInt32.");
  m.bitmapInfo = uint32_t(info);
  m.rawBytes = req(v, root, "rawBytes", readInt);
  m.originX = req(v, root, "originX", readDouble);
  m.originY = req(v, root, "originY", readDouble);
  m.cameraModel = opt(v, root, "cameraModel", readText);
  m.decodeMode = req(v, root, "decodeMode", readText);
  m.warning = opt(v, root, "warning", readText);
  m.lensCorrectionSupported = req(v, root, "lensCorrectionSupported", readBool);
  m.lensCorrectionSource = req(v, root, "lensCorrectionSource", readText);
  m.lensProfileName = opt(v, root, "lensProfileName", readText);
  m.cameraNeutral = opt(v, root, "cameraNeutral", readDoubleList);
  m.rawCamera = opt(v, root, "rawCamera", readText);
  m.exifOrientation = opt(v, root, "exifOrientation", readInt);
  return m;
}

}  // namespace kv
