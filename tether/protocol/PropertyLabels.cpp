/*
 * Turns raw property values into display text. PropertyDesc::label picks a rule by property code:
 * a lookup table, a scaled number, or for shutter speeds a chain of steps that ends in
 * shutterLabel. Shutter values alone depend on shared state, a unit flag and a map of overrides
 * behind one mutex, so the setters must run before labels are made for a newly opened camera. The
 * tables are built on first use and not changed afterwards.
 */
#include "tether/protocol/PropertyLabels.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tether/protocol/PropertyVocabulary.hpp"

namespace kvt {

namespace {

using Table = std::unordered_map<int64_t, std::string_view>;

const Table& whiteBalanceTable() {
  static const Table t{
      {1, "手動"},          {2, "自動"},          {3, "一鍵"},      {4, "日光"},
      {5, "螢光燈"},        {6, "鎢絲燈"},        {7, "閃光燈"},    {8, "水中"},
      {0x8001, "螢光燈 1"}, {0x8002, "螢光燈 2"}, {0x8003, "螢光燈 3"}, {0x8006, "陰天"},
      {0x8007, "色溫"},     {0x8008, "自訂 1"},   {0x8009, "自訂 2"}, {0x800A, "自訂 3"},
      {0x8020, "自動（白色優先）"}, {0x8021, "自動（氛圍優先）"}, {0x8030, "陰影"},
  };
  return t;
}

const Table& exposureProgramTable() {
  static const Table t{{1, "手動"}, {2, "自動"}, {3, "光圈先決"}, {4, "快門先決"},
                       {5, "程式"}, {6, "動作"}, {7, "人像"},     {0x8041, "B 門"}};
  return t;
}

const Table& filmSimulationTable() {
  static const Table t{
      {1, "PROVIA"},          {2, "Velvia"},        {3, "ASTIA"},         {4, "單色"},
      {5, "復古褐"},          {6, "PRO Neg. Hi"},   {7, "PRO Neg. Std"},  {8, "單色 +Ye"},
      {9, "單色 +R"},         {10, "單色 +G"},      {11, "CLASSIC CHROME"}, {12, "ACROS"},
      {13, "ACROS +Ye"},      {14, "ACROS +R"},     {15, "ACROS +G"},     {16, "ETERNA"},
      {17, "CLASSIC Neg."},   {18, "ETERNA 漂白"},  {19, "NOSTALGIC Neg."}, {20, "REALA ACE"},
  };
  return t;
}

const Table& colorSpaceTable() {
  static const Table t{{1, "sRGB"}, {2, "Adobe RGB"}};
  return t;
}

const Table& imageQualityTable() {
  static const Table t{{1, "RAW"},         {2, "FINE"},         {3, "NORMAL"},         {4, "FINE+RAW"},
                       {5, "NORMAL+RAW"},  {6, "SUPER FINE"},   {7, "SUPER FINE+RAW"}, {17, "CRAW"},
                       {20, "FINE+CRAW"},  {21, "NORMAL+CRAW"}};
  return t;
}

const Table& rawCompressionTable() {
  static const Table t{{0, "無壓縮"}, {1, "無損壓縮"}, {2, "壓縮"}};
  return t;
}

const Table& focusModeTable() {
  static const Table t{{1, "MF"}, {0x8001, "AF-S"}, {0x8002, "AF-C"}};
  return t;
}

const Table& priorityModeTable() {
  static const Table t{{1, "相機優先"}, {2, "電腦優先"}};
  return t;
}

// Exposure times in microseconds as Fujifilm bodies report them; 64000030..64000180 stand for the
// long exposures 120 s to 3600 s.
const Table& fujiShutterTable() {
  static const Table t{
#include "tether/protocol/FujiShutterTable.inc"
  };
  return t;
}

struct Reference {
  double seconds;
  std::string label;
};

const std::vector<Reference>& shutterReferences() {
  static const std::vector<Reference> refs = [] {
    std::vector<Reference> r;
    for (int n : {8000, 6400, 6000, 5000, 4000, 3200, 3000, 2500, 2000, 1600, 1500, 1250, 1000, 800, 750,
                  640,  500,  400,  350,  320,  250,  200,  180,  160,  125,  100,  90,   80,   60,   50,
                  45,   40,   30,   25,   20,   15,   13,   10,   8,    6,    5,    4,    3})
      r.push_back({1.0 / n, "1/" + std::to_string(n)});
    // Whole denominators end at 3 above, so the steps between 1/3 s and 1 s are entered by hand,
    // such as 0.4 s shown as "1/2.5".
    r.push_back({0.4, "1/2.5"});
    r.push_back({0.5, "1/2"});
    r.push_back({0.625, "1/1.6"});
    r.push_back({2.0 / 3.0, "1/1.5"});
    r.push_back({1 / 1.3, "1/1.3"});
    for (const char* x : {"1", "1.3", "1.5", "1.6", "2", "2.5", "3", "4", "5", "6", "8", "10", "13", "15",
                          "20", "25", "30", "40", "50", "60"})
      r.push_back({std::stod(x), std::string(x) + " s"});
    return r;
  }();
  return refs;
}

// A value the table lacks still gets a label, its decimal number: colour space 3 reads "3".
std::string fromTable(const Table& t, int64_t v) {
  auto it = t.find(v);
  return it != t.end() ? std::string(it->second) : std::to_string(v);
}

std::string printf1(const char* fmt, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

// The unit flag and the overrides, which map a raw shutter value to a finished label; both are
// read and written only with the mutex held.
struct LabelState {
  std::mutex mutex;
  bool inMicroseconds = false;
  std::map<int64_t, std::string> overrides;
};

LabelState& labelState() {
  static LabelState* s = new LabelState;  // lives until the process ends
  return *s;
}

// The first match wins: Bulb, then an override, then the microsecond table, then conversion to
// seconds. In tenths of a millisecond 5000 is 0.5 s and reads "1/2"; as microseconds, if the table
// lacks it, it is 0.005 s and reads "1/200".
std::string shutterSpeedLabel(int64_t v) {
  if (v == 0xFFFFFFFF) return "Bulb";
  bool micro;
  {
    LabelState& s = labelState();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.overrides.find(v);
    if (it != s.overrides.end()) return it->second;
    // Taken under the same lock as the override lookup, so both come from the same state; the
    // search below then runs without the lock.
    micro = s.inMicroseconds;
  }
  if (micro) {
    const Table& t = fujiShutterTable();
    auto it = t.find(v);
    if (it != t.end()) return std::string(it->second);
    return shutterLabel(static_cast<double>(v) / 1000000.0);
  }
  return shutterLabel(static_cast<double>(v) / 10000.0);
}

}  // namespace

std::string shutterLabel(double x) {
  // Negated so that NaN, which fails every such comparison, also ends here.
  if (!(x > 0)) return "?";
  if (std::isinf(x)) return "?";
  const auto& refs = shutterReferences();
  size_t best = 0;
  double bestDistance = INFINITY;
  for (size_t i = 0; i < refs.size(); ++i) {
    // The distance is in stops: half or double the time is 1 either way, so short and long speeds
    // are judged alike.
    const double d = std::fabs(std::log2(refs[i].seconds / x));
    if (d < bestDistance) {  // strict: on a tie the earlier entry stays
      bestDistance = d;
      best = i;
    }
  }
  // 0.2 stops is a factor of about 1.15. 0.0048 s lies 0.06 from 1/200 and takes that label; 100 s
  // lies 0.74 from 60 s and falls through to "100 s".
  if (bestDistance < 0.2) return refs[best].label;
  if (x >= 10) return printf1("%.0f s", std::round(x));
  // Reached in the gaps between speeds: 6.93 s is just over 0.2 from both 6 and 8 and reads "6.9
  // s".
  if (x >= 1) return printf1("%.1f s", x);
  return "1/" + printf1("%.0f", std::round(1 / x));
}

std::string PropertyDesc::label(uint16_t code, const PTPValue& value) {
  if (auto s = value.string()) return *s;
  const auto signedValue = value.asSigned();
  if (!signedValue) return "?";
  const int64_t v = *signedValue;
  switch (code) {
    case kPropBattery: return std::to_string(v) + "%";
    case kPropWhiteBalance: {
      auto it = whiteBalanceTable().find(v);
      if (it != whiteBalanceTable().end()) return std::string(it->second);
      // An unlisted code is shown in hexadecimal, unlike the decimal fallback of the other tables.
      char buf[32];
      std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
      return buf;
    }
    case kPropAperture:
      // Hundredths of an f-number: 800 gives "f/8" without a fraction, 280 gives "f/2.8".
      if (v % 100 == 0) return "f/" + std::to_string(v / 100);
      return printf1("f/%.1f", static_cast<double>(v) / 100.0);
    case kPropShutterSpeed: return shutterSpeedLabel(v);
    case kPropExposureProgram: return fromTable(exposureProgramTable(), v);
    case kPropISO: return (v == 0xFFFF || v < 0) ? "Auto" : "ISO " + std::to_string(v);
    // Thousandths of an EV, with the sign kept even for plus: 333 gives "+0.3 EV", -1000 gives
    // "-1.0 EV".
    case kPropExposureCompensation: return printf1("%+.1f EV", static_cast<double>(v) / 1000.0);
    case 0xD001: return fromTable(filmSimulationTable(), v);
    case 0xD007: return "DR" + std::to_string(v);
    case 0xD00A: return fromTable(colorSpaceTable(), v);
    case 0xD018: return fromTable(imageQualityTable(), v);
    case 0xD022: return fromTable(rawCompressionTable(), v);
    case kPropFocusMode: return fromTable(focusModeTable(), v);
    case kPropPriorityMode: return fromTable(priorityModeTable(), v);
    default: return std::to_string(v);
  }
}

void setShutterLabelState(bool inMicroseconds, std::map<int64_t, std::string> overrides) {
  LabelState& s = labelState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.inMicroseconds = inMicroseconds;
  s.overrides = std::move(overrides);
}

// Leaves the overrides alone, and they still win over the unit set here.
void setShutterInMicroseconds(bool on) {
  LabelState& s = labelState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.inMicroseconds = on;
}

void setShutterLabelOverrides(std::map<int64_t, std::string> overrides) {
  LabelState& s = labelState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.overrides = std::move(overrides);
}

bool shutterInMicroseconds() {
  LabelState& s = labelState();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.inMicroseconds;
}

std::map<int64_t, std::string> shutterLabelOverrides() {
  LabelState& s = labelState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Returned as a copy made under the lock; a reference could be read while a setter replaces the
  // map.
  return s.overrides;
}

}  // namespace kvt
