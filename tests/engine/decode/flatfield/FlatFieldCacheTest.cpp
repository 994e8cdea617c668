/*
 * Tests when a flat photo is decoded again and when a cached result is used. Gains are kept in
 * memory under the photo's signature and the settings, light colours in a memory cache of their
 * own, and both can also draw on a preview-cache file whose path the caller passes. Most tests
 * inject a decoder that counts its calls, so the count tells which cache answered. The last two
 * use real photos and the engine's own decoders. Each test works in its own folder, and the order
 * of calls matters, because earlier calls fill the caches that later ones read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/decode/cache/InteractiveCache.hpp"
#include "engine/decode/flatfield/FlatField.hpp"
#include "engine/decode/profiles/CameraProfile.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

#include "tests/engine/TestData.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kTestData = kvtest::testDataPath("");

class FlatFieldCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test runs going on at the same time, and the counter separates the
    // tests within one run. Unique paths also keep one test from hitting another's entries in the
    // memory caches.
    dir_ = fs::temp_directory_path() /
           ("kv-flatfield-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // A write still under way could put a file into the folder while it is being removed.
    InteractiveCache::waitForBackgroundWrites();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  static void writeFile(const std::string& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  static void setModificationTime(const std::string& p, time_t sec, long nsec) {
    // Sets access and modification time alike. With a fixed time the signature is predictable and
    // does not depend on how fast the test runs.
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  // A plain decoder that counts its calls and gives `flat` for any path that exists.
  FlatField::Decoders countingDecoder(img::Image flat) {
    // The lambda captures the fixture, so the decoder must not outlive the test. It ignores the
    // flag and the size limit it is given.
    return FlatField::decoders([this, flat](const std::string& p, bool, double) {
      // Counted before the existence check, so failed attempts on a missing file count as well.
      ++decodes_;
      if (!fs::exists(p)) throw EngineError("找不到原檔：" + p);
      LoadedNegative n;
      n.image = flat;
      n.interactiveImage = flat;
      return n;
    });
  }

  fs::path dir_;
  int decodes_ = 0;
};

img::Image evenFlat(float r, float g, float b, double w = 120, double h = 80) {
  // The crop gives the constant colour its extent; the default 120 x 80 is where the expected
  // aspect of 1.5 comes from.
  return img::Image::constant(r, g, b, 1).cropped({0, 0, w, h});
}

// The form is size, a bar, then seconds. 250000000 ns becomes .25 with no trailing zeros, and a
// whole second has no decimal point. A missing file gets a fixed word instead of an error.
TEST_F(FlatFieldCacheTest, SignatureIsSizeAndTime) {
  const std::string p = path("flat.tif");
  writeFile(p, "12345");
  setModificationTime(p, 1700000000, 250000000);
  EXPECT_EQ(FlatField::fileSignature(p), "5|1700000000.25");
  setModificationTime(p, 1700000000, 0);
  EXPECT_EQ(FlatField::fileSignature(p), "5|1700000000");
  EXPECT_EQ(FlatField::fileSignature(path("gone.tif")), "missing");
}

TEST_F(FlatFieldCacheTest, SameFileDecodesOnceAndAChangedFileAgain) {
  const std::string p = path("flat.jpg");
  writeFile(p, "first");
  setModificationTime(p, 1700000000, 0);
  const auto decode = countingDecoder(evenFlat(0.6f, 0.5f, 0.4f));

  const auto a = FlatField::gain(p, false, std::nullopt, "abc", false, 2200, decode);
  const auto b = FlatField::gain(p, false, std::nullopt, "abc", false, 2200, decode);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(decodes_, 1);
  // Sharing the same image object shows that the second gain came from memory and was not merely
  // computed to the same values.
  EXPECT_TRUE(a->image.sameObject(b->image));
  EXPECT_DOUBLE_EQ(a->aspect, 1.5);

  // Another setting is another entry.
  ASSERT_TRUE(FlatField::gain(p, true, std::nullopt, "abc", false, 2200, decode));
  ASSERT_TRUE(FlatField::gain(p, false, std::nullopt, "abc", false, 1600, decode));
  EXPECT_EQ(decodes_, 3);

  // Rewritten: a new modification time, then a new size.
  setModificationTime(p, 1700000100, 0);
  const auto c = FlatField::gain(p, false, std::nullopt, "abc", false, 2200, decode);
  ASSERT_TRUE(c);
  EXPECT_EQ(decodes_, 4);
  EXPECT_FALSE(c->image.sameObject(a->image));
  // Writing also moves the modification time, so it is set back afterwards. The size, now 14 bytes
  // where it was 5, is then the only difference.
  writeFile(p, "second, longer");
  setModificationTime(p, 1700000100, 0);
  ASSERT_TRUE(FlatField::gain(p, false, std::nullopt, "abc", false, 2200, decode));
  EXPECT_EQ(decodes_, 5);
}

TEST_F(FlatFieldCacheTest, FailuresAreNotCached) {
  const std::string p = path("dark.png");
  writeFile(p, "x");
  const auto dark = countingDecoder(evenFlat(0, 0, 0));
  // A black flat gives no light to divide by. The count of 2 shows that the second call tried
  // again.
  EXPECT_FALSE(FlatField::gain(p, false, std::nullopt, "abc", false, 2200, dark));
  EXPECT_FALSE(FlatField::gain(p, false, std::nullopt, "abc", false, 2200, dark));
  EXPECT_EQ(decodes_, 2);
  EXPECT_FALSE(FlatField::lightColor(p, false, std::nullopt, "abc", std::nullopt, 2200, dark));

  // Too small, a decoder that throws, no decoder at all, no file.
  const std::string q = path("small.png");
  writeFile(q, "x");
  // 7 pixels wide is too small to measure, even at a height of 100.
  EXPECT_FALSE(FlatField::gain(q, false, std::nullopt, "abc", false, 2200, countingDecoder(evenFlat(1, 1, 1, 7, 100))));
  EXPECT_FALSE(FlatField::gain(q, false, std::nullopt, "abc", false, 2200, FlatField::decoders(nullptr)));
  // A null plain decoder still leaves the camera-native one, which cannot read a file holding the
  // single byte "x".
  EXPECT_FALSE(FlatField::gain(q, false, std::nullopt, "abc", true, 2200, FlatField::decoders(nullptr)));
  EXPECT_FALSE(FlatField::gain(path("gone.png"), false, std::nullopt, "abc", false, 2200, countingDecoder(evenFlat(1, 1, 1))));

  // The light then becomes measurable: it is measured, not taken from a cached failure.
  const auto lit = countingDecoder(evenFlat(0.5f, 0.5f, 0.5f));
  // The same path and settings as the failed light measurement above; only the decoder differs.
  EXPECT_TRUE(FlatField::lightColor(p, false, std::nullopt, "abc", std::nullopt, 2200, lit));
}

TEST_F(FlatFieldCacheTest, PreviewCacheServesAFlatPhotoThatIsGone) {
  // The cache folder does not exist yet, so the file check below also shows that writing creates
  // it.
  const std::string p = path("flat.jpg"), cache = path("cache/flat.kvic");
  writeFile(p, "flat photo");
  const auto decode = countingDecoder(evenFlat(0.6f, 0.5f, 0.4f));
  ASSERT_TRUE(FlatField::gain(p, false, cache, "abc", false, 2200, decode));
  EXPECT_EQ(decodes_, 1);
  ASSERT_TRUE(fs::exists(cache));

  // The light colour has its own memory cache; the preview cache spares it the decode.
  const auto light = FlatField::lightColor(p, false, cache, "abc", std::nullopt, 2200, decode);
  ASSERT_TRUE(light);
  EXPECT_EQ(decodes_, 1);
  // The light keeps the order of the flat's channels: 0.6, 0.5, 0.4.
  EXPECT_GT((*light)[0], (*light)[1]);
  EXPECT_GT((*light)[1], (*light)[2]);

  fs::remove(p);
  // With the photo deleted its signature is "missing", so the gain held under the old signature no
  // longer matches and the preview cache has to answer.
  const auto gone = FlatField::gain(p, false, cache, "abc", false, 2200, decode);
  ASSERT_TRUE(gone);
  EXPECT_EQ(decodes_, 1);
  EXPECT_DOUBLE_EQ(gone->aspect, 1.5);
  // Another size limit is another preview-cache key: nothing is left to decode.
  EXPECT_FALSE(FlatField::gain(p, false, cache, "abc", false, 1600, decode));
  // The decoder was asked and threw. The call counts because the counter goes up first.
  EXPECT_EQ(decodes_, 2);
}

TEST_F(FlatFieldCacheTest, CameraNativeModeSkipsAnEntryWithoutCameraNeutral) {
  const std::string p = path("flat.cr2"), cache = path("flat.kvic");
  writeFile(p, "raw bytes");
  // An entry under the camera-native key but written without camera information.
  InteractiveCache::Negative plain;
  plain.image = plain.interactiveImage = evenFlat(0.5f, 0.5f, 0.5f);
  plain.decodeMode = decodeModeLabel(DecodeMode::standardImage);
  // The key carries the suffix that camera-native entries use, so the lookup finds this entry.
  // Only the absent camera neutral can rule it out.
  ASSERT_TRUE(InteractiveCache::write(plain, cache, p, false, "abc+camraw2", std::nullopt, 2200));

  int native = 0;
  FlatField::Decoders decode;
  // Only the camera-native decoder is set, so the count of native calls covers all decoding in
  // this test.
  decode.cameraNative = [&](const std::string&, bool, double) {
    ++native;
    FlatField::Decoded d;
    d.negative.image = d.negative.interactiveImage = evenFlat(0.3f, 0.6f, 0.2f);
    d.negative.decodeMode = DecodeMode::appleRAW;
    d.camera = InteractiveCache::CameraInfo{"Test Camera", {0.5, 1, 0.7}};
    return d;
  };
  ASSERT_TRUE(FlatField::gain(p, false, cache, "abc", true, 2200, decode));
  EXPECT_EQ(native, 1);
  // The decode replaced the entry, now with the camera's neutral, so it serves the next reader.
  const auto entry = InteractiveCache::load(cache, p, false, "abc+camraw2", 2200);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->meta.cameraNeutral);
  EXPECT_EQ(*entry->meta.cameraNeutral, (std::vector<double>{0.5, 1, 0.7}));
  EXPECT_EQ(entry->meta.rawCamera, "Test Camera");
  ASSERT_TRUE(FlatField::gain(p, true, cache, "abc", true, 2200, decode));  // lens flag: another key
  EXPECT_EQ(native, 2);
}

TEST_F(FlatFieldCacheTest, RealLightSourcePhoto) {
  // Decoded by the engine's own decoder, through the preview cache.
  const std::string photo = kTestData + "flat-field-lightsource.jpg", cache = path("light.kvic");
  const auto gain = FlatField::gain(photo, false, cache, "abc", false, 2200);
  ASSERT_TRUE(gain);
  EXPECT_NEAR(gain->aspect, 3600.0 / 2401.0, 1e-3);
  EXPECT_TRUE(fs::exists(cache));
  const auto again = FlatField::gain(photo, false, cache, "abc", false, 2200);
  ASSERT_TRUE(again);
  // The first call also left a preview-cache file, but the shared image object shows that the
  // repeat was answered from memory.
  EXPECT_TRUE(again->image.sameObject(gain->image));

  ASSERT_EQ(gain->image.extent(), img::Rect(0, 0, 96, 64));
  const auto px = renderFloatRGBA(gain->image, nullptr, gain->image.extent(), *FlatField::context());
  ASSERT_EQ(px.size(), 96u * 64u * 4u);
  // Steps over whole RGBA pixels and checks the three colours, leaving alpha out. The gains have
  // to stay between 0.5 and 4, even in the dark surround.
  for (size_t i = 0; i < px.size(); i += 4)
    for (int c = 0; c < 3; ++c) {
      EXPECT_TRUE(std::isfinite(px[i + c]));
      EXPECT_GE(px[i + c], 0.5f);
      EXPECT_LE(px[i + c], 4.0f);
    }
  // The panel itself is nearly even; only the dark surround at the frame's edge gets large gains.
  for (int y = 13; y < 51; ++y)
    for (int x = 19; x < 77; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_NEAR(px[(size_t(y) * 96 + x) * 4 + c], 1.0f, 0.1f) << x << "," << y;

  const auto light = FlatField::lightColor(photo, false, cache, "abc", std::nullopt, 2200);
  ASSERT_TRUE(light);
  for (double v : *light) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(v, 0.0001);
    EXPECT_LT(v, 2.0);
  }
}

TEST_F(FlatFieldCacheTest, RealRawWithAProfileIsMeasuredCameraNatively) {
  const std::string raw = kTestData + "colorchart-canon550d.dng";
  const std::string dcp = "/usr/share/rawtherapee/dcpprofiles/Canon EOS 550D.dcp";
  // The profile comes from a separately installed package, so the test is skipped where that is
  // absent.
  if (!fs::exists(dcp)) GTEST_SKIP() << "no camera profile installed";
  const CameraProfile profile = CameraProfile::load(dcp);
  const auto decode = FlatField::decoders(nullptr);  // no plain road: everything here is camera-native
  // Passing a profile is what selects the camera-native decode here; the last check repeats the
  // call without one and gets nothing.
  const auto light = FlatField::lightColor(raw, false, std::nullopt, "abc", profile, 600, decode);
  ASSERT_TRUE(light);
  for (double v : *light) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(v, 0.0001);
  }
  // gain takes no profile; its flag asks for the camera-native decode directly.
  const auto gain = FlatField::gain(raw, false, std::nullopt, "abc", true, 600, decode);
  ASSERT_TRUE(gain);
  // The tolerance is wide, about 6 percent of the expected 1.597, so small differences in the
  // decoded size do not matter.
  EXPECT_NEAR(gain->aspect, 1888.0 / 1182.0, 0.1);
  // Without the profile there is no plain decoder, so nothing.
  EXPECT_FALSE(FlatField::lightColor(raw, false, std::nullopt, "abc", std::nullopt, 600, decode));
}

}  // namespace
}  // namespace kv
