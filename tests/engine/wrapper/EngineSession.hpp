// An in-process engine fed request lines, and a scratch folder for what its requests write.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/wrapper/Engine.hpp"

namespace kv::test {

// The engine's reply lines kept as JSON.
struct Session {
  std::vector<nlohmann::json> lines;
  Engine engine{[this](std::string_view line) {
    lines.push_back(nlohmann::json::parse(line));
    return true;
  }};
  nlohmann::json send(const nlohmann::json& request) {
    lines.clear();
    engine.handle(request.dump());
    return lines.back();
  }
};

struct Scratch {
  std::filesystem::path dir;
  Scratch() {
    char t[] = "/tmp/kv-road-XXXXXX";
    dir = mkdtemp(t);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string operator/(const char* name) const { return (dir / name).string(); }
};

}  // namespace kv::test
