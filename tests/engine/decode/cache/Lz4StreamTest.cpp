/*
 * Pushes generated bytes through encodeStream and back through decodeStream, then feeds the
 * decoder cut, patched and corrupted streams that it has to refuse or survive. Generators take
 * fixed seeds, so a failing input comes back on the next run. Tests build and patch frames by
 * offset: a compressed block is "bv41", decoded size, encoded size and body, a raw one is "bv4-",
 * size and bytes, and "bv4$" ends the stream. A change to that layout has to be carried into the
 * offsets 4, 8 and 12 used here.
 */
#include "engine/decode/cache/Lz4Stream.hpp"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kv::lz4 {
namespace {

using Bytes = std::vector<uint8_t>;

// Smooth 16-bit ramps with a little noise: compresses, but not to nothing.
Bytes imageLike(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  // Half of every eight bytes follow a ramp that steps once per 4096 bytes and wraps to 0 after 1
  // MiB; the other half are random values from 0 to 3. Byte 8192 is 2, byte 8196 is noise.
  for (size_t i = 0; i < n; ++i) b[i] = (i % 8 < 4) ? uint8_t(i / 4096) : uint8_t(rng() % 4);
  return b;
}

Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// Lowest byte first: 65536 is appended as 0, 0, 1, 0.
void putU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void putText(Bytes& b, const char* s) { b.insert(b.end(), s, s + std::strlen(s)); }

std::optional<Bytes> decode(const Bytes& stream, size_t capacity) {
  Bytes out(capacity);
  if (!decodeStream(stream.data(), stream.size(), out.data(), out.size())) return std::nullopt;
  return out;
}

struct RoundTripCase {
  const char* name;
  Bytes data;
};

TEST(Lz4Stream, RoundTripsExactly) {
  constexpr size_t MiB = size_t(1) << 20;
  const RoundTripCase cases[] = {
      {"empty", {}},
      {"one byte", {42}},
      {"exactly one block", imageLike(MiB, 1)},
      {"one block and a byte", imageLike(MiB + 1, 2)},
      {"several blocks", imageLike(3 * MiB + 12345, 3)},
      {"incompressible, stored as it is", noise(2 * MiB + 7, 4)},
      {"all zero", Bytes(5 * MiB, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stream = encodeStream(c.data.data(), c.data.size());
    ASSERT_TRUE(stream);
    EXPECT_EQ(decodedStreamSize(stream->data(), stream->size()), c.data.size());
    const auto back = decode(*stream, c.data.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.data);
    // A capacity that is not the stream's exact length is refused either way.
    EXPECT_FALSE(decode(*stream, c.data.size() + 1));
    // For empty data, size() - 1 would wrap to the largest size_t and the vector in decode would
    // throw.
    if (!c.data.empty()) {
      EXPECT_FALSE(decode(*stream, c.data.size() - 1));
    }
  }
}

TEST(Lz4Stream, StoresIncompressibleBlocksRawAndShrinksSmoothOnes) {
  const Bytes n = noise(1000, 5);
  const auto raw = encodeStream(n.data(), n.size());
  ASSERT_TRUE(raw);
  // Four bytes of magic and four of size, 1000 raw bytes, then the four-byte end marker: 1012 in
  // all. A raw block has no second size field.
  ASSERT_EQ(raw->size(), 8 + n.size() + 4);
  EXPECT_EQ(std::string(raw->begin(), raw->begin() + 4), "bv4-");
  EXPECT_EQ(std::string(raw->end() - 4, raw->end()), "bv4$");

  const Bytes z(100000, 7);
  const auto small = encodeStream(z.data(), z.size());
  ASSERT_TRUE(small);
  // A long LZ4 match costs about one length byte per 255 bytes, so 100000 equal bytes need roughly
  // 400.
  EXPECT_LT(small->size(), 1000u);
  EXPECT_EQ(std::string(small->begin(), small->begin() + 4), "bv41");
}

// Blocks made by a streaming encoder refer back into earlier blocks' output.
TEST(Lz4Stream, DecodesBlocksThatReferToEarlierOutput) {
  const Bytes data = imageLike(300000, 6);
  Bytes stream;
  LZ4_stream_t* s = LZ4_createStream();
  const size_t block = 65536;
  std::vector<char> dst(LZ4_compressBound(int(block)));
  // Makes four blocks of 65536 bytes and a last one of 37856. The encoder refers back to earlier
  // input where it lies, so data has to stay in place until the loop ends.
  for (size_t at = 0; at < data.size(); at += block) {
    const size_t n = std::min(block, data.size() - at);
    const int c = LZ4_compress_fast_continue(s, reinterpret_cast<const char*>(data.data() + at), dst.data(), int(n),
                                             int(dst.size()), 1);
    ASSERT_GT(c, 0);
    putText(stream, "bv41");
    putU32(stream, uint32_t(n));
    putU32(stream, uint32_t(c));
    stream.insert(stream.end(), dst.begin(), dst.begin() + c);
  }
  LZ4_freeStream(s);
  putText(stream, "bv4$");
  const auto back = decode(stream, data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

// The function edits a copy of the good stream in place; std::function lets lambdas with and
// without captures share one table.
struct DamageCase {
  const char* name;
  std::function<void(Bytes&)> damage;
};

TEST(Lz4Stream, RefusesDamagedStreams) {
  const Bytes data = imageLike(150000, 8);
  const auto good = encodeStream(data.data(), data.size());
  ASSERT_TRUE(good);
  // The cases patch the decoded size at 4, the encoded size at 8 and the body from 12, which holds
  // just for a compressed first block.
  ASSERT_EQ(std::string(good->begin(), good->begin() + 4), "bv41");
  // Each byte is widened before its shift, since a byte of 128 or more shifted by 24 would not fit
  // an int.
  const uint32_t encoded = uint32_t((*good)[8]) | uint32_t((*good)[9]) << 8 | uint32_t((*good)[10]) << 16 |
                           uint32_t((*good)[11]) << 24;
  auto setU32 = [](Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  const DamageCase cases[] = {
      {"no end marker", [](Bytes& b) { b.resize(b.size() - 4); }},
      {"wrong end marker", [](Bytes& b) { b.back() = '%'; }},
      {"bytes after the end marker", [](Bytes& b) { b.push_back(0); }},
      {"a second end marker", [](Bytes& b) { putText(b, "bv4$"); }},
      {"unknown block magic", [](Bytes& b) { b[3] = '2'; }},
      {"header cut short", [](Bytes& b) { b.resize(10); }},
      {"body cut short", [&](Bytes& b) { b.resize(12 + encoded - 1); }},
      {"encoded size beyond the input", [&](Bytes& b) { setU32(b, 8, uint32_t(b.size())); }},
      {"decoded size larger than the block gives", [&](Bytes& b) { setU32(b, 4, uint32_t(data.size() + 1)); }},
      {"decoded size smaller than the block gives", [&](Bytes& b) { setU32(b, 4, uint32_t(data.size() - 1)); }},
      {"decoded size no LZ4 block can reach", [&](Bytes& b) { setU32(b, 4, 0xfffffff0u); }},
      {"zero decoded size", [&](Bytes& b) { setU32(b, 4, 0); }},
      {"encoded size one short, last byte moved behind",
       [&](Bytes& b) { setU32(b, 8, encoded - 1); }},
      {"empty stream", [](Bytes& b) { b.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = *good;
    c.damage(b);
    const auto size = decodedStreamSize(b.data(), b.size());
    // Refusal may come at either step. With the decoded size patched to 150001, the size already
    // differs from the data and decode is not called.
    EXPECT_FALSE(size && *size == data.size() && decode(b, data.size()));
  }
}

TEST(Lz4Stream, RefusesEveryTruncation) {
  const Bytes data = imageLike(20000, 9);
  const auto good = encodeStream(data.data(), data.size());
  ASSERT_TRUE(good);
  // Runs from the empty stream to one byte short of the whole, so the cuts fall in the header, the
  // body and the end marker.
  for (size_t n = 0; n < good->size(); ++n) {
    const Bytes cut(good->begin(), good->begin() + long(n));
    EXPECT_FALSE(decode(cut, data.size())) << n;
    EXPECT_FALSE(decodedStreamSize(cut.data(), cut.size()) == data.size() && decode(cut, data.size())) << n;
  }
}

// Flipped bytes in the body never read or write out of bounds (run under a sanitizer to see it);
// when decoding succeeds it fills exactly the capacity.
TEST(Lz4Stream, SurvivesCorruptedBodies) {
  const Bytes data = imageLike(70000, 10);
  const auto good = encodeStream(data.data(), data.size());
  ASSERT_TRUE(good);
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    Bytes b = *good;
    // Positions start after the 12-byte header and stop before the end marker, and the XOR value
    // is 1 to 255, so no single flip leaves its byte unchanged.
    for (int k = 0; k < 3; ++k) b[12 + rng() % (b.size() - 16)] ^= uint8_t(1 + rng() % 255);
    Bytes out(data.size());
    // The result is ignored because an LZ4 block carries no checksum: changed literals can still
    // decode without an error.
    decodeStream(b.data(), b.size(), out.data(), out.size());
  }
}

}  // namespace
}  // namespace kv::lz4
