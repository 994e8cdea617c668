/*
 * Runs CameraRaw::decode from a source file to rendered pixels and checks sizes, white balance,
 * orientation, error texts and the life of the work file. A real DNG gives plausible colours,
 * while DNGs written here with libtiff give pixels whose values can be worked out in advance.
 * measure renders an image to floats for comparison, and errorOf turns a refusal into its text.
 * Decodes share one work folder, so a test that leaves a file there can make the leftover check in
 * another test fail.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/decode/camraw/CameraRaw.hpp"
#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/decode/profiles/CameraProfileTransform.hpp"
#include "engine/platform/raw/RawFilter.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

#include "tests/engine/TestData.hpp"

namespace kv::CameraRaw {
namespace {

namespace fs = std::filesystem;

const std::string kRealDng = kvtest::testDataPath("colorchart-canon550d.dng");
// Read from where the profile is installed on the machine, not from the test data, so the profile
// test depends on that file being present.
const std::string k550DProfile = "/usr/share/rawtherapee/dcpprofiles/Canon EOS 550D.dcp";

// Decodes make this process's work folder; it goes when the tests end.
class RemoveWorkFolder : public testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    // The error_code form does not throw, so a folder that was never made or is already gone does
    // not disturb the teardown.
    fs::remove_all(tempFolder(), ec);
  }
};
// Registration runs during static initialisation, before the tests start. GoogleTest takes
// ownership of the object, so it must not be deleted here.
[[maybe_unused]] testing::Environment* const kRemoveWorkFolder = testing::AddGlobalTestEnvironment(new RemoveWorkFolder);

// Keeps the source files out of the work folder, so what is found there comes from decode itself.
class Scratch {
 public:
  Scratch() {
    std::string t = (fs::temp_directory_path() / "kv-camraw-decode-XXXXXX").string();
    dir_ = mkdtemp(t.data());
  }
  ~Scratch() { fs::remove_all(dir_); }
  // Joins the name to the folder and creates nothing, which also makes it usable for a file that
  // has to be missing.
  std::string path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

 private:
  std::string dir_;
};

// A small RGGB camera DNG written with libtiff: a grey scene seen through a camera whose as-shot
// neutral is (0.5, 1, 0.8), brighter in the stored left quarter.
void writeCameraDng(const std::string& path, int width, int height, int orientation) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // A failed ASSERT leaves this helper but not the calling test, which then goes on and fails on
  // the unreadable file.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(height));
  TIFFSetField(t, TIFFTAG_MAKE, "Testmaker");
  TIFFSetField(t, TIFFTAG_MODEL, "Testmaker T1");
  const uint16_t dim[2] = {2, 2};
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
  // Here both greens are 1 and blue is 2, unlike the position number in the pixel loop, where the
  // second green is 2 and blue is 3.
  const uint8_t pattern[4] = {0, 1, 1, 2};
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
  const uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Testmaker T1");
  // XYZ → camera: sRGB-like primaries, enough for a plausible camera.
  const float colorMatrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f, 0.0415f, 0.0557f, -0.2040f, 1.0570f};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, colorMatrix);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  const float neutral[3] = {0.5f, 1.0f, 0.8f};
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  const float black = 256;
  TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &black);
  const uint32_t white = 4095;
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
  std::vector<uint16_t> row(static_cast<size_t>(width));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int colour = (y % 2) * 2 + (x % 2);  // 0 R, 1 G, 2 G, 3 B
      // These gains equal the as-shot neutral written above. Dividing by the neutral therefore
      // gives equal red, green and blue, which the test checks.
      const double gain = colour == 0 ? 0.5 : colour == 3 ? 0.8 : 1.0;
      const double level = x < width / 4 ? 0.6 : 0.15;
      // Scales the level to the range between black and white and adds the black level. Bright red
      // is 256 + 0.5 * 0.6 * 3839 = 1407.7, stored as 1408; dark green is 256 + 0.15 * 3839 =
      // 831.85, stored as 832.
      row[size_t(x)] = uint16_t(std::lround(256 + gain * level * (4095 - 256)));
    }
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
  }
  // Closing writes the TIFF directory, so the file can be read only after this.
  TIFFClose(t);
}

// A three-channel linear DNG (no mosaic) of a flat grey.
void writeLinearDng(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  const int w = 64, h = 48;
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 34892);  // LinearRaw
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(h));
  TIFFSetField(t, TIFFTAG_MAKE, "Testmaker");
  TIFFSetField(t, TIFFTAG_MODEL, "Testmaker L1");
  const uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Testmaker L1");
  const float colorMatrix[9] = {3.2406f, -1.5372f, -0.4986f, -0.9689f, 1.8758f, 0.0415f, 0.0557f, -0.2040f, 1.0570f};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, colorMatrix);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  const uint32_t white = 65535;
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
  // One row of 64 pixels with three equal samples each, written again for every line.
  std::vector<uint16_t> row(static_cast<size_t>(w) * 3, 20000);
  for (int y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 1);
  TIFFClose(t);
}

// The means cover red, green and blue; pixels keeps four floats per pixel, so the value at x, y
// starts at (y * width + x) * 4.
struct Stats {
  double mean[3] = {};
  long nonFinite = 0;
  int width = 0, height = 0;
  std::vector<float> pixels;  // rows top first
};

Stats measure(const img::Image& image) {
  Stats s;
  const img::Rect e = image.extent();
  s.width = int(e.width), s.height = int(e.height);
  const auto context = makeCIContext(linearProPhotoColorSpace());
  // Rendering in the same linear space as the context keeps values proportional to light, so
  // ratios between pixels can be compared directly.
  s.pixels = renderFloatRGBA(image, linearProPhotoColorSpace(), e, *context);
  const long n = long(s.pixels.size() / 4);
  // Alpha is skipped. The divisor is the full pixel count, so a non-finite value lowers the mean
  // slightly instead of making it useless, and shows up in nonFinite.
  for (long i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c) {
      const float v = s.pixels[size_t(4 * i + c)];
      if (!std::isfinite(v)) ++s.nonFinite;
      else s.mean[c] += v / double(n);
    }
  return s;
}

std::string errorOf(const std::string& path) {
  try {
    // The result is dropped at once, so a successful decode releases its work file before this
    // function returns. Exceptions other than EngineError pass through and fail the test.
    decode(path, false, 800);
  } catch (const EngineError& e) {
    return e.description();
  }
  return "no error";
}

TEST(CameraRawDecode, RealCameraDngWithItsProfile) {
  Decoded d = decode(kRealDng, true, 1200);
  EXPECT_EQ(d.info.camera, "Canon EOS Kiss X4");
  EXPECT_DOUBLE_EQ(*std::max_element(d.info.neutral.begin(), d.info.neutral.end()), 1.0);
  const img::Rect e = d.negative.image.extent();
  EXPECT_EQ(e.width, 1734);  // the camera's default crop, as the RAW filter gives the source
  EXPECT_EQ(e.height, 1156);
  const img::Rect ie = d.negative.interactiveImage.extent();
  // The limit applies to the longer edge: 1734 x 1156 has a ratio of 1.5, so a limit of 1200 goes
  // with a height of 800.
  EXPECT_EQ(std::max(ie.width, ie.height), 1200);
  EXPECT_EQ(ie.x, 0);
  EXPECT_EQ(d.negative.lensCorrectionSource, "none");
  EXPECT_FALSE(d.negative.warning);
  ASSERT_TRUE(d.negative.cameraModel);
  EXPECT_NE(d.negative.cameraModel->find("Kiss X4"), std::string::npos);

  const Stats native = measure(d.negative.interactiveImage);
  EXPECT_EQ(native.nonFinite, 0);
  for (double m : native.mean) {
    EXPECT_GT(m, 0.01);
    EXPECT_LT(m, 1.0);
  }

  const CameraProfile profile = CameraProfile::load(k550DProfile);
  // The profile is solved for this picture's own neutral, so the info and the image have to come
  // from the same decode.
  const CameraProfileTransform transform = profile.transform(d.info.neutral, std::nullopt);
  const Stats shown = measure(CameraProfileTransform::apply(d.negative.interactiveImage, transform));
  EXPECT_EQ(shown.nonFinite, 0);

  // The platform's own rendering of the source is the yardstick for "plausible".
  auto direct = raw::decodeRaw(kRealDng, linearProPhotoColorSpace());
  ASSERT_TRUE(direct.ok());
  const Stats reference = measure(direct.value->image());
  // The bounds are a factor of two either way, since two different renderings are compared; they
  // catch a wrong scale or a lost channel, not small colour shifts. The means can be compared
  // although one image is reduced and the other is not.
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(shown.mean[c], 0.5 * reference.mean[c]) << c;
    EXPECT_LT(shown.mean[c], 2.0 * reference.mean[c]) << c;
  }
  // Balanced camera values: the channel means stay within a plausible spread of each other.
  const double lo = std::min({shown.mean[0], shown.mean[1], shown.mean[2]});
  const double hi = std::max({shown.mean[0], shown.mean[1], shown.mean[2]});
  EXPECT_LT(hi / lo, 2.0);
}

TEST(CameraRawDecode, TheDngLivesWithItsHandleAndHasTheTags) {
  // Declared outside the block so that the path can still be looked up once the handle is gone.
  std::string path;
  {
    Decoded d = decode(kRealDng, false, 600);
    path = d.file->path();
    EXPECT_EQ(fs::path(path).parent_path(), tempFolder());
    EXPECT_EQ(fs::path(path).extension(), ".dng");
    ASSERT_TRUE(fs::exists(path));
    struct stat st;
    ASSERT_EQ(stat(tempFolder().c_str(), &st), 0);
    // The mask drops the file type bits; what remains has to give access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    TIFF* t = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(t, nullptr);
    // libtiff returns pointers into its own storage, valid until TIFFClose, so the strings are
    // compared before the file is closed.
    char* make = nullptr;
    char* unique = nullptr;
    uint16_t photometric = 0;
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_MAKE, &make));
    EXPECT_STREQ(make, "Morvetch");
    ASSERT_TRUE(TIFFGetField(t, TIFFTAG_UNIQUECAMERAMODEL, &unique));
    EXPECT_STREQ(unique, "Morvetch Linear");
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(photometric, 32803);
    TIFFClose(t);

    // The first result is still alive, so both work files exist at once and must not share a name.
    Decoded again = decode(kRealDng, false, 600);
    EXPECT_NE(again.file->path(), path);  // a fresh name per decode
  }
  EXPECT_FALSE(fs::exists(path));

  // Set before the decode and cleared after the handle is destroyed, so it covers both the making
  // and the release of the file. Clearing it lets later tests clean up as usual.
  setenv("KV_CAMRAW_KEEP", "1", 1);
  {
    Decoded d = decode(kRealDng, false, 600);
    path = d.file->path();
  }
  unsetenv("KV_CAMRAW_KEEP");
  EXPECT_TRUE(fs::exists(path));
  // The kept file has to go by hand, or the leftover check in DamagedFilesGiveTheirTexts would
  // report it.
  fs::remove(path);
}

TEST(CameraRawDecode, SyntheticDngComesBackBalancedAndTurnedOnce) {
  Scratch dir;
  struct Case { const char* name; int orientation; int wantWidth, wantHeight; } cases[] = {
      {"upright", 1, 320, 240}, {"turned a quarter", 6, 240, 320}};
  // A quarter turn swaps 320 x 240 to 240 x 320. Turning twice, or not at all, would keep the
  // stored shape and fail the size check.
  for (const Case& c : cases) {
    const std::string path = dir.path(std::string("cam") + std::to_string(c.orientation) + ".dng");
    writeCameraDng(path, 320, 240, c.orientation);
    ASSERT_TRUE(info(path)) << c.name;
    // The limit is far above the picture's size, and the full image is measured, so no reduction
    // blurs the edge between bright and dark.
    Decoded d = decode(path, true, 10000);
    const Stats s = measure(d.negative.image);
    ASSERT_EQ(s.width, c.wantWidth) << c.name;
    ASSERT_EQ(s.height, c.wantHeight) << c.name;
    EXPECT_EQ(s.nonFinite, 0);
    // The camera's neutral comes out neutral: white-balanced camera values.
    const auto px = [&](int x, int y) { return &s.pixels[(size_t(y) * s.width + x) * 4]; };
    // This point is dark in both orientations: the bright part ends at column 80 when upright and
    // at row 80 when turned, and the point lies at 240 along that axis.
    const float* dark = px(s.width * 3 / 4, s.height * 3 / 4);
    EXPECT_NEAR(dark[0] / dark[1], 1.0, 0.03) << c.name;
    EXPECT_NEAR(dark[2] / dark[1], 1.0, 0.03) << c.name;
    // The stored left quarter is bright: on the left when upright, at the top after a quarter turn.
    const float* bright = c.orientation == 1 ? px(20, s.height / 2) : px(s.width / 2, 20);
    // The ratio is 0.6 / 0.15 = 4 once the black level is subtracted. With black left in, the
    // stored greens 2559 and 832 would give about 3.1.
    EXPECT_NEAR(bright[1] / dark[1], 4.0, 0.2) << c.name;
  }
}

TEST(CameraRawDecode, DamagedFilesGiveTheirTexts) {
  Scratch dir;
  const std::vector<char> real = kvtest::readTestData(kRealDng, 8192);
  ASSERT_GE(real.size(), 8192u);
  const auto write = [&](const std::string& name, const std::vector<char>& bytes) {
    std::ofstream(dir.path(name), std::ios::binary).write(bytes.data(), long(bytes.size()));
    return dir.path(name);
  };
  std::vector<char> garbage(100000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = char((i * 2654435761u) >> 11);

  // The message ends in the bare file name; the folder is not part of it.
  EXPECT_EQ(errorOf(write("noise.cr2", garbage)), "這個 RAW 系統讀不了：noise.cr2");
  EXPECT_EQ(errorOf(write("empty.arw", {})), "這個 RAW 系統讀不了：empty.arw");
  EXPECT_EQ(errorOf(dir.path("missing.dng")), "這個 RAW 系統讀不了：missing.dng");
  // Header whole, sensor data missing: refused by one reader or the other, with its text.
  const std::string cut = errorOf(write("cut.dng", std::vector<char>(real.begin(), real.begin() + 2000)));
  EXPECT_TRUE(cut == "這個 RAW 系統讀不了：cut.dng" ||
              (cut.rfind("RAW 原始資料讀不到（", 0) == 0 && cut.find("）：cut.dng") != std::string::npos))
      << cut;
  // A DNG the RAW filter reads but that holds no colour-filter mosaic.
  const std::string linear = dir.path("linear.dng");
  writeLinearDng(linear);
  // The text in brackets is the reason fillPattern gives for a file without a mosaic, passed on
  // unchanged.
  EXPECT_EQ(errorOf(linear), "RAW 原始資料讀不到（not a three-color mosaic RAW）：linear.dng");
  // Sensor data cut short: decoded (LibRaw fills the gap) or refused, never a crash.
  const std::string half = errorOf(write("half.dng", std::vector<char>(real.begin(), real.begin() + real.size() / 2)));
  EXPECT_TRUE(half == "no error" || half.rfind("RAW 原始資料讀不到（", 0) == 0) << half;
  // No work file is left behind by a failed decode.
  std::error_code ec;
  // If the folder does not exist, the iterator with an error_code is already at its end, so the
  // loop finds nothing and the check passes.
  for (const auto& entry : fs::directory_iterator(tempFolder(), ec)) ADD_FAILURE() << entry.path();
}

TEST(CameraRawDecode, FuzzedHeadersFailCleanly) {
  Scratch dir;
  const std::vector<char> real = kvtest::readTestData(kRealDng, 8193);
  // The positions changed below stay under 4096, so this length keeps them inside the buffer.
  ASSERT_GT(real.size(), 8192u);
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    // Every seed starts from the intact bytes, so damage does not add up and a failing file can be
    // rebuilt from its seed alone.
    std::vector<char> bytes = real;
    uint64_t s = seed * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 24; ++i) {
      // A linear congruential step that relies on unsigned wraparound. Position and value are
      // taken from different higher bits, because the lowest bits of such a generator repeat
      // quickly.
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      bytes[(s >> 33) % 4096] = char(s >> 13);  // the directories and their values
    }
    const std::string name = "fuzz" + std::to_string(seed) + ".dng";
    std::ofstream(dir.path(name), std::ios::binary).write(bytes.data(), long(bytes.size()));
    const std::string error = errorOf(dir.path(name));
    // "no error" counts as known, since changed bytes may land where they do no harm. Otherwise
    // the text has to begin with one of three messages; rfind from position 0 tests just the
    // start.
    const bool known = error == "no error" || error.rfind("這個 RAW 系統讀不了：", 0) == 0 ||
                       error.rfind("RAW 原始資料讀不到（", 0) == 0 || error.rfind("相機原色 DNG 解不開：", 0) == 0;
    EXPECT_TRUE(known) << name << ": " << error;
  }
}

TEST(CameraRawMetadata, CaptureFactsOfTheSource) {
  const Metadata m = readMetadata(kRealDng);
  ASSERT_TRUE(m.cameraModel);
  EXPECT_NE(m.cameraModel->find("Kiss X4"), std::string::npos);
  // The focal length may be absent, so it is checked only when the source states one.
  if (m.focalLength) {
    EXPECT_TRUE(std::isfinite(*m.focalLength));
  }
  // A missing file gives empty metadata, equal to a default-made one, and does not throw as decode
  // does.
  EXPECT_EQ(readMetadata("/nonexistent/file.dng"), Metadata{});
}

}  // namespace
}  // namespace kv::CameraRaw
