/*
 * Reads a number from a JSON value, number or text, and then applies one range check to both.
 */
#include "tether/protocol/SetValue.hpp"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <string_view>

namespace kvt {

namespace {

std::optional<double> numberOf(const JSONValue& value) {
  if (const double* d = value.number()) return *d;
  const std::string* s = value.string();
  if (!s || s->empty() || std::string_view(" \t\n\v\f\r").find(s->front()) != std::string_view::npos)
    return std::nullopt;
  // Created once and kept, so a decimal comma in the process locale cannot change how "1.5" is
  // read.
  static const locale_t posix = ::newlocale(LC_ALL_MASK, "C", nullptr);
  char* end = nullptr;
  const double x = ::strtod_l(s->c_str(), &end, posix);
  // Compared with the full size, so "5x" and text with an embedded zero byte are refused.
  if (end != s->c_str() + s->size()) return std::nullopt;
  return x;
}

}  // namespace

std::optional<double> settableNumber(const JSONValue& value) {
  const std::optional<double> x = numberOf(value);
  if (!x || !std::isfinite(*x) || *x >= 9223372036854775808.0 || *x < -9223372036854775808.0) return std::nullopt;
  return x;
}

}  // namespace kvt
