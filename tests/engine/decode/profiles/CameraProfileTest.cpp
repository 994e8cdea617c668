/*
 * Exercises CameraProfile from outside: full parsing, the quick read of name and camera, the
 * caches behind both, and the sorted listing of folders. Most inputs are built in memory by Writer
 * from Field records, then either parsed directly as bytes or saved through TempDir when a path,
 * an error text or a cache is under test. Other tests read installed profiles and skip when these
 * are absent. The damage tests accept a clean EngineError or a profile that passes
 * expectInvariants. The cache tests depend on the order of steps: write the file, set its time,
 * then load.
 */
#include "engine/decode/profiles/CameraProfile.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "engine/decode/profiles/CameraName.hpp"
#include "engine/decode/profiles/CameraProfileErrors.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Tests that need this folder look for it first and skip when it is missing, so the suite still
// passes on a machine without the package.
const char* const kRealProfiles = "/usr/share/rawtherapee/dcpprofiles";

// A minimal TIFF-structured profile writer: IFD0 at offset 8, long values after it.
struct Field {
  uint16_t tag;
  uint16_t type;
  // Rationals are given here as plain numbers too; the writer turns each into a numerator over
  // 10000, so more than four decimals would be rounded away.
  std::vector<double> values;  // numeric types
  std::string text;            // ASCII (written with its terminating zero)
  // Damage for the tests: a zero count, another type number, a value offset.
  bool zeroCount = false;
  // Zero keeps the real type. Another number changes only what the entry claims; the value bytes
  // and the count still follow the real type.
  uint16_t typeOverride = 0;
  // A negative number means no override. Any other one is written as the value offset, even for a
  // value small enough to sit inside the entry, while the real bytes are still appended to the
  // file.
  int64_t offsetOverride = -1;
};

// The second member is the TIFF type number: 2 for text, 3 for 16-bit integers, 10 for signed
// rationals, 11 for floats and 12 for doubles. It decides how the values are encoded.
Field ascii(uint16_t tag, const std::string& s) { return {tag, 2, {}, s}; }
Field doubles(uint16_t tag, std::vector<double> v) { return {tag, 12, std::move(v), {}}; }
Field srationals(uint16_t tag, std::vector<double> v) { return {tag, 10, std::move(v), {}}; }
Field shorts(uint16_t tag, std::vector<double> v) { return {tag, 3, std::move(v), {}}; }
Field floats(uint16_t tag, std::vector<double> v) { return {tag, 11, std::move(v), {}}; }

// Builds the bytes in one buffer that the put functions patch in place. The byte order must be
// chosen before write is called, since header, entries and values all follow it.
struct Writer {
  bool big = false;
  std::vector<uint8_t> out;
  // Overwrites bytes that are already there and does not grow the buffer, so the caller must have
  // sized it first.
  void put16(size_t at, uint32_t v) {
    if (big) { out[at] = uint8_t(v >> 8); out[at + 1] = uint8_t(v); }
    else { out[at] = uint8_t(v); out[at + 1] = uint8_t(v >> 8); }
  }
  void put32(size_t at, uint32_t v) {
    // The loop runs in file order. The number 8 becomes 08 00 00 00 in little-endian order, and 00
    // 00 00 08 in big-endian order, where the first byte takes the shift of 24.
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(big ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  // Encodes one field's values on their own, so that their length is known before write decides
  // between storing them inside the entry and appending them.
  std::vector<uint8_t> valueBytes(const Field& f) {
    // The put functions work on the member buffer, so the file built so far is moved aside and the
    // buffer is lent to this value. It must be moved back before returning, or the file would be
    // lost.
    std::vector<uint8_t> saved = std::move(out);
    if (f.type == 2) {
      out.assign(f.text.begin(), f.text.end());
      out.push_back(0);
    } else {
      // Bytes per value: one for type 1, two for type 3, eight for doubles and for rationals,
      // which are two 32-bit halves, and four for the rest.
      const size_t sz = f.type == 1 ? 1 : f.type == 3 ? 2 : f.type == 12 || f.type == 10 ? 8 : 4;
      out.assign(f.values.size() * sz, 0);
      for (size_t i = 0; i < f.values.size(); ++i) {
        const double v = f.values[i];
        if (f.type == 1) out[i] = uint8_t(v);
        else if (f.type == 3) put16(i * 2, uint32_t(v));
        else if (f.type == 4) put32(i * 4, uint32_t(v));
        else if (f.type == 11) { float x = float(v); uint32_t b; std::memcpy(&b, &x, 4); put32(i * 4, b); }
        else if (f.type == 10) { put32(i * 8, uint32_t(int32_t(std::lround(v * 10000)))); put32(i * 8 + 4, 10000); }
        else {
          // A double goes out as two 32-bit halves. Swapping bytes within the halves is not
          // enough: the high half must also come first in big-endian order and last in
          // little-endian order.
          uint64_t b;
          std::memcpy(&b, &v, 8);
          if (big) { put32(i * 8, uint32_t(b >> 32)); put32(i * 8 + 4, uint32_t(b)); }
          else { put32(i * 8, uint32_t(b)); put32(i * 8 + 4, uint32_t(b >> 32)); }
        }
      }
    }
    std::vector<uint8_t> v = std::move(out);
    out = std::move(saved);
    return v;
  }
  // Lays out the header (8 bytes), the entry count (2), the entries (12 each) and a zero offset
  // for the next IFD (4), then appends long values. With two fields the fixed part is 8 + 2 + 24 +
  // 4 = 38 bytes, so the first long value lands at offset 38.
  std::vector<uint8_t> write(const std::vector<Field>& fields, uint16_t magic = 0x4352) {
    out.assign(8 + 2 + 12 * fields.size() + 4, 0);
    // The mark is one letter twice, so it reads the same in both byte orders and a reader can
    // learn the order from it.
    out[0] = out[1] = big ? 'M' : 'I';
    put16(2, magic);
    put32(4, 8);
    put16(8, uint32_t(fields.size()));
    for (size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      const std::vector<uint8_t> v = valueBytes(f);
      // Within an entry the tag is at +0, the type at +2, the count at +4 and the value or its
      // offset at +8.
      const size_t e = 10 + 12 * k;
      // The count is in values, not bytes: text includes its terminating zero, and a rational
      // counts once although it takes eight bytes.
      const uint32_t count = f.zeroCount ? 0 : uint32_t(f.type == 2 ? f.text.size() + 1 : f.values.size());
      put16(e, f.tag);
      put16(e + 2, f.typeOverride ? f.typeOverride : f.type);
      put32(e + 4, count);
      // TIFF keeps values of up to four bytes inside the entry, starting at its first value byte.
      // "M1" with its zero is three bytes and goes here; nine rationals are 72 bytes and do not.
      if (v.size() <= 4 && f.offsetOverride < 0) {
        std::memcpy(out.data() + e + 8, v.data(), v.size());
      } else {
        // The offset has to be taken before the bytes are appended, because the old end of the
        // file is where the value starts.
        const size_t at = out.size();
        out.insert(out.end(), v.begin(), v.end());
        put32(e + 8, f.offsetOverride >= 0 ? uint32_t(f.offsetOverride) : uint32_t(at));
      }
    }
    // The caller gets a copy, and the next call starts from a fresh buffer, so one Writer can
    // build several files.
    return out;
  }
};

// Row by row, 3x3. These serve as input for made-up profiles and as the expected matrices of the
// installed Canon EOS 1300D profile. With four decimals they survive the writer's rationals:
// -0.2142 is stored as -2142/10000.
const std::vector<double> kCM1 = {0.77, -0.2142, -0.0096, -0.3513, 1.1072, 0.2806, -0.044, 0.1286, 0.6707};
const std::vector<double> kCM2 = {0.6939, -0.1016, -0.0866, -0.4428, 1.2473, 0.2177, -0.1175, 0.2178, 0.6162};

// Owns a fresh folder for one test and deletes it with its contents at the end, so tests don't see
// each other's files.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a modifiable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kv-dcp-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The overload with an error code reports failure without throwing, which matters because an
    // exception leaving a destructor ends the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Creates missing parent folders and replaces an existing file of that name, which the cache
  // test relies on. The path is relative to the folder; the full path is returned for loading.
  std::string write(const std::string& rel, const std::vector<uint8_t>& bytes) const {
    const fs::path p = path_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before its path is returned.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p.string();
  }

 private:
  fs::path path_;
};

// The smallest useful profile: one matrix with its illuminant code and a name. An empty camera
// leaves the camera tag out, while an empty name is still written as an empty text.
std::vector<uint8_t> profileBytes(const std::string& name, const std::string& camera, bool big = false) {
  Writer w;
  w.big = big;
  std::vector<Field> f;
  if (!camera.empty()) f.push_back(ascii(50708, camera));
  f.push_back(srationals(50721, kCM1));
  f.push_back(shorts(50778, {17}));
  f.push_back(ascii(50936, name));
  return w.write(f);
}

// Demands the exact message, the fixed text directly followed by the path. An exception of another
// type is not caught here and fails the test.
void expectError(const std::string& path, const std::string& text) {
  try {
    CameraProfile::parse(path);
    ADD_FAILURE() << "no error for " << path;
  } catch (const EngineError& e) {
    EXPECT_EQ(std::string(e.what()), text + path);
  }
}

// What every parsed profile guarantees to the transform.
void expectInvariants(const CameraProfile& p) {
  // A failed ASSERT leaves this helper only, not the test that called it, so the caller goes on
  // with its own checks.
  ASSERT_GE(p.colorMatrices.size(), 1u);
  ASSERT_LE(p.colorMatrices.size(), 2u);
  EXPECT_EQ(p.illuminants.size(), p.colorMatrices.size());
  EXPECT_LE(p.forwardMatrices.size(), p.colorMatrices.size());
  EXPECT_EQ(p.hueSatDims.has_value(), !p.hueSatData.empty());
  // Matrices, illuminants and tables belong together by index, so there can't be more
  // hue/saturation tables than matrices.
  EXPECT_LE(p.hueSatData.size(), p.colorMatrices.size());
  if (p.hueSatDims) {
    const auto [h, s, v] = *p.hueSatDims;
    // A table needs at least two saturation steps and one step in the other directions. Each cell
    // holds three floats, so dimensions of 90, 30 and 1 need 3 * 90 * 30 * 1 = 8100 values.
    EXPECT_TRUE(h >= 1 && s >= 2 && v >= 1);
    for (const auto& d : p.hueSatData) EXPECT_EQ(d.size(), size_t(3) * h * s * v);
  }
  EXPECT_EQ(p.lookDims.has_value(), p.lookData.has_value());
  if (p.lookDims) {
    const auto [h, s, v] = *p.lookDims;
    EXPECT_EQ(p.lookData->size(), size_t(3) * h * s * v);
  }
  if (p.toneCurve) {
    // The curve is a flat list of x, y pairs: an even length, and at least two points.
    EXPECT_GE(p.toneCurve->size(), 4u);
    EXPECT_EQ(p.toneCurve->size() % 2, 0u);
  }
}

// --- parsing real profiles ---

TEST(CameraProfileParse, EveryInstalledProfileParsesWithItsInvariants) {
  if (!fs::is_directory(kRealProfiles)) GTEST_SKIP() << "rawtherapee-data not installed";
  int count = 0, dual = 0, looks = 0, curves = 0, forward = 0;
  for (const auto& e : fs::directory_iterator(kRealProfiles)) {
    if (e.path().extension() != ".dcp") continue;
    SCOPED_TRACE(e.path().string());
    const CameraProfile p = CameraProfile::parse(e.path().string());
    expectInvariants(p);
    EXPECT_FALSE(p.camera.empty());
    EXPECT_FALSE(p.name.empty());
    // The quick read finds the names by its own route, so it is held to the result of the full
    // parse for every file.
    const auto q = CameraProfile::quickInfo(e.path().string());
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, p.name);
    EXPECT_EQ(q->camera, p.camera);
    ++count;
    dual += p.colorMatrices.size() == 2;
    looks += p.lookData.has_value();
    curves += p.toneCurve.has_value();
    forward += !p.forwardMatrices.empty();
  }
  // Without these totals the test would also pass if the loop found no profiles, or none with a
  // second matrix, a look table, a curve or forward matrices.
  EXPECT_GE(count, 100);
  EXPECT_GT(dual, 0);
  EXPECT_GT(looks, 0);
  EXPECT_GT(curves, 0);
  EXPECT_GT(forward, 0);
}

TEST(CameraProfileParse, DualIlluminantProfileWithLookTableAndToneCurve) {
  const std::string path = std::string(kRealProfiles) + "/Canon EOS 1300D.dcp";
  if (!fs::exists(path)) GTEST_SKIP() << "rawtherapee-data not installed";
  const CameraProfile p = CameraProfile::load(path);
  EXPECT_EQ(p.path, path);
  EXPECT_EQ(p.camera, "Canon EOS 1300D");
  EXPECT_EQ(p.name, "Canon EOS 1300D");
  // The codes keep the order of the matrices. The weighting of the two calibrations relies on that
  // pairing.
  EXPECT_EQ(p.illuminants, (std::vector<int64_t>{17, 21}));
  ASSERT_EQ(p.colorMatrices.size(), 2u);
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(p.colorMatrices[0][i], kCM1[i], 1e-9);
    EXPECT_NEAR(p.colorMatrices[1][i], kCM2[i], 1e-9);
  }
  ASSERT_EQ(p.forwardMatrices.size(), 2u);
  EXPECT_NEAR(p.forwardMatrices[0][0], 0.6892, 1e-9);
  EXPECT_NEAR(p.forwardMatrices[0][3], 0.249, 1e-9);  // second row starts at the fourth value
  EXPECT_EQ(p.hueSatDims, (std::array<int, 3>{90, 30, 1}));
  EXPECT_EQ(p.hueSatData.size(), 2u);
  EXPECT_EQ(p.lookDims, (std::array<int, 3>{90, 30, 30}));
  EXPECT_TRUE(p.lookSRGB);
  EXPECT_FALSE(p.hueSatSRGB);
  ASSERT_TRUE(p.toneCurve);
  // 16384 floats are 8192 points. The first float is the x of the first point and the last float
  // is the y of the last point, so the two checks below cover the curve's start and end.
  EXPECT_EQ(p.toneCurve->size(), 16384u);
  EXPECT_FLOAT_EQ(p.toneCurve->front(), 0.0f);
  EXPECT_FLOAT_EQ(p.toneCurve->back(), 1.0f);
}

TEST(CameraProfileParse, SingleIlluminantProfile) {
  const std::string path = std::string(kRealProfiles) + "/Canon EOS 550D.dcp";
  if (!fs::exists(path)) GTEST_SKIP() << "rawtherapee-data not installed";
  const CameraProfile p = CameraProfile::load(path);
  EXPECT_EQ(p.camera, "EOS 550D");
  // Name and camera differ in this file, so mixing up the two tags would show here.
  EXPECT_EQ(p.name, "EOS 550D - 6145");
  EXPECT_EQ(p.illuminants, (std::vector<int64_t>{23}));
  ASSERT_EQ(p.colorMatrices.size(), 1u);
  EXPECT_NEAR(p.colorMatrices[0][0], 0.6519, 1e-9);
  EXPECT_NEAR(p.colorMatrices[0][8], 0.6175, 1e-9);
  EXPECT_TRUE(p.forwardMatrices.empty());
  // Unlike the profile above, this one has three value steps, which makes its hue/saturation table
  // truly three-dimensional.
  EXPECT_EQ(p.hueSatDims, (std::array<int, 3>{6, 6, 3}));
  EXPECT_FALSE(p.lookDims);
  EXPECT_FALSE(p.toneCurve);
}

// Damage anywhere in a real profile gives one of the errors or a sound profile, never a crash.
TEST(CameraProfileParse, TruncatedAndCorruptedProfilesNeverReadOutOfBounds) {
  const std::string path = std::string(kRealProfiles) + "/Canon EOS 1300D.dcp";
  if (!fs::exists(path)) GTEST_SKIP() << "rawtherapee-data not installed";
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> real((std::istreambuf_iterator<char>(in)), {});
  // The fixed seed makes every run damage the same bytes, so a failing round can be repeated.
  std::mt19937 rng(7);
  int failures = 0, parsed = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> d = real;
    // Even rounds cut the file at a random length, from nothing to its full size. Odd rounds keep
    // the length and overwrite six bytes.
    if (round % 2 == 0) {
      d.resize(size_t(rng() % (d.size() + 1)));
    } else {
      // Ten bytes of header and count plus 40 entries of 12 end at 490. Damage starts at byte 4,
      // so the byte order and magic number stay intact and the parser gets past them to the broken
      // offset, count or entries.
      const size_t tableEnd = std::min<size_t>(d.size(), 10 + 12 * 40);
      for (int k = 0; k < 6; ++k) d[4 + rng() % (tableEnd - 4)] = uint8_t(rng());
    }
    try {
      // Whatever still parses must be a usable profile. Only EngineError is caught below, so a
      // stray standard exception fails the test.
      expectInvariants(CameraProfile::parseBytes(d, "x.dcp"));
      ++parsed;
    } catch (const EngineError&) {
      ++failures;
    }
  }
  // Both outcomes must occur; otherwise the damage would be too mild or too heavy to reach one of
  // the two paths.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(failures, 0);
}

// --- parsing made-up profiles ---

TEST(CameraProfileParse, ErrorsCarryTheirTextsAndThePath) {
  TempDir dir;
  Writer le, be;
  be.big = true;
  std::vector<uint8_t> beyond = be.write({srationals(50721, kCM1)});
  // In big-endian order byte 4 is the most significant one of the offset, so 8 becomes 0x7f000008.
  beyond[4] = 0x7f;  // IFD0 offset far past the end
  // The number 42 marks an ordinary TIFF file. It is accepted just like the profile's own number,
  // as the last check of this test shows.
  std::vector<uint8_t> plainTiff = le.write({srationals(50721, kCM1)}, 42);
  // The lengths matter: a correct header of eight bytes has no room for an entry count and is
  // unreadable, while ten bytes are enough to get as far as the byte order and magic checks. Each
  // colour matrix case is readable but has no nine numbers to offer.
  const struct { const char* name; std::vector<uint8_t> bytes; const char* text; } cases[] = {
      {"eight bytes", {'I', 'I', 0x52, 0x43, 8, 0, 0, 0}, kDcpUnreadable},
      {"empty", {}, kDcpUnreadable},
      {"byte order", {'X', 'X', 0x52, 0x43, 8, 0, 0, 0, 0, 0}, kDcpNotAProfile},
      {"magic", {'I', 'I', 0x2b, 0x00, 8, 0, 0, 0, 0, 0}, kDcpNotAProfile},
      {"big-endian IFD beyond the end", beyond, kDcpDamaged},
      {"no colour matrix", le.write({ascii(50708, "Cam"), shorts(50778, {21})}), kDcpNoColorMatrix},
      {"eight-value colour matrix",
       le.write({srationals(50721, std::vector<double>(kCM1.begin(), kCM1.begin() + 8))}), kDcpNoColorMatrix},
      {"colour matrix as text", le.write({ascii(50721, "0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5 0.5")}), kDcpNoColorMatrix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name, so each expected message ends in a different path.
    expectError(dir.write(std::string(c.name) + ".dcp", c.bytes), c.text);
  }
  expectError((dir.path() / "missing.dcp").string(), kDcpUnreadable);
  expectError(dir.path().string(), kDcpUnreadable);  // a folder is no file
  EXPECT_NO_THROW(CameraProfile::parse(dir.write("plain.dcp", plainTiff)));
}

TEST(CameraProfileParse, TagRulesOfMadeUpProfiles) {
  TempDir dir;
  Writer w;
  const std::vector<double> fm = {0.6, 0.2, 0.15, 0.25, 0.7, 0.05, 0.0, 0.05, 0.8};
  // The dimensions 4, 2, 1 need 24 floats. The first table has exactly these, the second has 27
  // and so can't belong to them.
  std::vector<double> hs1(3 * 4 * 2 * 1, 1.0), hs2(3 * 4 * 2 * 1 + 3, 1.0);
  // These four values would form a valid curve if they were read, so the missing curve below shows
  // that the entry with the unknown type was passed over.
  Field badType = shorts(50940, {0, 0, 1, 1});
  badType.typeOverride = 13;
  // Comes after the empty name in the file; if it were used, the profile would not fall back to
  // the file name.
  Field zeroCount = ascii(50936, "Never");
  zeroCount.zeroCount = true;
  // The offset is 1048576, far beyond this small file. The entry repeats a tag that already had
  // good values, and must not wipe them out.
  Field pastEnd = srationals(50722, kCM2);
  pastEnd.offsetOverride = 1 << 20;
  // Order is part of the test: each damaged duplicate follows the entry it might replace.
  const std::string path = dir.write(
      "rules.dcp", w.write({ascii(50708, "Cam"), ascii(50936, ""), srationals(50721, kCM1), shorts(50778, {17}),
                            doubles(50722, kCM2), doubles(50965, fm), shorts(50937, {4, 2, 1}), floats(50938, hs1),
                            floats(50939, hs2), shorts(51107, {1}), floats(50940, {0, 0, 0.5, 0.6, 1}), badType,
                            zeroCount, pastEnd, shorts(50981, {4, 1, 1}), floats(50982, std::vector<double>(12, 1))}));
  const CameraProfile p = CameraProfile::parse(path);
  EXPECT_EQ(p.name, "rules");                              // empty ProfileName: the file name
  EXPECT_EQ(p.illuminants, (std::vector<int64_t>{17, 0}));  // ColorMatrix2 without its illuminant
  ASSERT_EQ(p.colorMatrices.size(), 2u);                  // the damaged later ColorMatrix2 is skipped
  EXPECT_NEAR(p.colorMatrices[1][4], 1.2473, 1e-12);
  EXPECT_TRUE(p.forwardMatrices.empty());                 // ForwardMatrix2 alone is ignored
  EXPECT_EQ(p.hueSatDims, (std::array<int, 3>{4, 2, 1}));
  EXPECT_EQ(p.hueSatData.size(), 1u);                     // data2 of another size is dropped
  EXPECT_TRUE(p.hueSatSRGB);
  EXPECT_FALSE(p.lookDims);                               // sat 1 is no table
  EXPECT_FALSE(p.toneCurve);                              // five values
  expectInvariants(p);

  // One point is no curve, two points are the least that is, and a leftover fifth number spoils
  // the whole list.
  const struct { const char* name; std::vector<double> curve; bool present; } curves[] = {
      {"two values", {0, 0}, false}, {"four values", {0, 0, 1, 1}, true}, {"odd", {0, 0, 1, 1, 1}, false}};
  for (const auto& c : curves) {
    SCOPED_TRACE(c.name);
    const CameraProfile q = CameraProfile::parseBytes(w.write({srationals(50721, kCM1), floats(50940, c.curve)}), "c.dcp");
    EXPECT_EQ(q.toneCurve.has_value(), c.present);
  }
}

TEST(CameraProfileParse, AnAbsurdlyLargeTableIsLeftOut) {
  Writer w;
  // That is 6291456 values of one byte each. Their number agrees with the dimensions below, so
  // only a limit on the table size can reject it.
  const uint32_t values = 3 * 1024 * 1024 * 2;  // 2M cells as bytes: fits the file, no real table is that big
  const auto bytes = w.write({srationals(50721, kCM1), shorts(50981, {1024, 1024, 2}),
                              Field{50982, 1, std::vector<double>(values, 1.0), {}}});
  const CameraProfile p = CameraProfile::parseBytes(bytes, "big.dcp");
  EXPECT_FALSE(p.lookDims);
  EXPECT_FALSE(p.lookData);
  // The same byte type with 3 * 90 * 30 * 30 = 243000 values is accepted, which shows that the
  // size and not the type was refused above.
  const auto fits = w.write({srationals(50721, kCM1), shorts(50981, {90, 30, 30}),
                             Field{50982, 1, std::vector<double>(3 * 90 * 30 * 30, 1.0), {}}});
  EXPECT_TRUE(CameraProfile::parseBytes(fits, "fits.dcp").lookDims);
}

TEST(CameraProfileParse, BigEndianProfileAndAnIfdCutShort) {
  Writer be;
  be.big = true;
  std::vector<uint8_t> d = be.write({ascii(50708, "Big Cam"), doubles(50721, kCM1), shorts(50778, {21}),
                                     ascii(50936, "Big")});
  CameraProfile p = CameraProfile::parseBytes(d, "/x/big.dcp");
  EXPECT_EQ(p.camera, "Big Cam");
  EXPECT_EQ(p.name, "Big");
  EXPECT_EQ(p.illuminants, (std::vector<int64_t>{21}));
  // Doubles are stored without the detour through rationals, hence the much tighter tolerance.
  EXPECT_NEAR(p.colorMatrices[0][1], -0.2142, 1e-15);
  // The entry count claims 4000 entries: the whole ones are read, the rest ignored.
  d[8] = 0x0f;
  d[9] = 0xa0;
  // The file has 62 bytes of fixed part, 8 of camera text and 72 of matrix, 142 in all. After the
  // first ten bytes there is room for eleven whole entries, of which the last seven are made of
  // value bytes. This junk must not displace the real camera.
  p = CameraProfile::parseBytes(d, "/x/big.dcp");
  EXPECT_EQ(p.camera, "Big Cam");
}

TEST(CameraProfileParse, TextsAreCutAtZeroAndRepaired) {
  Writer w;
  // The text holds a valid two-byte character, a byte that can't occur in UTF-8 and a three-byte
  // sequence missing its last byte. The valid one stays, the two faults become one replacement
  // character each, and the part behind the zero is dropped.
  const std::string bad = std::string("Caf\xC3\xA9 \xFF\xE2\x82") + '\0' + "tail";
  const CameraProfile p = CameraProfile::parseBytes(w.write({ascii(50708, bad), srationals(50721, kCM1)}), "t.dcp");
  EXPECT_EQ(p.camera, "Caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
}

// --- quick read and caches ---

TEST(CameraProfileQuickInfo, ReadsNamesInlineAndAtOffsets) {
  TempDir dir;
  Writer w;
  EXPECT_EQ(CameraProfile::quickInfo(dir.write("a.dcp", w.write({ascii(50708, "M1"), srationals(50721, kCM1)})))
                ->camera, "M1");  // three bytes: inline
  // The name tag is present but empty, and the extension is in capitals: the fallback name must
  // lose the extension all the same.
  const auto q = CameraProfile::quickInfo(dir.write("b.DCP", profileBytes("", "A long camera name")));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, "b");
  EXPECT_EQ(q->camera, "A long camera name");
  // No ColorMatrix1 is fine for the quick read; absent facts give the file name and no camera.
  EXPECT_EQ(CameraProfile::quickInfo(dir.write("c.dcp", w.write({shorts(50778, {1})})))->name, "c");

  std::vector<uint8_t> noEntries = {'I', 'I', 0x52, 0x43, 8, 0, 0, 0, 0, 0};
  std::vector<uint8_t> tooMany = {'I', 'I', 0x52, 0x43, 8, 0, 0, 0, 0xe8, 0x03};  // 1000 entries
  // The file is 26 bytes long because "Cam" fits inside its entry. Cut to 18, it ends within that
  // entry, which runs from 10 to 22. The quick read refuses a table that isn't complete, whereas
  // the full parse above makes do with the whole entries.
  std::vector<uint8_t> shortTable = w.write({ascii(50708, "Cam")});
  shortTable.resize(shortTable.size() - 8);
  for (const auto& bytes : {noEntries, tooMany, shortTable, std::vector<uint8_t>{'I', 'I'}}) {
    EXPECT_FALSE(CameraProfile::quickInfo(dir.write("bad.dcp", bytes)));
  }
  EXPECT_FALSE(CameraProfile::quickInfo((dir.path() / "none.dcp").string()));
  const std::string fifo = (dir.path() / "fifo.dcp").string();
  // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(CameraProfile::quickInfo(fifo));  // must not block
  expectError(fifo, kDcpUnreadable);
}

// Sets access and modification time to a whole second, so a test decides itself whether a
// rewritten file looks changed to the caches.
void setModified(const std::string& path, long seconds) {
  const timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), tv);
}

TEST(CameraProfileCaches, AChangedFileIsReadAgain) {
  TempDir dir;
  // The names "First", "Other" and "Third" have five letters each, so the rewritten profiles are
  // equally long and the time alone tells them apart.
  const std::string path = dir.write("p.dcp", profileBytes("First", "Cam One"));
  setModified(path, 1'600'000'000);
  EXPECT_EQ(CameraProfile::load(path).name, "First");
  EXPECT_EQ(CameraProfile::quickInfo(path)->name, "First");

  // Same size and time: the caches answer without reading the file.
  dir.write("p.dcp", profileBytes("Other", "Cam One"));
  // Writing moves the file's time to the present, so the old time has to be put back after the
  // write and before the load.
  setModified(path, 1'600'000'000);
  EXPECT_EQ(CameraProfile::load(path).name, "First");
  EXPECT_EQ(CameraProfile::quickInfo(path)->name, "First");

  // Only the time changes here, not the contents. That is enough for both caches to drop the old
  // entry.
  setModified(path, 1'600'000'100);
  EXPECT_EQ(CameraProfile::load(path).name, "Other");
  EXPECT_EQ(CameraProfile::quickInfo(path)->name, "Other");

  // A failure stores nothing: once mended, the file loads.
  dir.write("p.dcp", {'I', 'I'});
  EXPECT_THROW(CameraProfile::load(path), EngineError);
  EXPECT_FALSE(CameraProfile::quickInfo(path));
  dir.write("p.dcp", profileBytes("Third", "Cam One"));
  setModified(path, 1'600'000'200);
  EXPECT_EQ(CameraProfile::load(path).name, "Third");
}

// --- names and listing ---

TEST(CameraNameWords, SplitsAtBlanksUnderscoresAndHyphens) {
  // Words keep their case, and runs of separators produce no empty words. The key below joins the
  // words in lower case, so different spellings of a camera compare equal.
  EXPECT_EQ(cameraNameWords("Canon-EOS_5D Mark"), (std::vector<std::string>{"Canon", "EOS", "5D", "Mark"}));
  EXPECT_TRUE(cameraNameWords("---").empty());
  EXPECT_EQ(cameraNameWords("  a__b-- c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cameraNameKey("Canon EOS 5D Mark IV"), "canoneos5dmarkiv");
  EXPECT_EQ(cameraNameKey("canon_eos-5d mark iv"), "canoneos5dmarkiv");
}

// Each test gets two empty folders: one standing for the folders of a request, whose entries count
// as the user's, and one for the system.
class CameraProfileListing : public ::testing::Test {
 protected:
  TempDir request, system;
  std::vector<CameraProfile::Folder> folders() const {
    return {{request.path().string(), true}, {system.path().string(), false}};
  }
};

TEST_F(CameraProfileListing, FindsProfilesByExtensionAtAnyDepth) {
  const std::string deep = request.write("a/b/Foo.DCP", profileBytes("Foo", "Cam"));
  // The contents are a valid profile, so only the extension can keep this file out. The broken
  // file below has the right extension and is left out without an error.
  request.write("a/not-a-profile.icc", profileBytes("Icc", "Cam"));
  request.write(".hidden/h.dcp", profileBytes("Hidden", "Cam"));
  request.write("broken.dcp", {'I', 'I', 0x52, 0x43});
  const auto list = CameraProfile::listIn(std::nullopt, folders());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, deep);
  EXPECT_EQ(list[0].name, "Foo");
  EXPECT_EQ(list[0].camera, "Cam");
  EXPECT_FALSE(list[0].matches);
  EXPECT_TRUE(list[0].user);
  EXPECT_EQ(list[1].name, "Hidden");
}

// The names are chosen so that each rule changes the result: a camera spelt differently, a
// duplicate in both folders, numbers of different length, and a lower-case name among capitals.
TEST_F(CameraProfileListing, MatchesFiltersDeduplicatesAndOrders) {
  request.write("r1.dcp", profileBytes("Profile 10", "canon_eos-5d mark iv"));
  request.write("r2.dcp", profileBytes("Other camera", "Nikon D850"));
  request.write("r3.dcp", profileBytes("Profile 2", "Canon EOS 5D Mark IV"));
  request.write("r4.dcp", profileBytes("Shared", "Canon EOS 5D Mark IV"));
  system.write("s1.dcp", profileBytes("Shared", "CANON EOS 5D MARK IV"));  // same name and camera key
  system.write("s2.dcp", profileBytes("System match", "Canon EOS 5D Mark IV"));
  system.write("s3.dcp", profileBytes("System other", "Sony ILCE-9"));
  system.write("s4.dcp", profileBytes("alpha", "Canon EOS 5D Mark IV"));

  const auto list = CameraProfile::listIn(std::string("Canon EOS 5D Mark IV"), folders());
  std::vector<std::string> names;
  // Packs each entry into one string, with + for a match or - for none, then u for user or s for
  // system, so one comparison covers order, filter and flags.
  for (const auto& e : list) names.push_back(e.name + (e.matches ? "+" : "-") + (e.user ? "u" : "s"));
  // Matches come first, the user's before the system's, then the user's other profiles; the
  // system's others are dropped. Within a group 2 sorts before 10 and case is ignored, as byte
  // order would put "alpha" last. "Shared" stays once, from the user's folder.
  EXPECT_EQ(names, (std::vector<std::string>{"Profile 2+u", "Profile 10+u", "Shared+u", "alpha+s",
                                             "System match+s", "Other camera-u"}));

  // Without a camera nothing matches and nothing is dropped.
  const auto all = CameraProfile::listIn(std::nullopt, folders());
  // Eight files were written, and the duplicate "Shared" is still removed.
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(all.front().name, "Other camera");
  EXPECT_TRUE(all.front().user);
  EXPECT_FALSE(all.back().user);
}

TEST_F(CameraProfileListing, MissingFoldersAreSkippedAndDefaultsFollowTheRequest) {
  request.write("x.dcp", profileBytes("X", "Cam"));
  const auto list = CameraProfile::list(std::nullopt, {"/nonexistent/folder", request.path().string()});
  // The default folders are searched as well and may hold profiles on this machine, so only a
  // lower bound is certain. The request's entry still has to come first.
  ASSERT_GE(list.size(), 1u);
  EXPECT_EQ(list[0].name, "X");
  EXPECT_TRUE(list[0].user);
  const auto& defaults = CameraProfile::defaultFolders();
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_TRUE(defaults[0].user);
  EXPECT_NE(defaults[0].path.find("/Library/Application Support/Adobe/CameraRaw/CameraProfiles"), std::string::npos);
  EXPECT_EQ(defaults[1].path, "/Library/Application Support/Adobe/CameraRaw/CameraProfiles");
  EXPECT_FALSE(defaults[1].user);
}

TEST(CameraProfileListingReal, InstalledProfilesForARealCamera) {
  if (!fs::is_directory(kRealProfiles)) GTEST_SKIP() << "rawtherapee-data not installed";
  const std::vector<CameraProfile::Folder> system = {{kRealProfiles, false}};
  auto list = CameraProfile::listIn(std::string("Canon EOS 5D Mark IV"), system);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].camera, "CANON EOS 5D MARK IV");
  EXPECT_TRUE(list[0].matches);
  EXPECT_FALSE(list[0].user);

  // The sample DNG's camera reports itself as "Canon EOS Kiss X4"; the profile made for it names
  // "EOS 550D", so it is no match by name: from the system folder nothing is left.
  EXPECT_TRUE(CameraProfile::listIn(std::string("Canon EOS Kiss X4"), system).empty());
  // The same folder marked as the user's keeps its profiles without a match, so someone can still
  // pick one made under another camera name.
  list = CameraProfile::listIn(std::string("Canon EOS Kiss X4"), {{kRealProfiles, true}});
  EXPECT_GE(list.size(), 100u);
  for (size_t i = 1; i < list.size(); ++i) EXPECT_FALSE(list[i].matches);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [](const auto& e) { return e.camera == "EOS 550D"; }));
}

}  // namespace
}  // namespace kv
