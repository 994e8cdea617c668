/*
 * Checks how RAW reading fails and that it holds up under parallel use. Damaged files are made by
 * cutting a valid synthetic DNG, patching its header or writing seeded noise, and are then put
 * through both the header read and the full decode. The header read may succeed where the decode
 * fails, because some damage lies in the pixels alone. The remaining tests pin the failure kind
 * for each cause and compare decodes from several threads byte for byte.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "engine/platform/raw/RawFilter.hpp"
#include "tests/engine/raw/RawTestSupport.hpp"
#include "tests/engine/raw/TestDng.hpp"

namespace kv::raw {
namespace {

// A fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Works on its own copy, and the minimum keeps a large n from padding the file with zeros.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n) {
  b.resize(std::min(n, b.size()));
  return b;
}

// A header that promises width × height samples behind a few bytes of data.
std::vector<uint8_t> absurdDng(uint32_t width, uint32_t height) {
  test::TestDng d;
  auto bytes = test::dngBytes(d);
  // Patch ImageWidth (256) and ImageLength (257): their LONG values sit inline in the directory.
  const size_t count = bytes[8] | (bytes[9] << 8);
  // The directory starts at byte 8 with a two-byte count, and its entries of 12 bytes follow from
  // byte 10. An entry holds the tag at +0, the type at +2, the count at +4 and the value at +8, so
  // the first value sits in bytes 18 to 21.
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 10 + 12 * i;
    const int tag = bytes[e] | (bytes[e + 1] << 8);
    // Tag 278 is RowsPerStrip; it takes the new height too, so the strip layout agrees with the
    // promised image.
    if (tag == 256 || tag == 257 || tag == 278) {
      const uint32_t v = tag == 256 ? width : height;
      // Low byte first, as the file is little-endian: 60000 is 0xEA60 and is stored as 60 EA 00
      // 00.
      for (int k = 0; k < 4; ++k) bytes[e + 8 + k] = uint8_t(v >> (8 * k));
    }
  }
  return bytes;
}

struct DamagedCase {
  const char* name;
  const char* fileName;
  std::vector<uint8_t> bytes;
};

TEST(RawFilterFailures, DamagedFilesFailWithoutCrashing) {
  test::TestDng big;
  big.width = 200, big.height = 150;
  const auto whole = test::dngBytes(big);
  // The cut at 40 bytes ends inside the third directory entry, which spans bytes 34 to 45, while
  // the cut at half the file leaves the start of the directory in place.
  const DamagedCase cases[] = {
      {"truncated in the pixel data", "cut.dng", cut(whole, whole.size() / 2)},
      {"truncated in the directory", "head.dng", cut(whole, 40)},
      {"random bytes named dng", "noise.dng", randomBytes(20000, 1)},
      {"random bytes named cr2", "noise.cr2", randomBytes(20000, 2)},
      {"random bytes named nef", "noise.nef", randomBytes(20000, 3)},
      {"a TIFF header and nothing else", "bare.dng", {'I', 'I', 42, 0, 8, 0, 0, 0}},
      {"an empty file", "empty.nef", {}},
      {"absurd dimensions", "huge.dng", absurdDng(60000, 60000)},
      {"a camera-sized promise in a tiny file", "promise.dng", absurdDng(8000, 6000)},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.path(c.fileName);
    test::writeFile(path, c.bytes);
    const auto decoded = decodeRaw(path, test::proPhoto());
    EXPECT_FALSE(decoded.ok()) << c.name;
    EXPECT_FALSE(decoded.failure.message.empty()) << c.name;
    const auto info = readRawInfo(path);
    if (info.ok()) {
      // Some damage only shows in the pixels; the header must then still be sane.
      EXPECT_GT(info.value->nativeWidth, 0) << c.name;
      // The product is taken in 64 bits, since 60000 × 60000 = 3.6 billion does not fit a 32-bit
      // int.
      EXPECT_LE(int64_t(info.value->nativeWidth) * info.value->nativeHeight, int64_t(1) << 29) << c.name;
    }
  }
}

TEST(RawFilterFailures, KindsTellTheCallerWhatWentWrong) {
  test::TempDir dir;
  const std::string noise = dir.path("noise.cr2");
  test::writeFile(noise, randomBytes(5000, 9));
  EXPECT_EQ(decodeRaw(noise, test::proPhoto()).failure.kind, RawFailureKind::unsupported);
  EXPECT_EQ(readRawInfo(dir.path("missing.dng")).failure.kind, RawFailureKind::cannotRead);
  EXPECT_EQ(readRawInfo(dir.path("")).failure.kind, RawFailureKind::cannotRead);  // a folder

  test::TestDng big;
  big.width = 200, big.height = 150;
  const std::string truncated = dir.path("cut.dng");
  test::writeFile(truncated, cut(test::dngBytes(big), 30000));
  EXPECT_EQ(decodeRaw(truncated, test::proPhoto()).failure.kind, RawFailureKind::damaged);

  const std::string promise = dir.path("promise.dng");
  // 510 million pixels lie below the 2^29 bound of the test above, yet both calls must report the
  // file as too large.
  test::writeFile(promise, absurdDng(30000, 17000));
  EXPECT_EQ(readRawInfo(promise).failure.kind, RawFailureKind::tooLarge);
  EXPECT_EQ(decodeRaw(promise, test::proPhoto()).failure.kind, RawFailureKind::tooLarge);

  const std::string good = dir.path("good.dng");
  test::writeFile(good, test::dngBytes(test::TestDng{}));
  // The file itself is valid here, so these failures can come only from the request: no colour
  // space, a space other than the working one, or an 8-bit format.
  EXPECT_EQ(decodeRaw(good, nullptr).failure.kind, RawFailureKind::badRequest);
  EXPECT_EQ(decodeRaw(good, color::srgb()).failure.kind, RawFailureKind::badRequest);
  RawDecodeOptions eightBit;
  eightBit.format = img::PixelFormat::RGBA8;
  EXPECT_EQ(decodeRaw(good, test::proPhoto(), eightBit).failure.kind, RawFailureKind::badRequest);
}

TEST(RawFilterFailures, ConcurrentDecodesAgree) {
  test::TempDir dir;
  test::TestDng d;
  d.width = 120, d.height = 90;
  std::mt19937 rng(4);
  d.cfa.resize(size_t(d.width) * d.height);
  // Noise makes neighbouring pixels differ, so rows or buffers mixed up between threads would show
  // in the byte comparison.
  for (auto& s : d.cfa) s = uint16_t(rng() % 4000);
  const std::string path = dir.path("shared.dng");
  test::writeFile(path, test::dngBytes(d));
  const auto reference = decodeRaw(path, test::proPhoto());
  ASSERT_TRUE(reference.ok());
  const auto& ref = reference.value->bitmap;
  // Each thread counts in its own element, so no lock is needed; the counts are read after the
  // joins.
  std::vector<int> same(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        const auto r = decodeRaw(path, test::proPhoto());
        // The sizes are compared first because the byte comparison takes its length from the
        // reference alone.
        if (r.ok() && r.value->bitmap.width == ref.width && r.value->bitmap.height == ref.height &&
            std::equal(r.value->bitmap.data.get(), r.value->bitmap.data.get() + ref.rowBytes * ref.height,
                       ref.data.get()))
          ++same[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(same[t], 3) << "thread " << t;
}

}  // namespace
}  // namespace kv::raw
