// An in-process engine fed request lines with its reply lines kept as JSON, and a scratch folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/wrapper/Engine.hpp"

namespace kvtest {

struct Session {
  std::vector<nlohmann::json> lines;
  kv::Engine engine{[this](std::string_view line) {
    lines.push_back(nlohmann::json::parse(line));
    return true;
  }};
  nlohmann::json send(const nlohmann::json& request) {
    lines.clear();
    engine.handle(request.dump());
    return lines.back();
  }
};

// A fresh folder under /tmp, removed with everything in it at the end.
struct Scratch {
  std::filesystem::path dir;
  explicit Scratch(const std::string& prefix = "kv-test") {
    std::string t = "/tmp/" + prefix + "-XXXXXX";
    dir = mkdtemp(t.data());
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

}  // namespace kvtest
