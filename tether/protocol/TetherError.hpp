// The error every driver and session reports, and the result a completion carries.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace kvt {

struct TetherError {
  std::string message;
  // A file-system or system failure that a back-end passes on: the platform's description of it.
  static TetherError fromSystem(const std::error_code& ec) { return TetherError{ec.message()}; }
};

// A value or the error that took its place.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(TetherError error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const TetherError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, TetherError> v_;
};

// A completion that only says whether the operation worked.
using Done = std::function<void(std::optional<TetherError>)>;
template <class T>
using Completion = std::function<void(Result<T>)>;

}  // namespace kvt
