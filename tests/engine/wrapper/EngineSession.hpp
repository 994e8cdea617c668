// An engine in this process fed request lines, its reply and progress lines kept as JSON.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/wrapper/Engine.hpp"

namespace kvtest {

struct EngineSession {
  std::vector<nlohmann::json> lines;
  kv::Engine engine{[this](std::string_view line) {
    lines.push_back(nlohmann::json::parse(line));
    return true;
  }};
  // The last line the request wrote: its reply.
  nlohmann::json send(const nlohmann::json& request) {
    lines.clear();
    engine.handle(request.dump());
    return lines.back();
  }
};

}  // namespace kvtest
