// The error the engine's own code raises; its message is the reply's error text, unchanged.
#pragma once

#include <stdexcept>
#include <string>

namespace kv {

class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& description) : std::runtime_error(description), description_(description) {}
  // The whole message; what() would end at a NUL inside it.
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace kv
