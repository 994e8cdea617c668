// The error the engine's own code raises; its message is the reply's error text, unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace kv {

class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& description) : std::runtime_error(description) {}
  std::string description() const { return what(); }
};

}  // namespace kv
