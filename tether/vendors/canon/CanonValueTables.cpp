/*
 * Turns Canon setting codes into the tether's values through fixed tables scanned from the front;
 * only the exposure mode and exposure compensation are worked out in code. Shutter times take a
 * longer path: the slow rows and the reciprocals of the fast rows are joined once into a list of
 * seconds, and the microsecond values, the labels and the public row list are all drawn from it.
 * Values and label keys share one rounding step, so a converted code finds its own label. The
 * labels take effect only once they are installed in the shared shutter-label state.
 */
#include "tether/vendors/canon/CanonValueTables.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "tether/protocol/PropertyLabels.hpp"

namespace kvt::canon {

namespace {

// Eight codes make one stop: 0x48 is 100 and 0x50 is 200, with the thirds 125 and 160 at 0x4B and
// 0x4D. Row 0x00 stands outside this progression.
constexpr CodeRow<int64_t> kISO[] = {
    {0x00, 65535},  {0x28, 6},      {0x30, 12},     {0x38, 25},     {0x40, 50},     {0x48, 100},
    {0x4B, 125},    {0x4D, 160},    {0x50, 200},    {0x53, 250},    {0x55, 320},    {0x58, 400},
    {0x5B, 500},    {0x5D, 640},    {0x60, 800},    {0x63, 1000},   {0x65, 1250},   {0x68, 1600},
    {0x6B, 2000},   {0x6D, 2500},   {0x70, 3200},   {0x73, 4000},   {0x75, 5000},   {0x78, 6400},
    {0x7B, 8000},   {0x7D, 10000},  {0x80, 12800},  {0x83, 16000},  {0x85, 20000},  {0x88, 25600},
    {0x8B, 32000},  {0x8D, 40000},  {0x90, 51200},  {0x93, 64000},  {0x95, 80000},  {0x98, 102400},
    {0xA0, 204800}, {0xA8, 409600}, {0xB0, 819200},
};

// Here too eight codes make a stop: 0x20 is 280 (f/2.8) and 0x28 is 400. Neighbouring codes can
// share a value, as 0x0C and 0x0D do with 120, so a value does not lead back to one code. The last
// two rows do not follow the progression.
constexpr CodeRow<int64_t> kAperture[] = {
    {0x08, 100},  {0x0B, 110},  {0x0C, 120},  {0x0D, 120},  {0x10, 140},  {0x13, 160},  {0x14, 180},
    {0x15, 180},  {0x18, 200},  {0x1B, 220},  {0x1C, 250},  {0x1D, 250},  {0x20, 280},  {0x23, 320},
    {0x24, 350},  {0x25, 350},  {0x28, 400},  {0x2B, 450},  {0x2C, 450},  {0x2D, 500},  {0x30, 560},
    {0x33, 630},  {0x34, 670},  {0x35, 710},  {0x38, 800},  {0x3B, 900},  {0x3C, 950},  {0x3D, 1000},
    {0x40, 1100}, {0x43, 1300}, {0x44, 1300}, {0x45, 1400}, {0x48, 1600}, {0x4B, 1800}, {0x4C, 1900},
    {0x4D, 2000}, {0x50, 2200}, {0x53, 2500}, {0x54, 2700}, {0x55, 2900}, {0x58, 3200}, {0x5B, 3600},
    {0x5C, 3800}, {0x5D, 4000}, {0x60, 4500}, {0x63, 5100}, {0x64, 5400}, {0x65, 5700}, {0x68, 6400},
    {0x6B, 7200}, {0x6C, 7600}, {0x6D, 8000}, {0x70, 9100}, {0x80, 330},  {0x85, 340},
};

// Denominators, not seconds: 0x70 holds 125 for 1/125 s.
constexpr CodeRow<double> kFastShutter[] = {
    {0x48, 4},     {0x4B, 5},     {0x4C, 6},     {0x4D, 6},     {0x50, 8},     {0x53, 10},    {0x54, 10},
    {0x55, 13},    {0x58, 15},    {0x5B, 20},    {0x5C, 20},    {0x5D, 25},    {0x60, 30},    {0x63, 40},
    {0x64, 45},    {0x65, 50},    {0x68, 60},    {0x6B, 80},    {0x6C, 90},    {0x6D, 100},   {0x70, 125},
    {0x73, 160},   {0x74, 180},   {0x75, 200},   {0x78, 250},   {0x7B, 320},   {0x7C, 350},   {0x7D, 400},
    {0x80, 500},   {0x83, 640},   {0x84, 750},   {0x85, 800},   {0x88, 1000},  {0x8B, 1250},  {0x8C, 1500},
    {0x8D, 1600},  {0x90, 2000},  {0x93, 2500},  {0x94, 3000},  {0x95, 3200},  {0x98, 4000},  {0x9B, 5000},
    {0x9C, 6000},  {0x9D, 6400},  {0xA0, 8000},  {0xA3, 10000}, {0xA5, 12800}, {0xA8, 16000}, {0xAB, 20000},
    {0xAC, 24000}, {0xAD, 25600}, {0xB0, 32000}, {0xB3, 40000}, {0xB4, 48000}, {0xB5, 51200}, {0xB8, 64000},
};

// Plain seconds. These codes end at 0x45, below the first fast code 0x48, so no code has a row in
// both tables.
constexpr CodeRow<double> kSlowShutter[] = {
    {0x10, 30},  {0x13, 25},  {0x14, 20},  {0x15, 20},  {0x18, 15},  {0x1B, 13},  {0x1C, 10},
    {0x1D, 10},  {0x20, 8},   {0x23, 6},   {0x24, 6},   {0x25, 5},   {0x28, 4},   {0x2B, 3.2},
    {0x2C, 3},   {0x2D, 2.5}, {0x30, 2},   {0x33, 1.6}, {0x34, 1.5}, {0x35, 1.3}, {0x38, 1},
    {0x3B, 0.8}, {0x3C, 0.7}, {0x3D, 0.6}, {0x40, 0.5}, {0x43, 0.4}, {0x44, 0.3}, {0x45, 0.3},
};

constexpr CodeRow<int64_t> kWhiteBalance[] = {
    {0x00, 2},      {0x01, 4}, {0x02, 0x8006}, {0x03, 6},      {0x04, 5},      {0x05, 7},      {0x06, 0x8008},
    {0x08, 0x8030}, {0x09, 0x8007}, {0x0F, 0x8009}, {0x10, 0x800A}, {0x11, 8}, {0x17, 0x8020},
};

// The whole 32-bit code has to match; a code that differs in a single bit finds nothing.
constexpr CodeRow<int64_t> kQuality[] = {
    {0x0064FF0F, 1}, {0x0013FF0F, 2},  {0x0012FF0F, 3},  {0x00640013, 4},
    {0x00640012, 5}, {0x0063FF0F, 17}, {0x00630013, 20}, {0x00630012, 21},
};

constexpr CodeRow<uint16_t> kPropertyMap[] = {
    {0x08, 0x5001},  {0x106, 0x5005}, {0x405, 0x5007}, {0x406, 0x500D},
    {0x400, 0x500E}, {0x402, 0x500F}, {0x407, 0x5010}, {0x100, 0xD018},
};

// The first matching row wins, so a code repeated further down a table would never be reached.
template <class V, size_t N>
std::optional<V> lookup(const CodeRow<V> (&rows)[N], uint32_t code) {
  for (const CodeRow<V>& r : rows)
    if (r.code == code) return r.value;
  return std::nullopt;
}

const std::vector<CodeRow<double>>& shutterSecondsRows() {
  static const std::vector<CodeRow<double>> rows = [] {
    std::vector<CodeRow<double>> v(std::begin(kSlowShutter), std::end(kSlowShutter));
    // Inverted here so that every row of the joined list is in seconds: 0x70 becomes 1/125 =
    // 0.008.
    for (const CodeRow<double>& f : kFastShutter) v.push_back({f.code, 1.0 / f.value});
    return v;
  }();
  return rows;
}

// 1/60 s gives 16666.67 and so 16667. Label keys must come from this same function, or a lookup by
// value could miss by one.
int64_t microsecondsOf(double seconds) { return std::llround(seconds * 1000000.0); }

// Without a precision, to_chars writes the shortest text that reads back as the same number:
// "3.2", where std::to_string would give "3.200000". Such a text fits in 32 characters, so ec
// needs no check.
std::string shortestDecimal(double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return std::string(buf.data(), end);
}

}  // namespace

std::optional<int64_t> canonISO(uint32_t code) { return lookup(kISO, code); }
std::optional<int64_t> canonAperture(uint32_t code) { return lookup(kAperture, code); }
std::optional<double> canonFastShutterDenominator(uint32_t code) { return lookup(kFastShutter, code); }
std::optional<int64_t> canonWhiteBalance(uint32_t code) { return lookup(kWhiteBalance, code); }
std::optional<int64_t> canonQuality(uint32_t code) { return lookup(kQuality, code); }
std::optional<uint16_t> canonPropertyCode(uint32_t edsPropertyId) { return lookup(kPropertyMap, edsPropertyId); }

std::optional<double> canonShutterSeconds(uint32_t code) {
  for (const CodeRow<double>& r : shutterSecondsRows())
    if (r.code == code) return r.value;
  return std::nullopt;
}

// The span stays valid while the program runs, because the vector behind it is static and is not
// changed once built.
std::span<const CodeRow<double>> canonShutterSecondsRows() { return shutterSecondsRows(); }

int64_t canonAEMode(uint32_t mode) {
  switch (mode) {
    case 0: return 5;
    case 1: return 4;
    case 2: return 3;
    case 3: return 1;
    case 4: return 0x8041;
    default: return 2;
  }
}

int64_t canonExposureCompThousandths(uint32_t code) {
  // The cast gives the byte its sign: 0xFD becomes -3.
  const int s = static_cast<int8_t>(code & 0xFF);
  // Division truncates toward zero, so the remainder has the sign of s: 0xF3 is -13, giving whole
  // -1 and r -5, and in the end -1667.
  const int whole = s / 8;
  const int r = s - 8 * whole;
  const int ar = r < 0 ? -r : r;
  int64_t part = 0;
  // 3 and 5 eighths stand for a third and two thirds of an EV, hence 333 and 667 instead of the
  // exact 375 and 625.
  switch (ar) {
    case 0: part = 0; break;
    case 3: part = 333; break;
    case 4: part = 500; break;
    case 5: part = 667; break;
    default: part = ar * 125; break;
  }
  // The sign has to be put back on the fraction itself: for 0xFD whole is 0 and only part can
  // carry the minus, giving -333.
  if (code & 0x80) part = -part;
  return int64_t(whole) * 1000 + part;
}

std::optional<int64_t> canonShutterMicroseconds(uint32_t code) {
  // Bulb has no duration to look up, so it is answered before the table is searched.
  if (code == kBulbTvCode) return kBulbMicroseconds;
  if (std::optional<double> s = canonShutterSeconds(code)) return microsecondsOf(*s);
  return std::nullopt;
}

std::map<int64_t, std::string> canonShutterLabelTable() {
  std::map<int64_t, std::string> labels;
  for (const CodeRow<double>& r : shutterSecondsRows()) {
    // Codes with equal times, such as 0x14 and 0x15 at 20 s, land on one key with the same label.
    const int64_t key = microsecondsOf(r.value);
    if (r.value >= 1) {
      const bool whole = r.value == std::floor(r.value);
      labels[key] = (whole ? std::to_string(int64_t(r.value)) : shortestDecimal(r.value)) + " s";
    } else if (std::optional<double> x = canonFastShutterDenominator(r.code)) {
      // The denominator comes from the table because inverting the seconds again could fall just
      // short of a whole number and be cut to one less. Slow rows below one second have no
      // denominator and get no label.
      labels[key] = "1/" + std::to_string(int64_t(*x));
    }
  }
  return labels;
}

void installCanonShutterLabels() { setShutterLabelState(true, canonShutterLabelTable()); }

}  // namespace kvt::canon
