/*
 * Builds small uncompressed DNG files in memory and gives tests a folder to keep them in.
 * `dngBytes` lists the directory entries first, because their number and the size of their values
 * decide where the pixels start; only then can it fill in the strip offsets and write header,
 * directory, long values and strips, in that order. The entry makers encode each payload
 * little-endian up front, so the writing loops only choose between storing it inline and storing
 * it by offset.
 */
#include "tests/engine/raw/TestDng.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kv::test {
namespace {

enum Type : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSRational = 10 };

struct Entry {
  uint16_t tag, type;
  // Number of values, not bytes: a rational counts once for its eight bytes, and a string counts
  // its closing zero.
  uint32_t count;
  std::vector<uint8_t> value;  // little-endian payload
};

void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

Entry shorts(uint16_t tag, std::vector<uint32_t> v) {
  Entry e{tag, kShort, uint32_t(v.size()), {}};
  for (uint32_t x : v) put16(e.value, x);
  return e;
}
Entry longs(uint16_t tag, std::vector<uint32_t> v) {
  Entry e{tag, kLong, uint32_t(v.size()), {}};
  for (uint32_t x : v) put32(e.value, x);
  return e;
}
Entry bytes(uint16_t tag, std::vector<uint8_t> v) { return {tag, kByte, uint32_t(v.size()), v}; }
Entry ascii(uint16_t tag, const std::string& s) {
  Entry e{tag, kAscii, uint32_t(s.size() + 1), std::vector<uint8_t>(s.begin(), s.end())};
  e.value.push_back(0);
  return e;
}
Entry rationals(uint16_t tag, bool isSigned, const double* v, int n) {
  Entry e{tag, uint16_t(isSigned ? kSRational : kRational), uint32_t(n), {}};
  for (int i = 0; i < n; ++i) {
    // Millionths over a fixed denominator: 0.55 becomes 550000/1000000. Going through int32_t
    // keeps negative matrix entries as two's complement and limits magnitudes to about 2147.
    put32(e.value, uint32_t(int32_t(std::lround(v[i] * 1000000))));
    put32(e.value, 1000000);
  }
  return e;
}

}  // namespace

std::vector<uint8_t> dngBytes(const TestDng& d) {
  std::vector<uint16_t> cfa = d.cfa;
  // A caller's own `cfa` must hold width · height samples, since the strip loop at the end reads
  // that many.
  if (cfa.empty()) cfa.assign(size_t(d.width) * d.height, d.fill);
  const uint32_t rowsPerStrip = uint32_t(d.rowsPerStrip > 0 ? std::min(d.rowsPerStrip, d.height) : d.height);
  // Rounded up so that a partial strip counts: 33 rows at 7 a strip give 39 / 7 = 5 strips, the
  // last with 33 − 28 = 5 rows.
  const uint32_t strips = (uint32_t(d.height) + rowsPerStrip - 1) / rowsPerStrip;
  const uint32_t rowBytes = uint32_t(d.width) * 2;
  std::vector<uint32_t> stripBytes(strips, rowsPerStrip * rowBytes);
  stripBytes.back() = (uint32_t(d.height) - (strips - 1) * rowsPerStrip) * rowBytes;

  // TIFF wants ascending tags, and entries are written in list order, so a new one must go in at
  // its sorted place.
  std::vector<Entry> es = {
      longs(254, {0}),
      longs(256, {uint32_t(d.width)}),
      longs(257, {uint32_t(d.height)}),
      shorts(258, {16}),
      shorts(259, {1}),
      shorts(262, {32803}),
      ascii(271, d.make),
      ascii(272, d.model),
      longs(273, std::vector<uint32_t>(strips, 0)),  // strip offsets, patched below
      shorts(274, {uint32_t(d.orientation)}),
      shorts(277, {1}),
      longs(278, {rowsPerStrip}),
      longs(279, stripBytes),
      shorts(284, {1}),
      shorts(33421, {2, 2}),
      bytes(33422, {0, 1, 1, 2}),
      bytes(50706, {1, 4, 0, 0}),
      bytes(50707, {1, 1, 0, 0}),
      ascii(50708, d.model),
      longs(50714, {d.black}),
      longs(50717, {d.white}),
  };
  if (d.defaultCrop) {
    const auto& c = *d.defaultCrop;
    es.push_back(longs(50719, {c[0], c[1]}));
    es.push_back(longs(50720, {c[2], c[3]}));
  }
  es.push_back(rationals(50721, true, d.colorMatrix1.data(), 9));
  es.push_back(rationals(50728, false, d.asShotNeutral.data(), 3));
  es.push_back(shorts(50778, {21}));  // D65

  const uint32_t ifdOffset = 8;
  const uint32_t ifdSize = 2 + 12 * uint32_t(es.size()) + 4;
  uint32_t extra = ifdOffset + ifdSize;  // out-of-line values follow the directory
  std::vector<uint32_t> valueOffsets;
  for (const Entry& e : es) {
    valueOffsets.push_back(extra);
    // Rounded up to even, as TIFF asks of offsets: 13 bytes take 14. The loop that writes these
    // values has to pad the same way, or the offsets after it no longer fit.
    if (e.value.size() > 4) extra += uint32_t((e.value.size() + 1) & ~size_t(1));
  }
  const uint32_t pixelOffset = extra;

  std::vector<uint8_t> out = {'I', 'I', 42, 0};
  put32(out, ifdOffset);
  put16(out, uint32_t(es.size()));
  for (size_t i = 0; i < es.size(); ++i) {
    Entry& e = es[i];
    // The zeros listed earlier already had this size, so the real offsets move nothing. Changing
    // the entry through the reference lets the later loop write them when several strips push them
    // out of line.
    if (e.tag == 273) {
      e.value.clear();
      for (uint32_t k = 0; k < strips; ++k) put32(e.value, pixelOffset + k * (rowsPerStrip * rowBytes + d.stripGap));
    }
    put16(out, e.tag);
    put16(out, e.type);
    put32(out, e.count);
    if (e.value.size() <= 4) {
      std::vector<uint8_t> v = e.value;
      v.resize(4, 0);
      out.insert(out.end(), v.begin(), v.end());
    } else {
      put32(out, valueOffsets[i]);
    }
  }
  // Offset of the next directory; 0 ends the chain.
  put32(out, 0);
  for (const Entry& e : es)
    if (e.value.size() > 4) {
      out.insert(out.end(), e.value.begin(), e.value.end());
      if (e.value.size() & 1) out.push_back(0);
    }
  for (uint32_t k = 0; k < strips; ++k) {
    const size_t first = size_t(k) * rowsPerStrip * size_t(d.width);
    for (size_t i = 0; i < stripBytes[k] / 2; ++i) put16(out, cfa[first + i]);
    if (k + 1 < strips) out.insert(out.end(), d.stripGap, 0x5a);
  }
  return out;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so the template needs a writable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kv-raw-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace kv::test
