/*
 * Checks the path from a camera RAW file to a RawBridgeInfo and on to the values the engine uses.
 * The rawbridge fill functions get hand-made LibRaw numbers, rawInfo and rawDecodeMosaic get a
 * real DNG and damaged files, and the CameraRaw functions turn a filled info into a name and a
 * crop. Failures come back as a code plus text in the caller's buffer. A mosaic from
 * rawDecodeMosaic stays with its info until rawFreeMosaic releases it.
 */
#include <gtest/gtest.h>
#include <libraw/libraw_const.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/camraw/LibRawBridge.hpp"
#include "engine/decode/camraw/LibRawBridgeFill.hpp"

#include "tests/engine/TestData.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kRealDng = kvtest::testDataPath("colorchart-canon550d.dng");

// RGGB as LibRaw numbers it: the second green is 3.
int rggb(int row, int column) {
  static const int kColours[2][2] = {{0, 1}, {3, 2}};
  return kColours[row % 2][column % 2];
}

// Owns a temporary folder for one test; the destructor deletes it with everything in it, including
// files made there by other means, such as the pipe.
class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "kv-bridge-XXXXXX").string();
    // mkdtemp replaces the X's inside the string it is given, so it needs a writable buffer, and
    // the resulting path is copied into dir_.
    dir_ = mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string write(const char* name, const std::vector<char>& bytes) const {
    const std::string p = (fs::path(dir_) / name).string();
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the path is returned. Empty input still creates the file.
    std::ofstream(p, std::ios::binary).write(bytes.data(), long(bytes.size()));
    return p;
  }

 private:
  std::string dir_;
};

std::vector<char> readFile(const std::string& path) { return kvtest::readTestData(path); }

TEST(LibRawBridgeFill, BlackTableFollowsThePatternOrFallsBackToItsMean) {
  std::vector<unsigned> eightByEight(64);
  for (unsigned i = 0; i < 64; ++i) eightByEight[i] = i % 16;  // mean 7.5
  struct Case {
    const char* name;
    unsigned rows, columns;           // LibRaw's black pattern
    std::vector<unsigned> pattern;
    float want00, want01, want11;     // on the 2 x 2 table
  } cases[] = {
      {"no pattern: the per-colour values", 0, 0, {}, 110, 120, 130},
      {"1 x 1 pattern: widened to the colour pattern", 1, 1, {7}, 117, 127, 137},
      {"2 x 2 pattern", 2, 2, {7, 8, 9, 10}, 117, 128, 140},
      {"8 x 8 pattern: too large, its mean", 8, 8, eightByEight, 117.5f, 127.5f, 137.5f},
  };
  // Each wanted value is the common black, the colour's own black and the pattern entry added up.
  // For the 2 x 2 pattern, the top left gives 100 + 10 + 7 = 117 and the bottom right 100 + 30 +
  // 10 = 140. The 8 x 8 pattern adds its mean instead: 100 + 10 + 7.5 = 117.5.
  for (const Case& c : cases) {
    std::vector<unsigned> cblack(LIBRAW_CBLACK_SIZE, 0);
    // Entries 1 and 3 are the two greens and get the same value, matching the colour numbers rggb
    // returns.
    cblack[0] = 10, cblack[1] = 20, cblack[2] = 30, cblack[3] = 20;  // per colour, on top of black 100
    // LibRaw keeps the pattern's size in entries 4 and 5 and its values from entry 6 on.
    cblack[4] = c.rows, cblack[5] = c.columns;
    std::copy(c.pattern.begin(), c.pattern.end(), cblack.begin() + 6);
    RawBridgeInfo info;
    // The colour pattern's size goes in before the call, because a missing or 1 x 1 black pattern
    // is expected back at that size.
    info.cfaWidth = info.cfaHeight = 2;
    rawbridge::fillBlack(100, cblack.data(), rggb, info);
    EXPECT_EQ(info.blackWidth, 2) << c.name;
    EXPECT_EQ(info.blackHeight, 2) << c.name;
    EXPECT_FLOAT_EQ(info.black[0], c.want00) << c.name;
    EXPECT_FLOAT_EQ(info.black[1], c.want01) << c.name;
    EXPECT_FLOAT_EQ(info.black[3], c.want11) << c.name;
  }
}

// The neutral is the reciprocal of the multipliers, scaled so that its largest value is 1. Camera
// values 2, 1, 1.5 give 0.5, 1, 0.667. One zero among the first three drops the whole set rather
// than mixing two sources: daylight values 1, 2, 4 then give 1, 0.5, 0.25. The fourth multiplier
// may be zero without such an effect.
TEST(LibRawBridgeFill, NeutralFromCameraThenDaylightMultipliers) {
  struct Case {
    const char* name;
    float cam[4], pre[4];
    float want[3];
  } cases[] = {
      {"camera multipliers", {2, 1, 1.5f, 1}, {9, 9, 9, 9}, {0.5f, 1, 1 / 1.5f}},
      {"a zero camera multiplier: daylight for all three", {2, 0, 1.5f, 1}, {1, 2, 4, 0}, {1, 0.5f, 0.25f}},
      {"zero there too: (1, 1, 1)", {0, 1, 1, 0}, {1, 0, 1, 0}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    RawBridgeInfo info;
    rawbridge::fillNeutral(c.cam, c.pre, info);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(info.neutral[i], c.want[i]) << c.name << " " << i;
  }
}

// fillPattern returns null on success and otherwise the reason as text, which callers can pass on
// to the user.
TEST(LibRawBridgeFill, PatternLayouts) {
  RawBridgeInfo info;
  EXPECT_STREQ(rawbridge::fillPattern(0, 3, false, rggb, info), "not a three-color mosaic RAW");
  EXPECT_STREQ(rawbridge::fillPattern(0x94949494, 4, false, rggb, info), "not a three-color mosaic RAW");
  EXPECT_STREQ(rawbridge::fillPattern(0x94949494, 3, true, rggb, info),
               "rotated Fujifilm SuperCCD RAW is not supported");
  EXPECT_STREQ(rawbridge::fillPattern(1, 3, false, rggb, info), "unsupported color filter layout");
  // Rows 0 to 3 match a plain 2 x 2 layout and row 4 takes row 5's colours, so a check that looked
  // at the first four rows alone would accept it.
  const auto changesAtRow4 = [](int r, int c) { return r >= 4 ? rggb(r + 1, c) : rggb(r, c); };
  EXPECT_STREQ(rawbridge::fillPattern(0x94949494, 3, false, changesAtRow4, info), "unsupported color filter layout");

  ASSERT_EQ(rawbridge::fillPattern(0x94949494, 3, false, rggb, info), nullptr);
  EXPECT_EQ(info.cfaWidth, 2);
  EXPECT_EQ(std::vector<int>(info.cfa, info.cfa + 4), (std::vector<int>{0, 1, 1, 2}));  // second green as 1

  // As 6r is divisible by 3, the colour is simply c % 3. The last of the 36 entries is row 5,
  // column 5, which gives 2.
  const auto xtrans = [](int r, int c) { return (r * 6 + c) % 3; };
  ASSERT_EQ(rawbridge::fillPattern(9, 3, false, xtrans, info), nullptr);
  EXPECT_EQ(info.cfaWidth, 6);
  EXPECT_EQ(info.cfaHeight, 6);
  EXPECT_EQ(info.cfa[35], 35 % 3);
}

// The crop arrives in full sensor coordinates and is stored relative to the visible area, whose
// margins here are 10 and 4. Left 12 and top 8 become 2 and 4. Height 60 ends exactly at 64 and is
// kept, while 61 ends at 65 and is dropped; width 99 ends at 101, past 100.
TEST(LibRawBridgeFill, InsetCropMustLieInsideTheVisibleArea) {
  struct Case { const char* name; int left, top, w, h; bool kept; } cases[] = {
      {"inside", 12, 8, 90, 60, true},
      {"no size", 12, 8, 0, 60, false},
      {"unset marker", 65535, 8, 90, 60, false},
      {"left of the margin", 9, 8, 90, 60, false},
      {"past the right edge", 12, 8, 99, 60, false},
      {"past the bottom", 12, 8, 90, 61, false},
  };
  for (const Case& c : cases) {
    RawBridgeInfo info;
    info.width = 100, info.height = 64;
    rawbridge::fillCrop(c.left, c.top, c.w, c.h, 10, 4, info);
    // A refused crop shows as a cropWidth that is not above zero.
    EXPECT_EQ(info.cropWidth > 0, c.kept) << c.name;
    if (c.kept) {
      EXPECT_EQ(info.cropX, 2);
      EXPECT_EQ(info.cropY, 4);
    }
  }
}

TEST(LibRawBridge, RealCameraDngInfoAndMosaic) {
  RawBridgeInfo info;
  char error[256] = {};
  ASSERT_EQ(rawInfo(kRealDng.c_str(), &info, error, sizeof error), rawBridgeOK) << error;
  EXPECT_STREQ(info.make, "Canon");
  EXPECT_STREQ(info.model, "EOS Kiss X4");  // the 550D's Japanese name, as the file states it
  EXPECT_EQ(CameraRaw::cameraName(info), "Canon EOS Kiss X4");
  EXPECT_GE(info.width, 1734);
  EXPECT_GE(info.height, 1156);
  EXPECT_EQ(info.cfaWidth, 2);
  EXPECT_EQ(info.cfaHeight, 2);
  // Counting the colours instead of comparing the table accepts any of the orders a 2 x 2 mosaic
  // can start with, as long as there are two greens.
  int counts[3] = {};
  for (int i = 0; i < 4; ++i) ++counts[info.cfa[i]];
  EXPECT_EQ(counts[0], 1);
  EXPECT_EQ(counts[1], 2);
  EXPECT_EQ(counts[2], 1);
  EXPECT_GE(info.blackWidth, 1);
  EXPECT_GT(info.black[0], 0);
  EXPECT_LT(info.black[0], 4096);
  EXPECT_GT(info.white, 4 * info.black[0]);
  EXPECT_LE(info.white, 65535);
  EXPECT_FLOAT_EQ(std::max({info.neutral[0], info.neutral[1], info.neutral[2]}), 1.0f);
  // Reading the info alone allocates no mosaic, so this info needs no release.
  EXPECT_EQ(info.mosaic, nullptr);

  RawBridgeInfo full;
  ASSERT_EQ(rawDecodeMosaic(kRealDng.c_str(), &full, error, sizeof error), rawBridgeOK) << error;
  ASSERT_NE(full.mosaic, nullptr);
  EXPECT_EQ(full.width, info.width);
  EXPECT_STREQ(full.model, info.model);
  double sum = 0;
  uint16_t largest = 0;
  // The index is a long because width times height may exceed an int. The odd step makes samples
  // alternate between even and odd positions instead of staying on one parity.
  for (long i = 0; i < long(full.width) * full.height; i += 97) {
    sum += full.mosaic[i];
    largest = std::max(largest, full.mosaic[i]);
  }
  EXPECT_GT(sum / (double(full.width) * full.height / 97), full.black[0]);  // light reached the sensor
  EXPECT_LE(largest, full.white + 1);
  // Release sets the pointer to null, and both a second release and a null info have to be
  // accepted.
  rawFreeMosaic(&full);
  EXPECT_EQ(full.mosaic, nullptr);
  rawFreeMosaic(&full);
  rawFreeMosaic(nullptr);
}

TEST(LibRawBridge, DamagedFilesFailWithLibRawsText) {
  Scratch dir;
  const std::vector<char> real = readFile(kRealDng);
  // Makes sure the cuts below, at 2000 bytes and at a third of the file, lie inside it and leave
  // the sensor data incomplete.
  ASSERT_GT(real.size(), 100000u);
  std::vector<char> garbage(200000);
  // Multiplying by a large odd number scatters the bits, giving noise that is the same on every
  // run.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 2654435761u) >> 13);
  const std::string truncatedHeader = dir.write("head.dng", std::vector<char>(real.begin(), real.begin() + 2000));
  const std::string truncatedData = dir.write("cut.dng", std::vector<char>(real.begin(), real.begin() + real.size() / 3));
  const std::string noise = dir.write("noise.cr2", garbage);
  const std::string empty = dir.write("empty.nef", {});

  const std::string pipe = (fs::path(noise).parent_path() / "pipe.dng").string();
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);  // would block a reader that opened it
  // The file cut after its header is left out here because its info can still be read; it joins
  // the mosaic loop below. The last path names a file that was never made.
  for (const std::string& path : {noise, empty, pipe, (fs::path(noise).parent_path() / "gone.dng").string()}) {
    RawBridgeInfo info;
    char error[256] = {};
    EXPECT_EQ(rawInfo(path.c_str(), &info, error, sizeof error), rawBridgeLibRawFailed) << path;
    EXPECT_GT(std::strlen(error), 0u) << path;
    EXPECT_FALSE(CameraRaw::info(path)) << path;
  }
  // The header alone reads; the sensor data does not.
  for (const std::string& path : {truncatedHeader, noise, empty}) {
    RawBridgeInfo info;
    char error[256] = {};
    EXPECT_EQ(rawDecodeMosaic(path.c_str(), &info, error, sizeof error), rawBridgeLibRawFailed) << path;
    EXPECT_GT(std::strlen(error), 0u) << path;
    EXPECT_EQ(info.mosaic, nullptr);
    // Releasing after a failed decode is allowed, so callers can clean up the same way on both
    // outcomes.
    rawFreeMosaic(&info);
  }
  // Cut sensor data: LibRaw either fills the gap or fails; never a crash, and the mosaic is released.
  RawBridgeInfo info;
  char error[256] = {};
  const int code = rawDecodeMosaic(truncatedData.c_str(), &info, error, sizeof error);
  EXPECT_TRUE(code == rawBridgeOK || code == rawBridgeLibRawFailed) << code << " " << error;
  rawFreeMosaic(&info);
}

TEST(LibRawBridge, MessagesAreCutToTheBuffer) {
  Scratch dir;
  const std::string path = dir.write("x.dng", std::vector<char>(10, 'x'));
  RawBridgeInfo info;
  char small[8];
  // With no zero byte in the buffer beforehand, the terminator that strlen finds has to come from
  // the bridge: seven characters and a NUL.
  std::memset(small, '#', sizeof small);
  EXPECT_NE(rawInfo(path.c_str(), &info, small, sizeof small), rawBridgeOK);
  EXPECT_EQ(std::strlen(small), 7u);
  char untouched[4] = {'a', 'b', 'c', 'd'};
  // A size of zero leaves no room even for a NUL, so nothing may be written; a null buffer below
  // must be ignored whatever its stated size.
  EXPECT_NE(rawInfo(path.c_str(), &info, untouched, 0), rawBridgeOK);
  EXPECT_EQ(untouched[0], 'a');
  EXPECT_NE(rawInfo(path.c_str(), &info, nullptr, 256), rawBridgeOK);
}

TEST(CameraRawInfo, ExtensionAndReadability) {
  const auto real = CameraRaw::info(kRealDng);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->camera, "Canon EOS Kiss X4");
  EXPECT_DOUBLE_EQ(std::max({real->neutral[0], real->neutral[1], real->neutral[2]}), 1.0);

  Scratch dir;
  const std::vector<char> bytes = readFile(kRealDng);
  ASSERT_FALSE(bytes.empty());
  EXPECT_TRUE(CameraRaw::info(dir.write("UPPER.DNG", bytes)));  // lower-cased first
  // The bytes are the same good DNG as above, so it is the missing RAW extension that causes the
  // refusal.
  EXPECT_FALSE(CameraRaw::info(dir.write("renamed.tif", bytes)));
  EXPECT_FALSE(CameraRaw::info(dir.write("noext", bytes)));
}

// The space appears when both parts have text. A byte that is not valid UTF-8 becomes the
// replacement character, written as EF BF BD.
TEST(CameraRawName, MakeAndModelJoinedWithoutEmptyParts) {
  struct Case { const char* make; const char* model; const char* want; } cases[] = {
      {"Canon", "EOS 550D", "Canon EOS 550D"}, {"", "X100", "X100"}, {"Leaf", "", "Leaf"}, {"", "", ""},
      {"Bad\xff", "M", "Bad\xEF\xBF\xBD M"},
  };
  for (const Case& c : cases) {
    RawBridgeInfo info;
    std::strcpy(info.make, c.make);
    std::strcpy(info.model, c.model);
    EXPECT_EQ(CameraRaw::cameraName(info), c.want);
  }
  RawBridgeInfo full;  // a name that fills all 64 bytes without a NUL stays in bounds
  // The model is left as constructed and counts as empty, so the result is the 64 letters with no
  // space after them.
  std::memset(full.make, 'A', 64);
  EXPECT_EQ(CameraRaw::cameraName(full), std::string(64, 'A'));
}

// Without a camera crop the native size is centred: (6000 - 5990) / 2 = 5 and (4000 - 3995) / 2 =
// 2.5, cut to 2. With one, it is set against the crop's far edges: 10 + 5980 - 5960 = 30 and 6 +
// 3990 - 3980 = 16. A negative start becomes 0, as with 3000 - 3980. No crop is given when the
// native size is not smaller, not finite, or 65 narrower than the visible area.
TEST(CameraRawDefaultCrop, NativeSizeInsideTheVisibleArea) {
  struct Case {
    const char* name;
    int cropX, cropY, cropW, cropH;
    double w, h;
    std::optional<CameraRaw::CropRect> want;
  } cases[] = {
      {"no camera crop: centred, halves dropped", 0, 0, 0, 0, 5990, 3995, CameraRaw::CropRect{5, 2, 5990, 3995}},
      {"camera crop: against its right and bottom edges", 10, 6, 5980, 3990, 5960, 3980,
       CameraRaw::CropRect{30, 16, 5960, 3980}},
      {"crop above the native height: y 0", 10, 0, 5980, 3000, 5960, 3980, CameraRaw::CropRect{30, 0, 5960, 3980}},
      {"clamped to the visible area", 40, 50, 5960, 3950, 5940, 3940, CameraRaw::CropRect{60, 60, 5940, 3940}},
      {"65 narrower: none", 0, 0, 0, 0, 5935, 4000, std::nullopt},
      {"equal size: none", 0, 0, 0, 0, 6000, 4000, std::nullopt},
      {"larger: none", 0, 0, 0, 0, 6001, 4000, std::nullopt},
      {"not finite: none", 0, 0, 0, 0, NAN, 4000, std::nullopt},
      {"rounded to whole numbers", 0, 0, 0, 0, 5989.6, 3999.4, CameraRaw::CropRect{5, 0, 5990, 3999}},
  };
  for (const Case& c : cases) {
    RawBridgeInfo info;
    info.width = 6000, info.height = 4000;
    info.cropX = c.cropX, info.cropY = c.cropY, info.cropWidth = c.cropW, info.cropHeight = c.cropH;
    EXPECT_EQ(CameraRaw::defaultCrop(info, c.w, c.h), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kv
