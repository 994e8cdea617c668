/*
 * Spoils small valid JPEG, PNG and TIFF files and checks that the readers refuse them or at least
 * survive. The parameterised tests encode a fresh picture, cut it, overwrite bytes or put garbage
 * in it, and pass the result through one helper that calls the metadata, thumbnail and decode
 * entry points in turn. The remaining tests write headers whose dimensions far exceed the data
 * behind them and expect the decode to fail.
 */
#include <zlib.h>

#include <random>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;
using test::TempDir;

struct Kind {
  const char* name;
  ImageType type;
  PixelFormat format;
};
const Kind kKinds[] = {{"jpeg", ImageType::jpeg, PixelFormat::RGBA8},
                       {"png", ImageType::png, PixelFormat::RGBA16},
                       {"tiff", ImageType::tiff, PixelFormat::RGBA16}};

std::vector<uint8_t> validFile(const Kind& k) {
  WriteProperties p;
  TiffProperties t;
  t.software = "korvalinde";
  p.tiff = t;
  p.dpiWidth = p.dpiHeight = 240;
  auto bytes = encodeImage(test::gradient(64, 48, k.format, color::srgb(), k.type != ImageType::jpeg), k.type, p);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

// Every entry point on the bytes; returns whether pixels came out.
bool readEverything(const std::vector<uint8_t>& bytes) {
  auto src = ImageSource::fromMemory(bytes.data(), bytes.size());
  // A refusal at opening and a failed decode both come back as false, so callers need not care at
  // which stage the bytes were rejected.
  if (!src) return false;
  (void)src->count();
  (void)src->properties(0);
  (void)src->properties(1);
  ThumbnailOptions o;
  o.maxPixelSize = 16;
  o.createFromImageIfAbsent = true;
  o.applyOrientation = true;
  (void)src->thumbnail(0, o);
  return src->decode(0).has_value();
}

class Damaged : public ::testing::TestWithParam<Kind> {};

TEST_P(Damaged, TruncatedFilesFail) {
  const auto bytes = validFile(GetParam());
  // More than 400 bytes keeps each cut below inside the file and the subtractions from the size
  // above zero.
  ASSERT_GT(bytes.size(), 400u);
  // The undamaged file has to read, or the failures that follow would prove nothing.
  EXPECT_TRUE(readEverything(bytes));
  for (size_t cut : {size_t(1), size_t(8), size_t(40), size_t(200), bytes.size() / 2, bytes.size() - 30, bytes.size() - 2}) {
    std::vector<uint8_t> part(bytes.begin(), bytes.begin() + long(cut));
    EXPECT_FALSE(readEverything(part)) << "cut at " << cut;
  }
}

TEST_P(Damaged, FuzzedFilesNeverCrash) {
  const auto bytes = validFile(GetParam());
  // A fixed seed gives the same 300 damaged files on each run, so a crash can be repeated.
  std::mt19937 rng(1234);
  for (int round = 0; round < 300; ++round) {
    auto f = bytes;
    const int flips = 1 + int(rng() % 8);
    for (int i = 0; i < flips; ++i) {
      // Headers hold the interesting fields: aim most changes at the first kilobyte.
      size_t at = (rng() % 4 != 0) ? rng() % std::min<size_t>(f.size(), 1024) : rng() % f.size();
      f[at] = uint8_t(rng());
    }
    // The result is ignored: some changes leave a decodable picture, and only a crash counts as
    // failure.
    readEverything(f);
  }
}

TEST_P(Damaged, GarbageBehindTheNameFails) {
  const Kind& k = GetParam();
  TempDir dir;
  std::mt19937 rng(99);
  std::vector<uint8_t> junk(5000);
  for (auto& b : junk) b = uint8_t(rng());
  const char* ext = k.type == ImageType::jpeg ? "x.jpg" : k.type == ImageType::png ? "x.png" : "x.tif";
  test::writeBytes(dir.file(ext), junk);
  EXPECT_FALSE(ImageSource::open(dir.file(ext)));
  EXPECT_FALSE(readProperties(dir.file(ext)));
  // The right magic in front of garbage: opened, but nothing decodes.
  const auto good = validFile(k);
  // Eight bytes are the whole PNG signature, or a classic TIFF's byte order, magic number and
  // directory offset.
  std::vector<uint8_t> fake(good.begin(), good.begin() + 8);
  fake.insert(fake.end(), junk.begin(), junk.end());
  EXPECT_FALSE(readEverything(fake));
  test::writeBytes(dir.file("empty.jpg"), {});
  EXPECT_FALSE(ImageSource::open(dir.file("empty.jpg")));
  EXPECT_FALSE(ImageSource::open(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Types, Damaged, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

void put32be(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  v[at] = uint8_t(x >> 24); v[at + 1] = uint8_t(x >> 16); v[at + 2] = uint8_t(x >> 8); v[at + 3] = uint8_t(x);
}

// Headers that claim far more pixels than the file could hold are refused before allocating.
TEST(HugeClaims, PngHeader) {
  auto png = validFile(kKinds[1]);
  // IHDR follows the 8-byte signature: length, "IHDR", width, height, ..., CRC.
  put32be(png, 16, 200000);
  put32be(png, 20, 200000);
  // A PNG chunk's CRC covers its type and data, here 4 + 13 bytes from offset 12. Without the new
  // value the file could be refused for its checksum instead of its size.
  put32be(png, 29, uint32_t(crc32(0, png.data() + 12, 17)));
  auto src = ImageSource::fromMemory(png.data(), png.size());
  ASSERT_TRUE(src);
  auto p = src->properties(0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pixelWidth, 200000);
  EXPECT_FALSE(src->decode(0));
}

TEST(HugeClaims, JpegFrame) {
  auto jpg = validFile(kKinds[0]);
  for (size_t i = 2; i + 9 < jpg.size(); ++i)
    if (jpg[i] == 0xFF && (jpg[i + 1] == 0xC0 || jpg[i + 1] == 0xC1 || jpg[i + 1] == 0xC2)) {
      // After the two marker bytes come a two-byte length and one of precision, which puts the
      // height at i + 5 and the width at i + 7, both big-endian.
      jpg[i + 5] = 0xFF, jpg[i + 6] = 0xF0;  // height 65520
      jpg[i + 7] = 0xFF, jpg[i + 8] = 0xF0;  // width 65520
      break;
    }
  EXPECT_FALSE(readEverything(jpg));
}

TEST(HugeClaims, TiffStrips) {
  // Little-endian TIFF, one grey strip said to be 100000 × 100000 bytes long.
  std::vector<uint8_t> t = {'I', 'I', 42, 0, 8, 0, 0, 0};
  struct E { uint16_t tag, type; uint32_t count, value; };
  // Entries ascend by tag, as TIFF requires. The byte count stops at 4000000000 because 100000 ×
  // 100000 does not fit in 32 bits.
  const E entries[] = {{256, 4, 1, 100000}, {257, 4, 1, 100000}, {258, 3, 1, 8},        {259, 3, 1, 1},
                       {262, 3, 1, 1},      {273, 4, 1, 200},    {277, 3, 1, 1},        {278, 4, 1, 100000},
                       {279, 4, 1, 4000000000u}};
  auto le16 = [&](uint16_t v) { t.push_back(uint8_t(v)); t.push_back(uint8_t(v >> 8)); };
  auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) t.push_back(uint8_t(v >> (8 * i))); };
  le16(uint16_t(std::size(entries)));
  for (const E& e : entries) { le16(e.tag); le16(e.type); le32(e.count); le32(e.value); }
  le32(0);
  // Header and directory take 8 + 2 + 9 × 12 + 4 = 122 bytes; the strip begins at 200, so only 200
  // bytes of it exist.
  t.resize(400, 0x55);
  auto src = ImageSource::fromMemory(t.data(), t.size());
  ASSERT_TRUE(src);
  EXPECT_EQ(src->properties(0)->pixelWidth, 100000);
  EXPECT_FALSE(src->decode(0));
}

}  // namespace
}  // namespace kv::imageio
