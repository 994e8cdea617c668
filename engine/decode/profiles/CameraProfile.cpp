/*
 * Reads camera profiles at two depths. quickInfo fetches just the header, the first IFD's table
 * and two texts, while load runs parse and parseBytes over the whole file. Both look in the shared
 * caches under the lock, release it to read, then lock again to store, so a slow file doesn't
 * block other callers. parseBytes sorts the IFD entries into Tables, whose accessors give nothing
 * for an absent or wrongly shaped value. A missing first colour matrix is then an error, while
 * other missing parts stay empty or get a default.
 */
#include "engine/decode/profiles/CameraProfile.hpp"

#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/decode/profiles/CameraProfileErrors.hpp"
#include "engine/decode/profiles/DcpFile.hpp"
#include "engine/decode/profiles/DcpReader.hpp"

namespace kv {
namespace {

constexpr uint16_t kUniqueCameraModel = 50708;
constexpr uint16_t kColorMatrix1 = 50721;
constexpr uint16_t kColorMatrix2 = 50722;
constexpr uint16_t kCalibrationIlluminant1 = 50778;
constexpr uint16_t kCalibrationIlluminant2 = 50779;
constexpr uint16_t kProfileName = 50936;
constexpr uint16_t kHueSatMapDims = 50937;
constexpr uint16_t kHueSatMapData1 = 50938;
constexpr uint16_t kHueSatMapData2 = 50939;
constexpr uint16_t kToneCurve = 50940;
constexpr uint16_t kForwardMatrix1 = 50964;
constexpr uint16_t kForwardMatrix2 = 50965;
constexpr uint16_t kLookTableDims = 50981;
constexpr uint16_t kLookTableData = 50982;
constexpr uint16_t kHueSatMapEncoding = 51107;
constexpr uint16_t kLookTableEncoding = 51108;

struct HeaderFacts {
  // Size and modification time the facts were read under; a mismatch on lookup makes quickInfo
  // read the file again and overwrite this entry.
  std::string signature;
  CameraProfile::QuickInfo info;
};

struct Caches {
  std::mutex lock;  // guards both maps; files are read and parsed outside it
  std::unordered_map<std::string, HeaderFacts> headers;
  // Keyed by path, size and modification time together, so a changed file misses here without a
  // separate signature check.
  std::unordered_map<std::string, CameraProfile> profiles;
};

Caches& caches() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together.
  static Caches c;
  return c;
}

std::string signatureOf(const InteractiveCache::SourceStamp& s) {
  return std::to_string(s.size) + "|" + dcp::shortestText(s.modificationTime);
}

std::string fileStem(const std::string& path) { return std::filesystem::path(path).stem().string(); }

std::string nameOr(const std::optional<std::string>& profileName, const std::string& path) {
  // An absent or empty name falls back to the file name: "/p/Portrait.dcp" gives "Portrait".
  return profileName && !profileName->empty() ? *profileName : fileStem(path);
}

// Integer part of a stored value; 0 for a value no 64-bit integer holds (only in damaged files).
int64_t integerPart(double v) {
  // The bound lies just under 2^63 (about 9.22e18), because converting a NaN, an infinity or an
  // out-of-range double to int64_t is undefined.
  if (!std::isfinite(v) || !(std::fabs(v) < 9.2e18)) return 0;
  return int64_t(std::trunc(v));
}

// The tag tables of IFD0: texts and numbers apart, a later entry replacing an earlier one.
struct Tables {
  // Borrowed, not owned: entries hold offsets into this buffer, so it must outlive the Tables
  // object.
  const uint8_t* data;
  dcp::ByteOrder order;
  std::map<uint16_t, dcp::Entry> texts, numbers;

  const dcp::Entry* number(uint16_t tag) const {
    auto it = numbers.find(tag);
    return it == numbers.end() ? nullptr : &it->second;
  }
  std::optional<std::string> text(uint16_t tag) const {
    auto it = texts.find(tag);
    if (it == texts.end()) return std::nullopt;
    return dcp::text(data + it->second.valueOffset, it->second.count);
  }
  std::optional<color::Mat3> matrix(uint16_t tag) const {
    const dcp::Entry* e = number(tag);
    // Exactly nine values make a 3x3 matrix; a four-colour camera's twelve are treated as absent.
    if (!e || e->count != 9) return std::nullopt;
    color::Mat3 m;
    for (uint32_t i = 0; i < 9; ++i) m[i] = dcp::numberAt(data, order, *e, i);
    return m;
  }
  std::optional<double> first(uint16_t tag) const {
    const dcp::Entry* e = number(tag);
    if (!e || e->count == 0) return std::nullopt;
    return dcp::numberAt(data, order, *e, 0);
  }
  // Table divisions (hue >= 1, sat >= 2, val >= 1) and the value count 3·hue·sat·val they imply.
  std::optional<std::pair<std::array<int, 3>, uint32_t>> dims(uint16_t tag) const {
    const dcp::Entry* e = number(tag);
    if (!e || e->count != 3) return std::nullopt;
    const double h = dcp::numberAt(data, order, *e, 0), s = dcp::numberAt(data, order, *e, 1),
                 v = dcp::numberAt(data, order, *e, 2);
    // Written as negated comparisons so that a NaN is rejected too. With n at least 1, the
    // division by n below is also defined.
    if (!(h >= 1) || !(s >= 2) || !(v >= 1)) return std::nullopt;
    // No entry holds more than 2^32 - 1 values, so larger divisions can never fit their data.
    // Real tables have at most 90 x 30 x 30 cells; far larger ones occur only in damaged files and
    // would make every rendered tile read the whole table.
    constexpr uint64_t kMaxValues = uint64_t(3) << 20;
    uint64_t total = 3;
    std::array<int, 3> d{};
    const double in[3] = {h, s, v};
    for (int k = 0; k < 3; ++k) {
      // Rejects infinity and keeps the cast to uint64_t in range.
      if (!(in[k] <= 4294967295.0)) return std::nullopt;
      const uint64_t n = uint64_t(std::trunc(in[k]));
      // Dividing the limit first keeps the product from overflowing. For 90 x 30 x 30 the total
      // goes 3, 270, 8100, 243000, well under 3145728; 2000 x 2000 x 1 stops at the second step,
      // as 6000 exceeds 3145728 / 2000 = 1572.
      if (total > kMaxValues / n) return std::nullopt;
      total *= n;
      d[k] = int(n);
    }
    return std::make_pair(d, uint32_t(total));
  }
  std::optional<std::vector<float>> data32(uint16_t tag, uint32_t want) const {
    const dcp::Entry* e = number(tag);
    // The count must equal what the divisions imply, or later lookups would index past the data; a
    // mismatch drops the table.
    if (!e || e->count != want) return std::nullopt;
    return dcp::floats(data, order, *e);
  }
};

}  // namespace

std::optional<CameraProfile::QuickInfo> CameraProfile::quickInfo(const std::string& path) {
  // Stamped before reading: if the file changes in between, the facts are stored under the old
  // stamp and the next call reads them again.
  const auto stamp = InteractiveCache::sourceStamp(path);
  if (!stamp) return std::nullopt;
  const std::string signature = signatureOf(*stamp);
  Caches& c = caches();
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.headers.find(path);
    if (it != c.headers.end() && it->second.signature == signature) return it->second.info;
  }
  const dcp::ReadOnlyFile file(path);
  if (!file.isOpen()) return std::nullopt;
  const auto head = file.read(0, 8);
  if (!head) return std::nullopt;
  const auto header = dcp::readHeader(head->data(), head->size());
  if (!header) return std::nullopt;
  const auto countBytes = file.read(header->ifd0, 2);
  if (!countBytes) return std::nullopt;
  const unsigned count = dcp::get16(countBytes->data(), header->order);
  // The upper limit also caps the table read below at 999 x 12 = 11988 bytes.
  if (count < 1 || count > 999) return std::nullopt;
  const auto table = file.read(uint64_t(header->ifd0) + 2, size_t(count) * 12);
  if (!table) return std::nullopt;

  std::optional<std::string> profileName, uniqueCamera;
  for (unsigned k = 0; k < count; ++k) {
    // A 12-byte entry holds the tag at 0, the type at 2, the count at 4 and the value or its
    // offset at 8.
    const uint8_t* p = table->data() + size_t(k) * 12;
    const uint16_t tag = dcp::get16(p, header->order);
    if (tag != kProfileName && tag != kUniqueCameraModel) continue;
    const uint16_t type = dcp::get16(p + 2, header->order);
    const uint32_t n = dcp::get32(p + 4, header->order);
    if (type != dcp::kTypeASCII || n < 1 || n > 4095) continue;
    std::string value;
    // TIFF keeps a value of up to four bytes inside the entry itself; a longer one lies at the
    // offset stored there.
    if (n <= 4) {
      value = dcp::text(p + 8, n);
    } else {
      const auto bytes = file.read(dcp::get32(p + 8, header->order), n);
      // An unreadable text skips just this entry; the file still counts as a profile, named after
      // its file if need be.
      if (!bytes) continue;
      value = dcp::text(bytes->data(), n);
    }
    (tag == kProfileName ? profileName : uniqueCamera) = std::move(value);
  }
  QuickInfo info{nameOr(profileName, path), uniqueCamera.value_or("")};
  {
    std::lock_guard<std::mutex> g(c.lock);
    c.headers[path] = HeaderFacts{signature, info};
  }
  return info;
}

CameraProfile CameraProfile::load(const std::string& path) {
  const auto stamp = InteractiveCache::sourceStamp(path);
  // A file without a stamp still gets a key and goes on to parse, which raises the error when it
  // can't be read.
  const std::string key = path + "|" + (stamp ? std::to_string(stamp->size) : "-1") + "|" +
                          (stamp ? dcp::shortestText(stamp->modificationTime) : "-1.0");
  Caches& c = caches();
  {
    std::lock_guard<std::mutex> g(c.lock);
    auto it = c.profiles.find(key);
    if (it != c.profiles.end()) return it->second;
  }
  // Runs without the lock, so two threads may parse the same file and the later one stores its
  // equal result. If parse throws, nothing is cached and the next call tries again.
  CameraProfile profile = parse(path);
  {
    std::lock_guard<std::mutex> g(c.lock);
    c.profiles[key] = profile;
  }
  return profile;
}

CameraProfile CameraProfile::parse(const std::string& path) {
  const auto data = dcp::readWholeFile(path);
  if (!data) throw EngineError(kDcpUnreadable + path);
  return parseBytes(*data, path);
}

CameraProfile CameraProfile::parseBytes(const std::vector<uint8_t>& data, const std::string& path) {
  if (data.size() <= 8) throw EngineError(kDcpUnreadable + path);
  const auto header = dcp::readHeader(data.data(), data.size());
  if (!header) throw EngineError(kDcpNotAProfile + path);
  // Added in 64 bits, since an offset near 2^32 would wrap in 32 bits and pass the check.
  if (uint64_t(header->ifd0) + 2 > data.size()) throw EngineError(kDcpDamaged + path);

  Tables t{data.data(), header->order, {}, {}};
  // Entries are split by stored type, so a numeric tag written as ASCII lands in texts and reads
  // as absent to the number accessors.
  for (const dcp::Entry& e : dcp::readEntries(data.data(), data.size(), header->order, header->ifd0))
    (e.type == dcp::kTypeASCII ? t.texts : t.numbers)[e.tag] = e;

  CameraProfile p;
  p.path = path;
  p.name = nameOr(t.text(kProfileName), path);
  p.camera = t.text(kUniqueCameraModel).value_or("");

  const auto cm1 = t.matrix(kColorMatrix1);
  if (!cm1) throw EngineError(kDcpNoColorMatrix + path);
  p.colorMatrices = {*cm1};
  p.illuminants = {integerPart(t.first(kCalibrationIlluminant1).value_or(0))};
  // Matrix and illuminant are appended together, so both lists keep equal length and matching
  // indexes; a missing illuminant is stored as 0.
  if (const auto cm2 = t.matrix(kColorMatrix2)) {
    p.colorMatrices.push_back(*cm2);
    p.illuminants.push_back(integerPart(t.first(kCalibrationIlluminant2).value_or(0)));
  }
  if (const auto fm1 = t.matrix(kForwardMatrix1)) {
    p.forwardMatrices = {*fm1};
    // A second forward matrix is taken just when there are two colour matrices, so forwardMatrices
    // never outgrows colorMatrices.
    if (p.colorMatrices.size() == 2)
      if (const auto fm2 = t.matrix(kForwardMatrix2)) p.forwardMatrices.push_back(*fm2);
  }

  if (const auto d = t.dims(kHueSatMapDims))
    if (auto data1 = t.data32(kHueSatMapData1, d->second)) {
      // Set once the first data block is present and of the right size, so hueSatDims having a
      // value implies at least one table in hueSatData.
      p.hueSatDims = d->first;
      p.hueSatData.push_back(std::move(*data1));
      if (p.colorMatrices.size() == 2)
        if (auto data2 = t.data32(kHueSatMapData2, d->second)) p.hueSatData.push_back(std::move(*data2));
      // Comparing an empty optional with 1.0 gives false, so a missing encoding tag means a linear
      // value axis.
      p.hueSatSRGB = t.first(kHueSatMapEncoding) == 1.0;
    }
  if (const auto d = t.dims(kLookTableDims))
    if (auto look = t.data32(kLookTableData, d->second)) {
      p.lookDims = d->first;
      p.lookData = std::move(*look);
      p.lookSRGB = t.first(kLookTableEncoding) == 1.0;
    }
  // The curve is x, y pairs, so the count must be even, and four values are the least that give
  // two points.
  if (const dcp::Entry* e = t.number(kToneCurve); e && e->count >= 4 && e->count % 2 == 0)
    p.toneCurve = dcp::floats(data.data(), header->order, *e);
  return p;
}

}  // namespace kv
