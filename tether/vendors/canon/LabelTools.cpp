/*
 * Prints the labels given to shutter values and to Canon codes. Both tools set the shared
 * shutter-label state before they ask for a label. The Canon tool then picks a row that pairs a
 * converter with a property code, and parses, converts and labels each argument in turn.
 */
#include "tether/vendors/canon/LabelTools.hpp"

#include <charconv>
#include <cstdint>
#include <optional>

#include "tether/protocol/PropertyLabels.hpp"
#include "tether/protocol/PropertyVocabulary.hpp"
#include "tether/protocol/WireRecords.hpp"
#include "tether/vendors/canon/CanonValueTables.hpp"

namespace kvt::canon {

namespace {

struct ToolProperty {
  const char* name;
  uint16_t code;
  std::optional<int64_t> (*convert)(uint32_t);
};

// The two lambdas wrap converters that answer for every code, so that they fit the
// optional-returning pointer type of the rows.
const ToolProperty kToolProperties[] = {
    {"iso", kPropISO, canonISO},
    {"av", kPropAperture, canonAperture},
    {"tv", kPropShutterSpeed, canonShutterMicroseconds},
    {"ev", kPropExposureCompensation, [](uint32_t c) -> std::optional<int64_t> { return canonExposureCompThousandths(c); }},
    {"wb", kPropWhiteBalance, canonWhiteBalance},
    {"ae", kPropExposureProgram, [](uint32_t c) -> std::optional<int64_t> { return canonAEMode(c); }},
    {"quality", 0xD018, canonQuality},
};

// An optional sign, then decimal digits only, within 64 bits.
std::optional<int64_t> signedDecimal(const std::string& s) {
  // from_chars takes a "-" but not a "+".
  const size_t skip = !s.empty() && s[0] == '+' ? 1 : 0;
  // Without this "+-5" would pass, since from_chars would see only "-5" after the skip.
  if (skip && s.size() > 1 && s[1] == '-') return std::nullopt;
  const char* first = s.data() + skip;
  const char* last = s.data() + s.size();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v, 10);
  // Refuses an empty string or a lone sign, a number beyond 64 bits, and trailing characters as in
  // "12a".
  if (first == last || ec != std::errc() || end != last) return std::nullopt;
  return v;
}

// "0x" then hexadecimal, or decimal; within 32 bits.
std::optional<uint32_t> canonCode(const std::string& s) {
  // Only a lower-case prefix counts: "0X10" is read as decimal, stops at the X and is refused.
  const bool hex = s.rfind("0x", 0) == 0;
  const char* first = s.data() + (hex ? 2 : 0);
  const char* last = s.data() + s.size();
  if (first == last) return std::nullopt;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  return v;
}

}  // namespace

int runShutterLabelTool(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty()) return 0;
  const std::string& vendor = args[0];
  // This call passes an empty table, so the Canon labels have to be installed after it.
  setShutterLabelState(vendor == "fuji" || vendor == "canon", {});
  if (vendor == "canon") installCanonShutterLabels();
  for (size_t i = 1; i < args.size(); ++i) {
    const std::optional<int64_t> v = signedDecimal(args[i]);
    if (!v) continue;
    out << *v << '\t' << PropertyDesc::label(kPropShutterSpeed, PTPValue::ofInt(*v)) << '\n';
  }
  out.flush();
  return 0;
}

int runCanonLabelTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  installCanonShutterLabels();
  if (args.empty()) return 0;
  const ToolProperty* property = nullptr;
  for (const ToolProperty& p : kToolProperties)
    if (args[0] == p.name) property = &p;
  if (!property) {
    err << "不認得 " << args[0] << '\n';
    err.flush();
    return 2;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::optional<uint32_t> code = canonCode(a);
    if (!code) {
      // Question marks mean the argument is no number; dashes, further down, mean a readable code
      // without a value, such as 0x01 for "iso". Neither changes the exit status.
      out << a << "\t?\t?\n";
      continue;
    }
    const std::optional<int64_t> value = property->convert(*code);
    if (!value) {
      out << a << "\t-\t-\n";
      continue;
    }
    out << a << '\t' << *value << '\t' << PropertyDesc::label(property->code, PTPValue::ofInt(*value)) << '\n';
  }
  out.flush();
  return 0;
}

}  // namespace kvt::canon
