/*
 * Checks the DNG writer and the noise estimate it stores, using synthetic mosaics whose black,
 * white, neutral and noise are known. The layout tests turn a bridge record into entries and
 * header bytes, then parse those with a small directory reader; no pixels are involved. The
 * writing tests put a file on disk and read it back through libtiff, the small reader or the raw
 * bridge. The noise tests compare the estimate with the model that fillNoisy put in. Because
 * fillNoisy scales by the record's black and white, tests that fill a mosaic and also change those
 * levels do so after filling.
 */
#include "engine/decode/camraw/LinearDng.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "engine/decode/camraw/NoiseProfile.hpp"
#include "engine/protocol/EngineError.hpp"

namespace kv::CameraRaw {
namespace {

namespace fs = std::filesystem;

// A bridge record over a mosaic the test owns.
struct Mosaic {
  // info.mosaic points into this buffer, so the vector must not be resized, and a copied Mosaic
  // would still point at the first one's samples.
  std::vector<uint16_t> samples;
  RawBridgeInfo info;

  Mosaic(int width, int height, int pattern = 2) : samples(size_t(width) * height, 0) {
    info.width = width;
    info.height = height;
    info.cfaWidth = info.cfaHeight = pattern;
    static const uint8_t kBayer[4] = {0, 1, 1, 2};
    // For a pattern of 6 the formula reduces to (row + column) % 3, diagonal stripes of the three
    // colours: row 0 is 0 1 2 0 1 2 and row 1 starts with 43 % 3 = 1.
    for (int i = 0; i < pattern * pattern; ++i)
      info.cfa[i] = pattern == 2 ? kBayer[i] : uint8_t((i * 7 + i / 6) % 3);
    info.blackWidth = info.blackHeight = 2;
    for (int i = 0; i < 4; ++i) info.black[i] = 512;
    info.white = 15000;
    info.neutral[0] = 0.5f, info.neutral[1] = 1, info.neutral[2] = 0.7f;
    info.mosaic = samples.data();
  }
};

// Noise whose variance on the normalised scale is s·x + o, on a level that rises down the rows.
void fillNoisy(Mosaic& m, double s, double o) {
  // The fixed seed gives the same noise on each run, so the tolerances in the tests do not meet
  // new random data.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> unit(0, 1);
  // Only the first black level is used, so the filled noise fits the model only while all four are
  // equal.
  const double black = m.info.black[0], range = m.info.white - black;
  for (int y = 0; y < m.info.height; ++y) {
    // Runs from 0.02 to just under 0.72. Halfway down it is 0.37, where s = 2e-4 and o = 4e-6 give
    // a variance of 7.8e-5, a deviation of about 0.0088 or 128 counts on a range of 14488.
    const double level = 0.02 + 0.7 * y / m.info.height;
    for (int x = 0; x < m.info.width; ++x) {
      const double v = level + std::sqrt(s * level + o) * unit(rng);
      // Clamping comes before the cast, since a negative or too large value would wrap around in
      // 16 bits.
      m.samples[size_t(y) * m.info.width + x] = uint16_t(std::clamp(std::lround(black + v * range), 0L, 65535L));
    }
  }
}

// A minimal reader of one little-endian directory, so values are checked as stored.
struct ReadEntry {
  uint16_t type = 0;
  uint32_t count = 0;
  std::vector<uint8_t> value;
  uint32_t valueOffset = 0;  // 0 when inline
};
// The top byte is widened to unsigned first, because shifting a byte of 128 or more by 24 would
// overflow a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::map<uint16_t, ReadEntry> readDirectory(const std::vector<uint8_t>& file, std::vector<uint16_t>* order = nullptr) {
  // Bytes per value, indexed by TIFF type code: 3 is a 2-byte short, 5 and 10 are 8-byte
  // rationals, 12 is a double. A 0 marks a code this reader does not handle, whose value comes out
  // empty.
  static const int kSize[13] = {0, 1, 1, 2, 4, 8, 0, 0, 0, 0, 8, 0, 8};
  std::map<uint16_t, ReadEntry> out;
  const uint32_t ifd = le32(&file[4]);
  const uint16_t n = le16(&file[ifd]);
  for (uint16_t i = 0; i < n; ++i) {
    // The directory starts with a 2-byte count, then 12 bytes per entry: tag, type, count and a
    // 4-byte value field.
    const uint8_t* e = &file[ifd + 2 + 12 * i];
    ReadEntry r;
    r.type = le16(e + 2);
    r.count = le32(e + 4);
    const size_t bytes = size_t(kSize[r.type]) * r.count;
    const uint8_t* v = e + 8;
    // The value field holds the value itself if it fits in 4 bytes, otherwise its file offset.
    // Four pattern bytes are inline, while four rationals take 32 bytes and are stored elsewhere.
    if (bytes > 4) {
      r.valueOffset = le32(e + 8);
      v = &file[r.valueOffset];
    }
    r.value.assign(v, v + bytes);
    out[le16(e)] = r;
    // The map sorts by tag and merges duplicates, so the order in the file has to be recorded
    // separately.
    if (order) order->push_back(le16(e));
  }
  return out;
}
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Returns the bytes before the pixel strip only, which is why a test can compare the strip offset
// with this size.
std::vector<uint8_t> fileOf(const Mosaic& m, const std::optional<CropRect>& crop,
                            const std::optional<std::array<double, 6>>& noise) {
  return layoutDNG(nativeDNGEntries(m.info, crop, noise));
}

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string t = (fs::temp_directory_path() / "kv-lineardng-XXXXXX").string();
    dir_ = mkdtemp(t.data());
  }
  ~ScratchFolder() { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (fs::path(dir_) / name).string(); }

 private:
  std::string dir_;
};

// The crop adds two entries and the noise profile one, so 29 grows to 31, 30 or 32. TIFF wants the
// tags in ascending order, which the map alone could not show.
TEST(LinearDng, EntryCountsFollowCropAndNoiseProfile) {
  Mosaic m(16, 16);
  const std::array<double, 6> noise{1e-4, 1e-6, 1e-4, 1e-6, 1e-4, 1e-6};
  const CropRect crop{2, 2, 12, 12};
  struct Case { bool crop, noise; size_t entries; } cases[] = {
      {false, false, 29}, {false, true, 30}, {true, false, 31}, {true, true, 32}};
  for (const Case& c : cases) {
    const auto file = fileOf(m, c.crop ? std::optional(crop) : std::nullopt, c.noise ? std::optional(noise) : std::nullopt);
    std::vector<uint16_t> order;
    const auto dir = readDirectory(file, &order);
    EXPECT_EQ(dir.size(), c.entries);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(dir.count(50719), c.crop ? 1u : 0u);
    EXPECT_EQ(dir.count(51041), c.noise ? 1u : 0u);
  }
}

TEST(LinearDng, LayoutPadsOddValuesAndPointsTheStripPastTheValueArea) {
  Mosaic m(16, 16);
  const auto file = fileOf(m, std::nullopt, std::nullopt);
  const auto dir = readDirectory(file);
  ASSERT_EQ(file[0], 'I');
  ASSERT_EQ(le16(&file[2]), 42);
  EXPECT_EQ(le32(&file[4]), 8u);
  // The header takes 8 bytes, the count 2, the entries 12 each and the next-directory offset 4, so
  // values begin at 14 + 12n. With 29 entries that is 362, and Model follows at 372 after the 9
  // bytes of Make and one of padding.
  const size_t n = dir.size();
  EXPECT_EQ(le32(&file[10 + 12 * n]), 0u);  // no next directory

  // Make (9 bytes) leads the value area and is followed by a padding byte before Model.
  EXPECT_EQ(dir.at(271).valueOffset, 14 + 12 * n);
  EXPECT_EQ(dir.at(272).valueOffset, 14 + 12 * n + 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.at(271).value.data())), "Morvetch");
  EXPECT_EQ(dir.at(50708).count, 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dir.at(50708).value.data())), "Morvetch Linear");
  EXPECT_EQ(le32(dir.at(273).value.data()), file.size());  // the strip follows the header directly
  EXPECT_EQ(le32(dir.at(279).value.data()), 16u * 16u * 2u);
}

TEST(LinearDng, PatternBlackAndMatricesAreWrittenAsStated) {
  Mosaic bayer(16, 16);
  // Levels are stored in thousandths: 511.9996 becomes 511999.6 and must round to 512000, where
  // truncation would give 511999.
  bayer.info.black[0] = 511.9996f;
  // With a neutral of 1 the row scaling drops out, so the stored matrix can be compared with the
  // plain one.
  bayer.info.neutral[0] = bayer.info.neutral[1] = bayer.info.neutral[2] = 1;
  auto dir = readDirectory(fileOf(bayer, std::nullopt, std::nullopt));
  EXPECT_EQ(dir.at(33421).value, (std::vector<uint8_t>{2, 0, 2, 0}));
  EXPECT_EQ(dir.at(33422).count, 4u);
  EXPECT_EQ(dir.at(33422).valueOffset, 0u);  // inline
  EXPECT_EQ(dir.at(33422).value, (std::vector<uint8_t>{0, 1, 1, 2}));
  ASSERT_EQ(dir.at(50714).count, 4u);
  EXPECT_EQ(le32(&dir.at(50714).value[0]), 512000u);
  EXPECT_EQ(le32(&dir.at(50714).value[4]), 1000u);
  EXPECT_EQ(le32(dir.at(50717).value.data()), 15000u);

  // Neutral (1, 1, 1): ColorMatrix1 is the inverse of the ProPhoto matrix.
  const auto& x2p = xyzToProPhotoMatrix();
  EXPECT_NEAR(x2p[0], 1.3459434, 1e-6);
  EXPECT_NEAR(x2p[4], 1.5081673, 1e-6);
  for (int i = 0; i < 9; ++i) {
    const int32_t num = int32_t(le32(&dir.at(50721).value[8 * i]));
    EXPECT_EQ(le32(&dir.at(50721).value[8 * i + 4]), 10000000u);
    EXPECT_EQ(num, int32_t(std::llround(x2p[i] * 1e7))) << i;
  }
  EXPECT_LT(int32_t(le32(&dir.at(50721).value[8])), 0);  // negatives as two's complement
  EXPECT_EQ(le32(&dir.at(50964).value[0]), 7976749u);
  EXPECT_EQ(le16(dir.at(50778).value.data()), 23);

  // 36 pattern bytes do not fit in the entry, so this case also covers a pattern stored by offset.
  Mosaic xtrans(36, 36, 6);
  dir = readDirectory(fileOf(xtrans, std::nullopt, std::nullopt));
  EXPECT_EQ(dir.at(33421).value, (std::vector<uint8_t>{6, 0, 6, 0}));
  ASSERT_EQ(dir.at(33422).count, 36u);
  EXPECT_EQ(0, std::memcmp(dir.at(33422).value.data(), xtrans.info.cfa, 36));
}

TEST(LinearDng, ColorMatrixScalesRowsByTheNeutral) {
  Mosaic m(16, 16);
  const auto dir = readDirectory(fileOf(m, std::nullopt, std::nullopt));
  const auto& x2p = xyzToProPhotoMatrix();
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const double v = int32_t(le32(&dir.at(50721).value[8 * (3 * r + c)])) / 1e7;
      // Entries are stored in steps of 1e-7, so rounding alone can move a value by half a step.
      EXPECT_NEAR(v, x2p[3 * r + c] * m.info.neutral[r], 1e-7);
    }
  // The neutral is stored in millionths. Each rational takes 8 bytes, so the third numerator
  // starts at byte 16.
  EXPECT_EQ(le32(&dir.at(50728).value[0]), 500000u);
  EXPECT_EQ(le32(&dir.at(50728).value[16]), 700000u);
}

TEST(LinearDng, WrittenFileReadsBackThroughLibtiff) {
  ScratchFolder dir;
  Mosaic m(300, 280);
  fillNoisy(m, 2e-4, 4e-6);
  const std::string path = dir.path("a.dng");
  // The crop is only recorded in tags: the image size read back below is still the full 300 x 280.
  writeNativeDNG(m.info, CropRect{4, 6, 290, 270}, path);

  TIFF* tif = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  uint32_t w = 0, h = 0;
  uint16_t bps = 0, photometric = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  EXPECT_EQ(w, 300u);
  EXPECT_EQ(h, 280u);
  EXPECT_EQ(bps, 16);
  // 32803 is the photometric code for a colour filter array.
  EXPECT_EQ(photometric, 32803);
  char* unique = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_UNIQUECAMERAMODEL, &unique));
  EXPECT_STREQ(unique, "Morvetch Linear");
  std::vector<uint16_t> row(w);
  // First, middle and last row, so a wrong strip offset or row length would show.
  for (uint32_t y : {0u, 141u, 279u}) {
    ASSERT_EQ(TIFFReadScanline(tif, row.data(), y), 1);
    EXPECT_EQ(0, std::memcmp(row.data(), &m.samples[size_t(y) * w], w * 2)) << y;
  }
  TIFFClose(tif);

  const auto entries = readDirectory(readFile(path));
  EXPECT_EQ(le32(&entries.at(50719).value[0]), 4u);
  EXPECT_EQ(le32(&entries.at(50720).value[4]), 270u);
  ASSERT_EQ(entries.count(51041), 1u);
  double profile[6];
  std::memcpy(profile, entries.at(51041).value.data(), sizeof profile);
  // The writer takes no profile and measures its own. The estimate is repeatable, so the stored
  // doubles must match exactly, without a tolerance.
  const auto expected = estimateNoiseProfile(m.info);
  ASSERT_TRUE(expected);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(profile[i], (*expected)[i]);
}

TEST(LinearDng, BridgeReadsBackWhatWasWritten) {
  ScratchFolder dir;
  struct Case { const char* name; int pattern; } cases[] = {{"Bayer", 2}, {"X-Trans", 6}};
  for (const Case& c : cases) {
    Mosaic m(300, 264, c.pattern);
    fillNoisy(m, 2e-4, 4e-6);
    // Four different levels (500, 504, 508, 512) make a swapped or transposed table visible. They
    // are set after fillNoisy, which scaled with the first level.
    for (int i = 0; i < 4; ++i) m.info.black[i] = 500 + 4 * i;
    const std::string path = dir.path(c.pattern == 2 ? "bayer.dng" : "xtrans.dng");
    writeNativeDNG(m.info, std::nullopt, path);

    RawBridgeInfo back;
    char error[256] = {};
    ASSERT_EQ(rawDecodeMosaic(path.c_str(), &back, error, sizeof error), rawBridgeOK) << c.name << ": " << error;
    EXPECT_EQ(back.width, 300) << c.name;
    EXPECT_EQ(back.height, 264) << c.name;
    EXPECT_EQ(back.cfaWidth, c.pattern) << c.name;
    EXPECT_EQ(0, std::memcmp(back.cfa, m.info.cfa, size_t(c.pattern * c.pattern))) << c.name;
    EXPECT_FLOAT_EQ(back.white, 15000) << c.name;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(back.neutral[i], m.info.neutral[i], 1e-5) << c.name;
    // Each photosite's black level is the one written for its place in the 2 x 2 table.
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) {
        // The index uses the dimensions of the returned table, so a 2 x 2 table repeated to a
        // larger size passes too. Six rows and columns cover a whole X-Trans period.
        const float got = back.black[(y % back.blackHeight) * back.blackWidth + (x % back.blackWidth)];
        EXPECT_FLOAT_EQ(got, m.info.black[(y % 2) * 2 + (x % 2)]) << c.name << " " << x << "," << y;
      }
    ASSERT_NE(back.mosaic, nullptr);
    EXPECT_EQ(0, std::memcmp(back.mosaic, m.samples.data(), m.samples.size() * 2)) << c.name;
    // The bridge allocated this mosaic, so it is handed back once the last comparison is done.
    rawFreeMosaic(&back);
  }
}

TEST(LinearDng, WriteFailuresCarryTheirTexts) {
  ScratchFolder dir;
  Mosaic m(16, 16);
  RawBridgeInfo empty = m.info;
  empty.mosaic = nullptr;
  try {
    writeNativeDNG(empty, std::nullopt, dir.path("none.dng"));
    FAIL();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "沒有原始資料");
  }
  EXPECT_FALSE(fs::exists(dir.path("none.dng")));

  // An existing name is never written through (work files are created exclusively).
  const std::string taken = dir.path("taken.dng");
  std::ofstream(taken) << "x";
  // Two ways to fail at opening: the name is already taken, or its parent folder does not exist.
  for (const std::string& path : {taken, dir.path("missing/folder.dng")}) {
    try {
      writeNativeDNG(m.info, std::nullopt, path);
      FAIL() << path;
    } catch (const EngineError& e) {
      EXPECT_EQ(e.description(), "暫存 DNG 寫不了：" + path);
    }
  }
  // Still the one byte written above, so the failed attempt did not truncate the file either.
  EXPECT_EQ(readFile(taken).size(), 1u);
}

TEST(LinearDng, NoiseDebugLinePrintsTheProfile) {
  ScratchFolder dir;
  Mosaic small(64, 64);  // too small to measure
  // The value is blank, so it is the variable's presence that turns the line on.
  setenv("KV_NOISE_DEBUG", "", 1);
  testing::internal::CaptureStderr();
  writeNativeDNG(small.info, std::nullopt, dir.path("small.dng"));
  const std::string none = testing::internal::GetCapturedStderr();
  Mosaic big(320, 320);
  fillNoisy(big, 2e-4, 4e-6);
  testing::internal::CaptureStderr();
  writeNativeDNG(big.info, std::nullopt, dir.path("big.dng"));
  const std::string some = testing::internal::GetCapturedStderr();
  unsetenv("KV_NOISE_DEBUG");

  // rfind with position 0 matches only at the start of the text, so a result of 0 means "begins
  // with".
  EXPECT_EQ(none.rfind("[camraw] NoiseProfile [\"量不到\"] ", 0), 0u) << none;
  EXPECT_EQ(none.substr(none.size() - 4), " ms\n");
  EXPECT_EQ(some.rfind("[camraw] NoiseProfile [\"", 0), 0u) << some;
  EXPECT_NE(some.find("e-0"), std::string::npos);
  // Six quoted numbers give 12 quotation marks and 5 commas between them.
  EXPECT_EQ(std::count(some.begin(), some.end(), '"'), 12);
  EXPECT_EQ(std::count(some.begin(), some.end(), ','), 5);
}

TEST(NoiseProfile, RecoversTheNoiseModelOfASyntheticMosaic) {
  struct Case { double s, o; } cases[] = {{2e-4, 4e-6}, {5e-5, 1e-6}};
  for (const Case& c : cases) {
    Mosaic m(1024, 768);
    fillNoisy(m, c.s, c.o);
    const auto p = estimateNoiseProfile(m.info);
    ASSERT_TRUE(p);
    for (int colour = 0; colour < 3; ++colour) {
      // The profile holds slope and offset in turn for each colour. For s = 2e-4 the slope may be
      // off by 3e-5; for o = 4e-6 the offset may be off by 4e-6, wider in proportion because it is
      // so small.
      EXPECT_NEAR((*p)[2 * colour], c.s, 0.15 * c.s) << colour;
      EXPECT_NEAR((*p)[2 * colour + 1], c.o, 0.5 * c.o + 2e-6) << colour;
    }
    EXPECT_EQ(*p, *estimateNoiseProfile(m.info));  // fixed sampling: the same profile every time
  }
}

TEST(NoiseProfile, AbsentWhenTheMosaicCannotBeMeasured) {
  // A side of 256 is too short even when the other is 600, so each direction gets its own mosaic.
  Mosaic narrow(256, 600), low(600, 256), flat(600, 600), bright(600, 600), noWhite(600, 600);
  fillNoisy(narrow, 2e-4, 4e-6);
  fillNoisy(low, 2e-4, 4e-6);
  for (auto& s : flat.samples) s = 512;      // mean 0: every cell is too dark
  // (14900 - 512) / 14488 is about 0.993.
  for (auto& s : bright.samples) s = 14900;  // above 0.95 of the range
  fillNoisy(noWhite, 2e-4, 4e-6);
  // Set after filling, which needs a real range. White now lies below black, so the range is
  // negative.
  noWhite.info.white = 0;
  for (const Mosaic* m : {&narrow, &low, &flat, &bright, &noWhite}) EXPECT_FALSE(estimateNoiseProfile(m->info));
  RawBridgeInfo none = narrow.info;
  none.mosaic = nullptr;
  EXPECT_FALSE(estimateNoiseProfile(none));
}

TEST(NoiseProfile, OneColourShortOfPairsMakesTheWholeProfileAbsent) {
  // Blue photosites only in a narrow band of rows: too few usable cells for blue.
  Mosaic m(640, 640);
  fillNoisy(m, 2e-4, 4e-6);
  // Odd rows and columns are the blue photosites of this pattern. Setting them to black up to row
  // 599 leaves blue only the 20 odd rows from 601 to 639, while red and green keep the whole
  // field.
  for (int y = 1; y < 600; y += 2)
    for (int x = 1; x < 640; x += 2) m.samples[size_t(y) * 640 + x] = 512;
  EXPECT_FALSE(estimateNoiseProfile(m.info));
}

}  // namespace
}  // namespace kv::CameraRaw
