#include "engine/decode/cache/Lz4Stream.hpp"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kv::lz4 {
namespace {

constexpr uint8_t kCompressed[4] = {'b', 'v', '4', '1'};
constexpr uint8_t kRaw[4] = {'b', 'v', '4', '-'};
constexpr uint8_t kEnd[4] = {'b', 'v', '4', '$'};
constexpr size_t kCompressedHeader = 12, kRawHeader = 8, kMarker = 4;
// 1 MiB blocks: enough of them in a preview (~25 MB) to keep every core busy, large enough that the
// headers and the back-references lost at block edges cost next to nothing in ratio.
constexpr size_t kBlock = size_t(1) << 20;
constexpr size_t kWindow = 64 * 1024;
// One LZ4 byte can stand for at most 255 output bytes (a match-length extension byte).
constexpr uint64_t kMaxRatio = 255;

uint32_t readU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void writeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

enum class Kind { compressed, raw, end, bad };

struct Block {
  Kind kind = Kind::bad;
  size_t decoded = 0, encoded = 0;  // sizes of the block's output and of its body
  size_t body = 0;                  // offset of the body in the stream
  size_t next = 0;                  // offset of the following header
};

// Reads the header at `at`, checked against the bytes that are there.
Block readBlock(const uint8_t* data, size_t size, size_t at) {
  Block b;
  if (size - at < kMarker) return b;
  const uint8_t* p = data + at;
  if (std::memcmp(p, kEnd, 4) == 0) {
    b.kind = Kind::end;
    b.next = at + kMarker;
    return b;
  }
  if (std::memcmp(p, kCompressed, 4) == 0) {
    if (size - at < kCompressedHeader) return b;
    b.decoded = readU32(p + 4);
    b.encoded = readU32(p + 8);
    b.body = at + kCompressedHeader;
    if (b.decoded == 0 || b.encoded == 0 || b.encoded > size - b.body) return b;
    if (b.decoded > size_t(LZ4_MAX_INPUT_SIZE) || b.encoded > size_t(LZ4_MAX_INPUT_SIZE)) return b;
    if (uint64_t(b.decoded) > kMaxRatio * b.encoded) return b;
    b.kind = Kind::compressed;
  } else if (std::memcmp(p, kRaw, 4) == 0) {
    if (size - at < kRawHeader) return b;
    b.decoded = b.encoded = readU32(p + 4);
    b.body = at + kRawHeader;
    if (b.decoded == 0 || b.encoded > size - b.body) return b;
    b.kind = Kind::raw;
  }
  b.next = b.body + b.encoded;
  return b;
}

}  // namespace

std::optional<std::vector<uint8_t>> encodeStream(const uint8_t* data, size_t size) {
  try {
    const size_t blocks = (size + kBlock - 1) / kBlock;
    const size_t slot = kCompressedHeader + size_t(LZ4_compressBound(int(kBlock)));
    std::vector<uint8_t> out(blocks * slot + kMarker);
    std::vector<size_t> used(blocks, 0);
    bool failed = false;
    // Each block compresses into its own slot; the slots are closed up afterwards. A 25 MB preview
    // takes ~20 ms on 15 threads against ~55 ms on one.
#pragma omp parallel for schedule(dynamic) reduction(|| : failed) if (blocks > 1)
    for (long i = 0; i < long(blocks); ++i) {
      const size_t start = size_t(i) * kBlock, n = std::min(kBlock, size - start);
      uint8_t* dst = out.data() + size_t(i) * slot;
      const int c = LZ4_compress_default(reinterpret_cast<const char*>(data + start),
                                         reinterpret_cast<char*>(dst + kCompressedHeader), int(n),
                                         int(slot - kCompressedHeader));
      if (c <= 0) {
        failed = true;
      } else if (size_t(c) + kCompressedHeader < n + kRawHeader) {
        std::memcpy(dst, kCompressed, 4);
        writeU32(dst + 4, uint32_t(n));
        writeU32(dst + 8, uint32_t(c));
        used[size_t(i)] = kCompressedHeader + size_t(c);
      } else {  // incompressible: stored as it is
        std::memcpy(dst, kRaw, 4);
        writeU32(dst + 4, uint32_t(n));
        std::memcpy(dst + kRawHeader, data + start, n);
        used[size_t(i)] = kRawHeader + n;
      }
    }
    if (failed) return std::nullopt;
    size_t end = 0;
    for (size_t i = 0; i < blocks; ++i) {
      std::memmove(out.data() + end, out.data() + i * slot, used[i]);  // never moves right
      end += used[i];
    }
    std::memcpy(out.data() + end, kEnd, 4);
    out.resize(end + kMarker);
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

std::optional<size_t> decodedStreamSize(const uint8_t* data, size_t size) {
  size_t total = 0, at = 0;
  for (;;) {
    const Block b = readBlock(data, size, at);
    if (b.kind == Kind::bad) return std::nullopt;
    if (b.kind == Kind::end) return b.next == size ? std::optional<size_t>(total) : std::nullopt;
    if (b.decoded > SIZE_MAX - total) return std::nullopt;
    total += b.decoded;
    at = b.next;
  }
}

bool decodeStream(const uint8_t* data, size_t size, uint8_t* out, size_t capacity) {
  size_t done = 0, at = 0;
  // One thread: a block may look back into the one before it. ~8 ms for a 25 MB preview, so a
  // parallel form is not worth its fallback.
  for (;;) {
    const Block b = readBlock(data, size, at);
    if (b.kind == Kind::bad) return false;
    if (b.kind == Kind::end) return b.next == size && done == capacity;
    if (b.decoded > capacity - done) return false;
    uint8_t* dst = out + done;
    if (b.kind == Kind::raw) {
      std::memcpy(dst, data + b.body, b.decoded);
    } else {
      const size_t dict = std::min(done, kWindow);
      const int n = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(data + b.body),
                                                  reinterpret_cast<char*>(dst), int(b.encoded), int(b.decoded),
                                                  reinterpret_cast<const char*>(dst - dict), int(dict));
      if (n < 0 || size_t(n) != b.decoded) return false;
    }
    done += b.decoded;
    at = b.next;
  }
}

}  // namespace kv::lz4
