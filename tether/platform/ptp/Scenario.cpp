/*
 * Reads a JSON description of a camera into a Scenario: its identity, storages, objects,
 * properties, and the faults, events and replies to play. loadScenario reads the text and works
 * out the base folder; parseScenario then fills the struct section by section through small
 * helpers for numbers and byte data. Absent keys keep a default, while a value of the wrong kind
 * throws, so a bad scenario ends the load with an exception and no half-filled result is returned.
 */
#include "tether/platform/ptp/Scenario.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace kvt::ptp {

namespace {

using nlohmann::json;

// Accepts JSON integers and, since JSON has no hex literals, strings too. Fractions, booleans and
// null throw; `what` names the culprit in the error.
int64_t num(const json& v, const char* what) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return int64_t(v.get<uint64_t>());
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t used = 0;
    try {
      // Base 0 picks the radix from the prefix: "0x1001" is 4097, "12" is 12 and "010" is octal 8.
      const long long x = std::stoll(s, &used, 0);
      // The whole string must be used, so "12ab" is refused.
      if (used == s.size()) return x;
    } catch (const std::exception&) {
    }
  }
  throw std::runtime_error(std::string("scenario: ") + what + " is not a number");
}

// The fallback covers only a missing key; a key with a bad value still throws. The cast to T does
// no range check, so 0x11001 read as uint16_t becomes 0x1001.
template <class T>
T numAt(const json& o, const char* key, T fallback) {
  const auto it = o.find(key);
  return it == o.end() ? fallback : T(num(*it, key));
}

// Each pair of digits makes one byte, so "01ff" gives 1 and 255. Text that is not hex makes stoi
// throw.
Bytes hexData(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i < s.size(); i += 2)
    b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

std::shared_ptr<const Bytes> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("scenario: cannot read " + path);
  auto b = std::make_shared<Bytes>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return b;
}

// The first key present wins, in the order file, hex, size; with none of them the result is an
// empty buffer, never null. A relative file path is taken from `base`, not from the working
// directory.
std::shared_ptr<const Bytes> dataOf(const json& o, const std::string& base) {
  if (o.contains("file")) {
    std::filesystem::path p = o["file"].get<std::string>();
    if (p.is_relative()) p = std::filesystem::path(base) / p;
    return readFile(p.string());
  }
  if (o.contains("hex")) return std::make_shared<Bytes>(hexData(o["hex"].get<std::string>()));
  if (o.contains("size"))
    return makeFillerBytes(size_t(num(o["size"], "size")), numAt<uint32_t>(o, "seed", 1));
  return std::make_shared<Bytes>();
}

// Used for objects present from the start and for captures alike. An entry giving no format counts
// as 0x3801, which ptpMimeType maps to JPEG.
ScenarioObject objectOf(const json& o, const std::string& base) {
  ScenarioObject x;
  x.handle = numAt<uint32_t>(o, "handle", 0);
  x.storage = numAt<uint32_t>(o, "storage", 0x00010001);
  x.format = numAt<uint16_t>(o, "format", 0x3801);
  x.name = o.value("name", std::string());
  x.data = dataOf(o, base);
  // Kept apart from the data, so a scenario can announce a size that differs from the bytes it
  // holds.
  if (o.contains("declaredSize")) x.declaredSize = uint32_t(num(o["declaredSize"], "declaredSize"));
  return x;
}

std::vector<uint16_t> codes(const json& a) {
  std::vector<uint16_t> out;
  for (const auto& v : a) out.push_back(uint16_t(num(v, "code")));
  return out;
}

}  // namespace

// Repeatable pseudo-random bytes: the same size and seed give the same content, so large objects
// need no files on disk.
std::shared_ptr<const Bytes> makeFillerBytes(size_t n, uint32_t seed) {
  auto b = std::make_shared<Bytes>(n);
  // The + 1 keeps seed 0 from starting the generator at 0, where the xor-shift steps would stay
  // forever.
  uint32_t x = seed * 2654435761u + 1;
  uint8_t* p = b->data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    setU32(p + i, x);
  }
  // Fills the last one to three bytes that make no full word. With n = 10 and seed 1, bytes 8 and
  // 9 become 249 and 280 mod 256 = 24.
  for (; i < n; ++i) p[i] = uint8_t(i * 31 + seed);
  return b;
}

// `base` is the folder for relative data files. Malformed JSON throws from json::parse.
Scenario parseScenario(const std::string& text, const std::string& base) {
  const json j = json::parse(text);
  Scenario s;
  // Passing the field's own value as the fallback keeps the defaults in the Scenario type, not
  // here.
  s.vendorId = numAt<uint16_t>(j, "vendorId", s.vendorId);
  s.productId = numAt<uint16_t>(j, "productId", s.productId);
  s.manufacturer = j.value("manufacturer", s.manufacturer);
  s.model = j.value("model", s.model);
  s.serial = j.value("serial", s.serial);
  s.packetSize = numAt<size_t>(j, "packetSize", s.packetSize);
  // Also catches a negative number, which turns into a huge size_t in the cast.
  if (s.packetSize == 0 || s.packetSize > 65536) throw std::runtime_error("scenario: packetSize");
  s.massStorage = j.value("massStorage", false);
  if (j.contains("operations")) s.operations = codes(j["operations"]);
  if (j.contains("dataOutOps")) s.dataOutOps = codes(j["dataOutOps"]);
  // Giving the key replaces the default storages rather than adding to them, so an empty array
  // makes a camera with none.
  if (j.contains("storages")) s.storages.clear();
  for (const auto& o : j.value("storages", json::array())) {
    ScenarioStorage st;
    st.id = numAt<uint32_t>(o, "id", st.id);
    st.type = numAt<uint16_t>(o, "type", st.type);
    st.description = o.value("description", st.description);
    s.storages.push_back(st);
  }
  for (const auto& o : j.value("objects", json::array())) s.objects.push_back(objectOf(o, base));
  for (const auto& o : j.value("captures", json::array())) s.captures.push_back(objectOf(o, base));
  s.captureEvents = j.value("captureEvents", true);
  for (const auto& o : j.value("properties", json::array())) {
    ScenarioProperty p;
    p.code = numAt<uint16_t>(o, "code", 0);
    p.type = numAt<uint16_t>(o, "type", p.type);
    p.writable = o.value("writable", true);
    if (o.contains("current")) {
      // Type 0xFFFF is PTP's string type, so its text is kept as it is. For other types a string
      // goes through num, which makes "0x10" the number 16.
      if (o["current"].is_string() && p.type == 0xFFFF) p.currentText = o["current"].get<std::string>();
      else p.current = num(o["current"], "current");
    }
    for (const auto& v : o.value("choices", json::array())) p.choices.push_back(num(v, "choice"));
    if (o.contains("range")) {
      const auto& r = o["range"];
      // The array order is min, max, step. at() throws when fewer than three are given, and extra
      // entries are ignored.
      p.range = std::array<int64_t, 3>{num(r.at(0), "min"), num(r.at(1), "max"), num(r.at(2), "step")};
    }
    for (const auto& v : o.value("sequence", json::array())) p.sequence.push_back(num(v, "sequence"));
    s.properties.push_back(p);
  }
  for (const auto& o : j.value("faults", json::array())) {
    ScenarioFault f;
    f.op = numAt<uint16_t>(o, "op", 0);
    // Tested with contains, not given a fallback here, so an absent key leaves the default of
    // ScenarioFault in force; the other guarded fields below work the same way.
    if (o.contains("param")) f.param = uint32_t(num(o["param"], "param"));
    if (o.contains("times")) f.times = int(num(o["times"], "times"));
    if (o.contains("response")) f.response = uint16_t(num(o["response"], "response"));
    f.stall = o.value("stall", false);
    f.hold = o.value("hold", false);
    if (o.contains("skip")) f.skip = int(num(o["skip"], "skip"));
    if (o.contains("unplugAfter")) f.unplugAfter = size_t(num(o["unplugAfter"], "unplugAfter"));
    if (o.contains("truncateTo")) f.truncateTo = size_t(num(o["truncateTo"], "truncateTo"));
    f.noZeroLengthPacket = o.value("noZeroLengthPacket", false);
    s.faults.push_back(f);
  }
  for (const auto& o : j.value("events", json::array())) {
    ScenarioEvent e;
    e.afterOp = numAt<uint16_t>(o, "after", 0);
    if (o.contains("nth")) e.nth = int(num(o["nth"], "nth"));
    e.code = numAt<uint16_t>(o, "code", 0);
    for (const auto& v : o.value("params", json::array())) e.params.push_back(uint32_t(num(v, "param")));
    s.events.push_back(e);
  }
  for (const auto& o : j.value("replies", json::array())) {
    ScenarioReply r;
    r.op = numAt<uint16_t>(o, "op", 0);
    // A reply without a response code answers 0x2001, OK.
    r.response = numAt<uint16_t>(o, "response", 0x2001);
    // dataOf would return an empty buffer for a reply with no data keys; the test leaves r.data
    // untouched in that case.
    if (o.contains("hex") || o.contains("size")) r.data = *dataOf(o, base);
    s.replies.push_back(r);
  }
  if (j.contains("liveViewFrame")) s.liveViewFrame = dataOf(j["liveViewFrame"], base);
  s.commandLog = j.value("commandLog", std::string());
  return s;
}

Scenario loadScenario(const std::string& path) {
  std::ifstream f(path);
  if (!f) throw std::runtime_error("scenario: cannot read " + path);
  std::stringstream ss;
  ss << f.rdbuf();
  // A bare file name has an empty parent path, so "." stands in for it below and data files are
  // sought in the working directory.
  const std::string base = std::filesystem::path(path).parent_path().string();
  return parseScenario(ss.str(), base.empty() ? "." : base);
}

}  // namespace kvt::ptp
