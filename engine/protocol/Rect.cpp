/*
 * Converts the normalised rectangle to and from a JSON object with four required keys, leaving any
 * clipping to the image to later code such as mapNormalizedRect.
 */
#include "engine/protocol/Rect.hpp"

#include "engine/platform/Json.hpp"

namespace kv {

Rect decodeRect(const json::Value& v, const std::string& path) {
  json::requireObject(v, path);
  Rect r;
  r.x = json::req(v, path, "x", json::readDouble);
  r.y = json::req(v, path, "y", json::readDouble);
  r.w = json::req(v, path, "w", json::readDouble);
  r.h = json::req(v, path, "h", json::readDouble);
  return r;
}

json::Value encodeRect(const Rect& r) {
  return json::Value{{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}};
}

}  // namespace kv
