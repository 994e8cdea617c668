/*
 * Exercises the on-disk cache of interactive previews by writing entries, damaging or ageing them,
 * and loading them again. An entry is the magic, a little-endian header length, a JSON header and
 * an LZ4 payload of half-float pixels; the helpers take that apart and rebuild it so one piece can
 * be changed at a time. A hit whose header lacks the orientation starts a rewrite of the same file
 * in the background. Tests therefore call waitForBackgroundWrites before they read the bytes,
 * reuse the path or remove the folder.
 */
#include "engine/decode/cache/InteractiveCache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/decode/cache/InteractiveCacheFile.hpp"
#include "engine/decode/cache/InteractiveCacheRewrite.hpp"
#include "engine/decode/cache/Lz4Stream.hpp"
#include "engine/decode/sources/LoadedNegative.hpp"
#include "engine/platform/image/Half.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error, so a comparison against real
// bytes fails.
Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Replaces the content in place and does not create folders. It also moves the modification time,
// so setMTime has to come after it.
void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Values a preview holds and some it rarely does: negatives, above 1, subnormals, part alpha.
img::Bitmap halfPattern(int w, int h) {
  auto bm = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAh, linearProPhotoColorSpace());
  for (int y = 0; y < h; ++y) {
    auto* row = bm->rowAs<uint16_t>(y);
    for (int x = 0; x < w; ++x) {
      // Negative up to x = 15 (0.195 - 0.2) and positive from 16 on; at 700 wide it climbs to
      // about 8.9, well above 1.
      row[4 * x + 0] = img::floatToHalf(float(x) * 0.013f - 0.2f);
      row[4 * x + 1] = img::floatToHalf(float(y) * 0.021f + float((x * 7 + y * 3) % 11) * 1e-3f);
      row[4 * x + 2] = uint16_t((x * 131 + y * 17) % 0x7bff);  // every finite positive half, subnormals too
      row[4 * x + 3] = img::floatToHalf((x + y) % 9 == 0 ? 0.5f : 1.0f);
    }
  }
  return *bm;
}

// Renders through the cache's own context and colour space into tightly packed rows of 4 halves, 8
// bytes a pixel, so the result can be compared directly with halvesOf.
std::vector<uint16_t> renderHalves(const img::Image& image) {
  const img::Rect r = image.extent();
  std::vector<uint16_t> out(size_t(r.width) * size_t(r.height) * 4, 0);
  EXPECT_TRUE(InteractiveCache::context()->render(image, r, img::PixelFormat::RGBAh, linearProPhotoColorSpace(),
                                                  out.data(), size_t(r.width) * 8));
  return out;
}

// Goes row by row and takes 4 * width values from each, so padding at the end of a row would not
// reach the comparison.
std::vector<uint16_t> halvesOf(const img::Bitmap& bm) {
  std::vector<uint16_t> out;
  for (int y = 0; y < bm.height; ++y) out.insert(out.end(), bm.rowAs<uint16_t>(y), bm.rowAs<uint16_t>(y) + 4 * bm.width);
  return out;
}

InteractiveCache::Negative negativeWith(img::Image interactive) {
  InteractiveCache::Negative n;
  // The half pixel of height is there for the round trip test, which expects the full height to be
  // rounded to 3001.
  n.image = img::Image::constant(0.5f, 0.5f, 0.5f, 1).cropped({0, 0, 4000, 3000.5});
  n.interactiveImage = std::move(interactive);
  n.cameraModel = "Testcam X1";
  n.decodeMode = "Apple RAW（完整 RAW）";
  n.lensCorrectionSupported = true;
  n.lensCorrectionSource = "appleRAW";
  n.lensProfileName = "Test 50mm f/1.8";
  return n;
}

// A cache file taken apart: header text and payload, for damaging one of them.
struct Parts {
  std::string header;
  Bytes payload;
};

// Takes the stored length at its word, so it is meant for whole files. With length bytes 2c 01 00
// 00 the header is 300 bytes long and the payload starts at byte 308.
Parts split(const Bytes& file) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
  // into the sign bit.
  const uint32_t len = uint32_t(file[4]) | uint32_t(file[5]) << 8 | uint32_t(file[6]) << 16 | uint32_t(file[7]) << 24;
  return {std::string(file.begin() + 8, file.begin() + 8 + len), Bytes(file.begin() + 8 + len, file.end())};
}

// The inverse of split. The length is taken from the header given, so an edited or broken header
// still gets a matching length and the loader has to find the fault in the text itself.
Bytes assemble(const std::string& header, const Bytes& payload) {
  Bytes b = {'K', 'V', 'I', 'C'};
  const uint32_t len = uint32_t(header.size());
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(len >> (8 * i)));
  b.insert(b.end(), header.begin(), header.end());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The ordered JSON type keeps the keys in file order, so apart from the edit the header keeps its
// layout and the payload its bytes.
Bytes withHeader(const Bytes& file, const std::function<void(nlohmann::ordered_json&)>& edit) {
  Parts p = split(file);
  auto j = nlohmann::ordered_json::parse(p.header);
  edit(j);
  return assemble(j.dump(), p.payload);
}

// Sets access and modification time alike. A failed assertion leaves this helper only; the calling
// test goes on, marked as failed.
void setMTime(const std::string& path, timespec t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Carries whole seconds over, since utimensat rejects a nanosecond field of 1000000000 or more:
// 999999999 + 1 becomes the next second and 0. `ns` must not be negative.
timespec plusNanoseconds(timespec t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
  return t;
}

// Gives each test its own folder with a small source file, a cache path and a preview image. Tests
// may replace `pattern` and `interactive` before writeEntry, which stores whatever `interactive`
// holds at that moment.
class InteractiveCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-icache-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    source = (dir / "scan.raw").string();
    // The two folders do not exist yet, so the first write also has to create them.
    cache = (dir / "cache" / "deep" / "scan.kvic").string();
    writeBytes(source, Bytes(1234, 7));  // no image: no EXIF orientation
    // Whole seconds so that mtime changes in the tests are exact.
    setMTime(source, {1700000000, 250000000});
    pattern = halfPattern(37, 23);
    interactive = img::Image::fromBitmap(pattern);
  }
  void TearDown() override {
    // Must come before the removal: a rewrite still running would be working in a folder that is
    // being deleted.
    InteractiveCache::waitForBackgroundWrites();
    // With an error code remove_all reports failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The defaults match those of loadEntry, so writeEntry() followed by loadEntry() is a hit unless
  // the test changes something in between.
  bool writeEntry(const std::string& key = "abc123", double maxDim = 1800, bool lens = false,
                  const std::optional<InteractiveCache::CameraInfo>& camera = std::nullopt) {
    return InteractiveCache::write(negativeWith(interactive), cache, source, lens, key, camera, maxDim);
  }
  std::optional<InteractiveCache::Loaded> loadEntry(const std::string& key = "abc123", double maxDim = 1800,
                                                    bool lens = false) {
    return InteractiveCache::load(cache, source, lens, key, maxDim);
  }

  fs::path dir;
  std::string source, cache;
  img::Bitmap pattern;
  img::Image interactive;
};

TEST_F(InteractiveCacheTest, RoundTripsTheHalvesBitExactlyAtTheSameOrigin) {
  struct Case {
    const char* name;
    int w, h;
    double dx, dy;
  };
  // The first bitmap is 37 * 23 * 8 = 6808 bytes, the second 2800000, enough to split the stream
  // into blocks. The offset in the first shows that the origin is stored and not reset to zero.
  const Case cases[] = {{"small, moved origin", 37, 23, 5, -7},
                        {"several LZ4 blocks", 700, 500, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pattern = halfPattern(c.w, c.h);
    interactive = img::Image::fromBitmap(pattern).translated(c.dx, c.dy);
    ASSERT_TRUE(writeEntry("abc123", 1800, false, InteractiveCache::CameraInfo{"TESTCAM X1", {0.5, 1.0, 0.75}}));
    const auto loaded = loadEntry();
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->sourceMissing);
    EXPECT_EQ(loaded->interactive.extent(), (img::Rect{c.dx, c.dy, double(c.w), double(c.h)}));
    // Compares the 16-bit codes rather than float values, so a change in the last bit or in the
    // sign of a zero fails.
    EXPECT_EQ(renderHalves(loaded->interactive), halvesOf(pattern));

    const InteractiveCache::Meta& m = loaded->meta;
    EXPECT_EQ(m.width, c.w);
    EXPECT_EQ(m.height, c.h);
    EXPECT_EQ(m.bytesPerRow, 8 * c.w);
    EXPECT_EQ(m.rawBytes, 8 * c.w * c.h);
    EXPECT_EQ(m.fullWidth, 4000);
    EXPECT_EQ(m.fullHeight, 3001);  // 3000.5 rounds away from zero
    EXPECT_EQ(m.originX, c.dx);
    EXPECT_EQ(m.originY, c.dy);
    EXPECT_EQ(m.sourceSize, 1234);
    // A quarter of a second has an exact binary form, so nothing is lost between the file time and
    // the double.
    EXPECT_DOUBLE_EQ(m.sourceMTime, 1700000000.25);
    EXPECT_EQ(m.engine, "0.1.0");
    EXPECT_EQ(m.decodeMode, "Apple RAW（完整 RAW）");
    EXPECT_EQ(m.cameraModel, "Testcam X1");
    EXPECT_EQ(m.lensProfileName, "Test 50mm f/1.8");
    EXPECT_EQ(m.lensCorrectionSource, "appleRAW");
    EXPECT_EQ(m.cameraNeutral, (std::vector<double>{0.5, 1.0, 0.75}));
    EXPECT_EQ(m.rawCamera, "TESTCAM X1");
    EXPECT_FALSE(m.warning);
    EXPECT_FALSE(m.exifOrientation);  // as read, before the background rewrite
    // The load above started a rewrite of this path, and the next case writes to it again.
    InteractiveCache::waitForBackgroundWrites();
  }
}

TEST_F(InteractiveCacheTest, WritesTheHeaderKeysInTheirOrder) {
  ASSERT_TRUE(writeEntry("abc123", 1800, true, InteractiveCache::CameraInfo{"X", {1, 1, 1}}));
  const auto j = nlohmann::ordered_json::parse(split(readBytes(cache)).header);
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  // `warning` and `exifOrientation` are absent: a value that is not there gets no key, and the
  // orientation comes in with the rewrite after a load, which this test never does.
  const std::vector<std::string> want = {
      "formatVersion", "morvetch", "engine", "sourceSize", "sourceMTime", "lensCorrection",
      "previewMaxDimension", "fullWidth", "fullHeight", "width", "height", "bytesPerRow",
      "bitsPerComponent", "bitsPerPixel", "bitmapInfo", "rawBytes", "originX", "originY", "cameraModel",
      "decodeMode", "lensCorrectionSupported", "lensCorrectionSource", "lensProfileName", "cameraNeutral",
      "rawCamera"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["formatVersion"], 2);
  // Alpha last, not premultiplied: how the stored halves hold it.
  EXPECT_EQ(j["bitmapInfo"], 4355);
  EXPECT_EQ(j["morvetch"], "abc123");
}

// Stores the decoder's own result type, whose modes are enums, where the other tests use the
// cache's Negative with ready-made text.
TEST_F(InteractiveCacheTest, StoresADecodedNegativesLabels) {
  LoadedNegative n;
  n.image = img::Image::constant(0, 0, 0, 1).cropped({0, 0, 6000, 4000});
  n.interactiveImage = interactive;
  n.decodeMode = DecodeMode::embeddedPreview;
  n.lensCorrectionSource = LensCorrectionSource::sonyRAWMetadata;
  n.warning = "只用了內嵌預覽";
  ASSERT_TRUE(InteractiveCache::write(n, cache, source, false, "abc123", std::nullopt, 1800));
  const auto loaded = loadEntry();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->meta.decodeMode, decodeModeLabel(DecodeMode::embeddedPreview));
  // The label has to map back to the same mode, or a cached entry would lose how it was decoded.
  EXPECT_EQ(decodeModeFromLabel(loaded->meta.decodeMode), DecodeMode::embeddedPreview);
  EXPECT_EQ(loaded->meta.lensCorrectionSource, "sonyRAWMetadata");
  EXPECT_EQ(loaded->meta.warning, "只用了內嵌預覽");
  // No camera was passed to the write, so both camera fields stay empty rather than becoming blank
  // values.
  EXPECT_FALSE(loaded->meta.cameraNeutral);
  EXPECT_FALSE(loaded->meta.rawCamera);
  EXPECT_EQ(loaded->meta.fullWidth, 6000);
}

TEST_F(InteractiveCacheTest, EntriesAreKeyedByTheirSettings) {
  struct Case {
    const char* name;
    std::string writeKey, readKey;
    double writeDim, readDim;
    bool writeLens, readLens;
    bool hit;
  };
  // Each miss differs from its entry in one setting, so a hit there would mean that setting is not
  // compared. The preview size is compared without rounding: 1800 and 1800.5 are different
  // entries.
  const Case cases[] = {
      {"same settings", "abc", "abc", 1800, 1800, true, true, true},
      {"lens correction on, asked off", "abc", "abc", 1800, 1800, true, false, false},
      {"lens correction off, asked on", "abc", "abc", 1800, 1800, false, true, false},
      {"preview size 1800 against 1800.5", "abc", "abc", 1800, 1800.5, false, false, false},
      {"camera-native entry, plain lookup", "abc+camraw2", "abc", 1800, 1800, false, false, false},
      {"plain entry, camera-native lookup", "abc", "abc+camraw2", 1800, 1800, false, false, false},
      {"another upstream commit", "abc", "abd", 1800, 1800, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(writeEntry(c.writeKey, c.writeDim, c.writeLens));
    EXPECT_EQ(bool(loadEntry(c.readKey, c.readDim, c.readLens)), c.hit);
    // A hit starts a rewrite; it is finished here so that it cannot overlap the next case's write
    // to the same path.
    InteractiveCache::waitForBackgroundWrites();
  }
}

TEST_F(InteractiveCacheTest, AChangedSourceIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;
    bool hit;
  };
  const timespec base = {1700000000, 250000000};
  // A time shift below 0.001 s still counts as the same source. Near 1700000000 a double steps by
  // about 0.00000024 s, so 0.000998 tests just under the limit without depending on how the last
  // step rounds.
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, true},
      {"touched by 0.0005 s", [&](const std::string& p) { setMTime(p, plusNanoseconds(base, 500000)); }, true},
      {"touched by 0.000998 s", [&](const std::string& p) { setMTime(p, plusNanoseconds(base, 998000)); }, true},
      {"touched by 0.001 s", [&](const std::string& p) { setMTime(p, plusNanoseconds(base, 1000000)); }, false},
      {"touched by a day", [&](const std::string& p) { setMTime(p, {base.tv_sec + 86400, base.tv_nsec}); }, false},
      {"one byte longer, same time",
       [&](const std::string& p) {
         // The time is put back afterwards, so the size alone, 1235 against 1234, has to cause the
         // miss.
         writeBytes(p, Bytes(1235, 7));
         setMTime(p, base);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's change. Bytes first, then the time, because writing moves the
    // time.
    writeBytes(source, Bytes(1234, 7));
    setMTime(source, base);
    ASSERT_TRUE(writeEntry());
    const auto before = InteractiveCache::sourceStamp(source);
    c.change(source);
    EXPECT_EQ(bool(loadEntry()), c.hit);
    // Checked for misses only: a source within the tolerance may or may not have a different
    // stamp, and the test leaves that open.
    if (!c.hit) {
      EXPECT_NE(InteractiveCache::sourceStamp(source), before);
    }
    InteractiveCache::waitForBackgroundWrites();
  }
}

TEST_F(InteractiveCacheTest, ServesAnEntryWhenTheSourceIsGoneAndDoesNotRewriteIt) {
  ASSERT_TRUE(writeEntry());
  const Bytes written = readBytes(cache);
  fs::remove(source);
  EXPECT_FALSE(InteractiveCache::sourceStamp(source));
  const auto loaded = loadEntry();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->sourceMissing);
  EXPECT_EQ(renderHalves(loaded->interactive), halvesOf(pattern));
  InteractiveCache::waitForBackgroundWrites();
  // With no source there is no orientation to read, so the load must leave the file byte for byte
  // as it was.
  EXPECT_EQ(readBytes(cache), written);
}

// Loads one damaged file after another from the same path and expects a plain miss each time, with
// no exception. The cases go from the outer frame through the header's fields to the LZ4 stream.
TEST_F(InteractiveCacheTest, DamagedFilesAreMisses) {
  ASSERT_TRUE(writeEntry());
  const Bytes good = readBytes(cache);
  const Parts parts = split(good);
  // Changes or adds one header key and keeps the length field right, so the loader must reject the
  // value itself.
  auto set = [&](const char* key, nlohmann::ordered_json v) {
    return withHeader(good, [=](nlohmann::ordered_json& j) { j[key] = v; });
  };
  // Patches the length field alone; header and payload keep their bytes, so the loader would cut
  // the file at the wrong place.
  auto setLength = [&](uint32_t len) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(len >> (8 * i));
    return b;
  };
  // Keeps the valid header, so the stream has to be found wrong against the size that header
  // promises.
  auto payloadEdit = [&](const std::function<void(Bytes&)>& edit) {
    Bytes p = parts.payload;
    edit(p);
    return assemble(parts.header, p);
  };
  // One pixel short: a well-formed stream of 6800 bytes where the header says 6808.
  const Bytes pixels(size_t(8 * 37 * 23) - 8, 1);
  const Bytes shortStream = *lz4::encodeStream(pixels.data(), pixels.size());
  struct Case {
    const char* name;
    Bytes file;
  };
  // Several values are chosen to slip past a careless check: 4294967296 + 4355 becomes 4355 again
  // when cut to 32 bits, and a width of 38 is off by just one pixel while the 296 bytes per row
  // still fit 37.
  const Case cases[] = {
      {"empty file", {}},
      {"exactly 8 bytes", Bytes(good.begin(), good.begin() + 8)},
      {"wrong magic", [&] { Bytes b = good; b[3] = 'D'; return b; }()},
      {"header length reaching the end", setLength(uint32_t(good.size() - 8))},
      {"header length past the end", setLength(uint32_t(good.size()))},
      {"header length of 4 GiB", setLength(0xffffffffu)},
      {"header length cutting the JSON", setLength(uint32_t(parts.header.size() - 1))},
      {"header not JSON", assemble(std::string(parts.header.size(), 'x'), parts.payload)},
      {"header a JSON list", assemble("[1,2,3]", parts.payload)},
      {"required key missing", withHeader(good, [](nlohmann::ordered_json& j) { j.erase("decodeMode"); })},
      {"width a fraction", set("width", 37.5)},
      {"width a text", set("width", "37")},
      {"format version 1", set("formatVersion", 1)},
      {"another engine", set("engine", "0.2.0")},
      {"8 bits per component", set("bitsPerComponent", 8)},
      {"32 bits per pixel", set("bitsPerPixel", 32)},
      {"other bitmap info", set("bitmapInfo", 8449)},
      {"bitmap info beyond 32 bits", set("bitmapInfo", 4294967296ll + 4355)},
      {"bitmap info saying premultiplied", set("bitmapInfo", 4353)},
      {"negative full width", set("fullWidth", -4000)},
      {"zero full height", set("fullHeight", 0)},
      {"full size beyond any decode", set("fullWidth", int64_t(1) << 40)},
      {"absurd origin", set("originX", 1e300)},
      {"fractional origin", set("originY", 0.5)},
      {"width not matching the bytes", set("width", 38)},
      {"height not matching the bytes", set("height", 22)},
      {"zero width", set("width", 0)},
      {"rows shorter than the width", set("bytesPerRow", 8 * 37 - 8)},
      {"rows padded", set("bytesPerRow", 8 * 37 + 8)},
      {"raw bytes not the bitmap", set("rawBytes", 8 * 37 * 23 + 8)},
      {"huge sides", withHeader(good, [](nlohmann::ordered_json& j) {
         // These four agree with each other, so comparing them finds nothing. 2^30 * 2^30 pixels
         // of 8 bytes come to 2^63, one past the largest int64_t, so the sides must be bounded
         // before they are multiplied.
         j["width"] = 1 << 30;
         j["height"] = 1 << 30;
         j["bytesPerRow"] = int64_t(8) << 30;
         j["rawBytes"] = int64_t(8) << 60;
       })},
      {"payload empty", payloadEdit([](Bytes& p) { p.clear(); })},
      {"payload cut by one byte", payloadEdit([](Bytes& p) { p.pop_back(); })},
      {"payload cut in its first block", payloadEdit([](Bytes& p) { p.resize(p.size() / 2); })},
      {"end marker wrong", payloadEdit([](Bytes& p) { p.back() = '#'; })},
      {"bytes after the end marker", payloadEdit([](Bytes& p) { p.push_back(0); })},
      {"block size beyond the bitmap", payloadEdit([](Bytes& p) { p[7] = 0x7f; })},
      {"corrupted block body", payloadEdit([](Bytes& p) { std::fill(p.begin() + 12, p.end() - 4, 0xff); })},
      {"decompresses to less than rawBytes", assemble(parts.header, shortStream)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(cache, c.file);
    EXPECT_FALSE(loadEntry());
  }
  // The untouched bytes still load: the table damages what it says.
  writeBytes(cache, good);
  EXPECT_TRUE(loadEntry());
}

TEST_F(InteractiveCacheTest, AddsTheOrientationInTheBackgroundOnce) {
  struct Case {
    const char* name;
    bool jpegSource;
    int64_t want;
  };
  // No EXIF is stored as 0, not left out. The key then shows that the source was already looked
  // at, and later loads need no rewrite.
  const Case cases[] = {{"source without EXIF", false, 0}, {"JPEG turned a quarter", true, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The JPEG goes to the path ending in .raw, so the orientation has to be found from the
    // content, not the file name. It is written before the entry because the entry records the
    // source's size and time.
    if (c.jpegSource) {
      imageio::WriteProperties props;
      props.tiff = imageio::TiffProperties{};
      props.tiff->orientation = 6;
      auto bm = img::Bitmap::allocate(16, 8, img::PixelFormat::RGBA8, color::srgb());
      ASSERT_TRUE(imageio::writeImage(source, *bm, imageio::ImageType::jpeg, props));
      ASSERT_EQ(InteractiveCache::exifOrientation(source), 6);
    }
    ASSERT_TRUE(writeEntry());
    // An entry from before the orientation was known: the same file without the key.
    const Bytes stripped = withHeader(readBytes(cache), [](nlohmann::ordered_json& j) { j.erase("exifOrientation"); });
    writeBytes(cache, stripped);

    const auto first = loadEntry();
    ASSERT_TRUE(first);
    // The load returns the header as it was read and does not wait for the orientation.
    EXPECT_FALSE(first->meta.exifOrientation);
    InteractiveCache::waitForBackgroundWrites();
    const Bytes rewritten = readBytes(cache);
    EXPECT_EQ(split(rewritten).payload, split(stripped).payload);  // reused, not re-encoded

    const auto second = loadEntry();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->meta.exifOrientation, c.want);
    EXPECT_EQ(renderHalves(second->interactive), halvesOf(pattern));
    InteractiveCache::waitForBackgroundWrites();
    EXPECT_EQ(readBytes(cache), rewritten);  // found the key: no second rewrite
  }
}

// A rewrite that starts from an entry must never put it back over a newer entry written after the
// load. Here the rewrite of the old entry is made to start only after the new one is on disk.
TEST_F(InteractiveCacheTest, TheRewriteNeverReplacesANewerEntry) {
  ASSERT_TRUE(writeEntry("old"));
  const Bytes old = readBytes(cache);
  // Taken while the old entry is on disk. The rewrite compares it with the file it finds later, so
  // taking it after the second write would defeat the check.
  const auto seen = icache::identityOf(cache);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(writeEntry("new"));
  const Bytes newer = readBytes(cache);

  InteractiveCache::Meta header = decodeInteractiveCacheMeta(split(old).header);
  // Gives the rewrite a visible effect: the value is found below only if the rewritten file
  // reached the disk.
  header.exifOrientation = 0;
  icache::startOrientationRewrite(header, std::make_shared<const Bytes>(split(old).payload), cache, *seen);
  InteractiveCache::waitForBackgroundWrites();
  EXPECT_EQ(readBytes(cache), newer);

  // Started from what is on disk, the same rewrite goes through.
  icache::startOrientationRewrite(header, std::make_shared<const Bytes>(split(old).payload), cache,
                                  *icache::identityOf(cache));
  InteractiveCache::waitForBackgroundWrites();
  // The rewrite was given the identity of the "new" file but the content of the old one, and it
  // went through. The guard compares the file on disk, not the key in its header, so a caller must
  // pair the identity with the bytes it loaded.
  const auto loaded = loadEntry("old");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->meta.exifOrientation, 0);
}

// Writes alternate between two keys on one path while this thread loads both, and hits start
// rewrites as well. A load may miss, but it must not see half a file, and no rewrite may undo the
// last write.
TEST_F(InteractiveCacheTest, ConcurrentWritesAndRewritesLeaveOneWholeFile) {
  ASSERT_TRUE(writeEntry("a"));
  std::thread writer([&] {
    // The last round is i = 29, an odd number, so the final entry has the key "a".
    for (int i = 0; i < 30; ++i) writeEntry(i % 2 ? "a" : "b");
  });
  int hits = 0;
  for (int i = 0; i < 200; ++i) hits += bool(loadEntry("a")) + bool(loadEntry("b"));
  // The writer has to end first; after that, waiting covers the rewrites that the loads have
  // started.
  writer.join();
  InteractiveCache::waitForBackgroundWrites();
  EXPECT_GT(hits, 0);
  // The last write ("a") is on disk, whole; no work file is left beside it.
  const auto loaded = loadEntry("a");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(renderHalves(loaded->interactive), halvesOf(pattern));
  // The load just above may have started one more rewrite, whose work file would be counted if it
  // were still there.
  InteractiveCache::waitForBackgroundWrites();
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(cache).parent_path())) files += bool(e.is_regular_file());
  EXPECT_EQ(files, 1);
}

TEST_F(InteractiveCacheTest, SkipsWhatItCannotStore) {
  const img::Image grey = img::Image::constant(0.2f, 0.2f, 0.2f, 1);
  struct Case {
    const char* name;
    img::Image image;
    bool written;
  };
  // A constant image has no bounds until it is cropped, hence the infinite extent. 19999 is stored
  // and 20000 refused, on the wide side as well as the high one.
  const Case cases[] = {
      {"empty image", img::Image(), false},
      {"infinite extent", grey, false},
      {"20000 wide", grey.cropped({0, 0, 20000, 2}), false},
      {"20000 high", grey.cropped({0, 0, 2, 20000}), false},
      {"less than a pixel", grey.cropped({0, 0, 0.5, 0.5}), true},  // covers one whole pixel
      {"19999 wide", grey.cropped({0, 0, 19999, 1}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the previous case's file so that exists() below speaks for this case. There is
    // nothing to remove the first time, and the error code absorbs that.
    fs::remove(cache, ec);
    auto n = negativeWith(c.image);
    EXPECT_EQ(InteractiveCache::write(n, cache, source, false, "k", std::nullopt, 1800), c.written);
    EXPECT_EQ(fs::exists(cache), c.written);
  }
}

TEST_F(InteractiveCacheTest, AFailedWriteLeavesTheEarlierFile) {
  ASSERT_TRUE(writeEntry());
  const Bytes earlier = readBytes(cache);
  const std::string gone = (dir / "gone.raw").string();
  // The source does not exist, so its size and time cannot be recorded. The write must give up
  // without touching the entry already there.
  EXPECT_FALSE(InteractiveCache::write(negativeWith(interactive), cache, gone, false, "k", std::nullopt, 1800));
  EXPECT_EQ(readBytes(cache), earlier);

  // A folder that cannot be made: a file sits where it should be.
  writeBytes((dir / "blocker").string(), {1});
  const std::string blocked = (dir / "blocker" / "x.kvic").string();
  // Must return false rather than let a filesystem exception escape.
  EXPECT_FALSE(InteractiveCache::write(negativeWith(interactive), blocked, source, false, "k", std::nullopt, 1800));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A bitmap-backed interactive image is stored as it is: the stored halves are those a render
// would have written, for every half value, the render's own NaN included, in several spaces
// and at several origins; a NaN a render would rewrite is rendered.
TEST_F(InteractiveCacheTest, StoresTheHalvesARenderWouldWrite) {
  auto everyHalf = [](uint16_t nan) {
    // 128 * 128 pixels of 4 channels are 65536 samples, as many as there are 16-bit codes.
    auto bm = img::Bitmap::allocate(128, 128, img::PixelFormat::RGBAh, linearProPhotoColorSpace());
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 128; ++x)
        for (int c = 0; c < 4; ++c) {
          const uint16_t h = uint16_t(((y * 128 + x) * 4 + c) * 4099 % 65536);  // 4099 is odd: every code once
          // All exponent bits set and a nonzero fraction is a NaN; its code is replaced by `nan`
          // with the sign kept, so 0xfc05 becomes 0xfe00 for 0x7e00. Infinities have a zero
          // fraction and stay.
          bm->rowAs<uint16_t>(y)[4 * x + c] = (h & 0x7c00u) == 0x7c00u && (h & 0x3ffu) ? uint16_t((h & 0x8000u) | nan) : h;
        }
    return *bm;
  };
  // Decodes the payload straight from the file instead of calling load, so the comparison covers
  // what was stored and not how it is read back.
  auto storedHalves = [&] {
    const Bytes file = readBytes(cache);
    const Bytes payload = split(file).payload;
    const auto* p = reinterpret_cast<const uint8_t*>(payload.data());
    const auto n = lz4::decodedStreamSize(p, payload.size());
    std::vector<uint16_t> out(n ? *n / 2 : 0);
    // The size is tested first, so an unreadable stream fails here and returns an empty vector
    // without `*n` being touched.
    EXPECT_TRUE(n && lz4::decodeStream(p, payload.size(), reinterpret_cast<uint8_t*>(out.data()), *n));
    return out;
  };
  struct Case {
    const char* name;
    img::Bitmap bitmap;
    double dx;
  };
  img::Bitmap srgb = halfPattern(61, 17);
  // Changes the label, not the pixels. The cache stores linear ProPhoto, so these halves have to
  // be converted and a plain copy would be wrong.
  srgb.colorSpace = color::srgb();
  const Case cases[] = {
      {"every half, the render's NaN", everyHalf(0x7e00), 0},
      {"every half, other NaNs", everyHalf(0x7c01), 0},
      {"another space", srgb, 0},
      {"a moved origin", halfPattern(40, 30), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interactive = img::Image::fromBitmap(c.bitmap).translated(c.dx, 0);
    ASSERT_TRUE(writeEntry());
    // As 16-bit codes NaNs can be compared; as floats they would be unequal even to themselves.
    EXPECT_EQ(storedHalves(), renderHalves(interactive));
    InteractiveCache::waitForBackgroundWrites();
  }
}

}  // namespace
}  // namespace kv
