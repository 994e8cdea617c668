// The normalised rectangle of requests and replies: image width and height are 1, origin top left.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kv {

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

Rect decodeRect(const nlohmann::json& v, const std::string& path);
nlohmann::json encodeRect(const Rect& r);

}  // namespace kv
