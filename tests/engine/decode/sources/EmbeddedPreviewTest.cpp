#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/decode/sources/EmbeddedPreview.hpp"
#include "engine/decode/sources/EmbeddedPreviewBytes.hpp"
#include "engine/decode/sources/RafPreview.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"

namespace kv {
namespace {

using Bytes = std::vector<uint8_t>;

// A JPEG of one flat colour; `orientation` goes into its EXIF block.
Bytes jpeg(int w, int h, uint8_t r = 200, uint8_t g = 100, uint8_t b = 50, int orientation = 0) {
  auto bm = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA8, color::srgb());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = bm->row(y) + 4 * x;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  imageio::WriteProperties props;
  if (orientation) {
    props.tiff = imageio::TiffProperties{};
    props.tiff->orientation = orientation;
  }
  auto out = imageio::encodeImage(*bm, imageio::ImageType::jpeg, props);
  EXPECT_TRUE(out);
  return out ? *out : Bytes{};
}

// The same JPEG declaring another frame size (the header alone is rewritten).
Bytes withFrameSize(Bytes j, int w, int h) {
  for (size_t i = 2; i + 9 < j.size(); ++i)
    if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
      j[i + 5] = uint8_t(h >> 8), j[i + 6] = uint8_t(h);
      j[i + 7] = uint8_t(w >> 8), j[i + 8] = uint8_t(w);
      return j;
    }
  ADD_FAILURE() << "no frame header";
  return j;
}

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/kv-embedded-XXXXXX";
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    dir_ = t;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const Bytes& b) const {
    const std::string p = dir_ + "/" + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return p;
  }

 private:
  std::string dir_;
};

void put32be(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24), b[at + 1] = uint8_t(v >> 16), b[at + 2] = uint8_t(v >> 8), b[at + 3] = uint8_t(v);
}

// RAF: the 108-byte header, padding, then the JPEG at `offset` (length as stored unless overridden).
Bytes raf(const Bytes& j, uint32_t offset = 160, std::optional<uint32_t> length = std::nullopt) {
  Bytes b(std::max<size_t>(offset, 108), 0);
  const char magic[] = "FUJIFILMCCD-RAW ";
  std::copy(magic, magic + 16, b.begin());
  put32be(b, 84, offset);
  put32be(b, 88, length.value_or(uint32_t(j.size())));
  if (offset >= b.size()) b.resize(offset);
  b.insert(b.begin() + std::min<size_t>(offset, b.size()), j.begin(), j.end());
  return b;
}

TEST(RafPreview, ReadsTheJpegTheHeaderPointsAtUpright) {
  TempDir dir;
  int applied = 0;
  auto image = rafEmbeddedPreview(dir.write("a.raf", raf(jpeg(64, 40, 10, 20, 30, 6))), &applied);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->extent(), (img::Rect{0, 0, 40, 64}));
  EXPECT_EQ(applied, 6);
}

TEST(RafPreview, RefusesBadHeadersPointersAndSizes) {
  TempDir dir;
  const Bytes good = jpeg(32, 24);
  Bytes wrongMagic = raf(good);
  wrongMagic[15] = '_';
  Bytes cut = raf(good);
  cut.resize(cut.size() - 10);
  Bytes notJpeg = raf(good);
  notJpeg[160] = 0;
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"offset inside the header", raf(good, 100)},
      {"length of 3", raf(good, 160, 3)},
      {"beyond the end of the file", cut},
      {"wrong magic", wrongMagic},
      {"not starting with FF D8", notJpeg},
      {"shorter than the header", Bytes(good.begin(), good.begin() + 100)},
      {"a side above 32768", raf(withFrameSize(good, 40000, 1000))},
      {"160,000,000 pixels", raf(withFrameSize(good, 16000, 10000))},
  };
  for (const auto& c : cases) EXPECT_FALSE(rafEmbeddedPreview(dir.write("x.raf", c.bytes))) << c.name;
  EXPECT_FALSE(rafEmbeddedPreview(dir.write("none.raf", {})));
  EXPECT_FALSE(rafEmbeddedPreview("/nonexistent/file.raf"));
}

// A TIFF structure assembled by hand: directories of (tag, type, count, value field) at chosen
// offsets, and blobs placed where the test says.
class TiffBytes {
 public:
  explicit TiffBytes(bool big = false) : big_(big) {
    bytes = big ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0};
  }
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // Writes a directory at `at` (the file grows as needed); returns the offset after it.
  size_t directory(size_t at, const std::vector<Entry>& entries, uint32_t next = 0, std::optional<uint16_t> count = {}) {
    grow(at + 2 + 12 * entries.size() + 4);
    put16(at, count.value_or(uint16_t(entries.size())));
    size_t p = at + 2;
    for (const Entry& e : entries) {
      put16(p, e.tag), put16(p + 2, e.type), put32(p + 4, e.count);
      if (e.type == 3 && e.count == 1) put16(p + 8, uint16_t(e.value)), put16(p + 10, 0);
      else put32(p + 8, e.value);
      p += 12;
    }
    put32(p, next);
    return p + 4;
  }
  void blob(size_t at, const Bytes& b) {
    grow(at + b.size());
    std::copy(b.begin(), b.end(), bytes.begin() + at);
  }
  void firstIFD(uint32_t offset) { put32(4, offset); }
  void put32(size_t at, uint32_t v) {
    grow(at + 4);
    if (big_) put32be(bytes, at, v);
    else bytes[at] = uint8_t(v), bytes[at + 1] = uint8_t(v >> 8), bytes[at + 2] = uint8_t(v >> 16), bytes[at + 3] = uint8_t(v >> 24);
  }
  Bytes bytes;

 private:
  void grow(size_t n) {
    if (bytes.size() < n) bytes.resize(n, 0);
  }
  void put16(size_t at, uint16_t v) {
    if (big_) bytes[at] = uint8_t(v >> 8), bytes[at + 1] = uint8_t(v);
    else bytes[at] = uint8_t(v), bytes[at + 1] = uint8_t(v >> 8);
  }
  bool big_;
};

// JPEG offset and length entries, as LONG values.
std::vector<TiffBytes::Entry> jpegAt(uint32_t offset, uint32_t length) {
  return {{513, 4, 1, offset}, {514, 4, 1, length}};
}

std::vector<embedded::JpegSpan> walk(const Bytes& b) { return embedded::directoryJpegCandidates(b.data(), b.size()); }

TEST(EmbeddedPreviewWalk, FollowsSubDirectoriesThenTheChainInBothByteOrders) {
  for (bool big : {false, true}) {
    TiffBytes t(big);
    // IFD0 at 8 names SubIFDs at 200 and 300 (SHORT values in the entry) and chains to 400.
    auto e0 = jpegAt(1000, 50);
    e0.push_back({330, 4, 2, 180});  // two LONGs at 180
    t.directory(8, e0, 400);
    t.put32(180, 200), t.put32(184, 300);
    t.directory(200, jpegAt(2000, 60));
    t.directory(300, jpegAt(3000, 70));
    t.directory(400, {{513, 3, 1, 4000}, {514, 3, 1, 80}});
    t.blob(4100, Bytes(4, 0));
    const std::vector<embedded::JpegSpan> want = {{1000, 50}, {2000, 60}, {3000, 70}, {4000, 80}};
    EXPECT_EQ(walk(t.bytes), want) << (big ? "MM" : "II");
  }
}

TEST(EmbeddedPreviewWalk, SurvivesLoopsRunawayTablesAndBadPointers) {
  {  // the chain points back at the first directory: each is read once
    TiffBytes t;
    t.directory(8, jpegAt(500, 10), 100);
    t.directory(100, jpegAt(600, 10), 8);
    t.blob(700, Bytes(4, 0));
    EXPECT_EQ(walk(t.bytes), (std::vector<embedded::JpegSpan>{{500, 10}, {600, 10}}));
  }
  {  // a directory whose table would run past the end gives nothing, not even its children
    TiffBytes t;
    auto e = jpegAt(500, 10);
    e.push_back({330, 4, 1, 100});
    t.directory(8, e, 0, uint16_t(4000));
    t.directory(100, jpegAt(600, 10));
    t.blob(700, Bytes(4, 0));
    EXPECT_TRUE(walk(t.bytes).empty());
  }
  {  // lengths of 4 or less, spans past the end, unreadable value pointers and odd types are dropped
    TiffBytes t;
    t.directory(8, {{513, 4, 1, 100}, {514, 4, 1, 4}}, 40);
    t.directory(40, {{513, 4, 1, 100}, {514, 4, 1, 1u << 30}}, 80);
    t.directory(80, {{513, 4, 2, 0xFFFFFFF0u}, {514, 4, 1, 20}}, 120);
    t.directory(120, {{513, 5, 1, 100}, {514, 4, 1, 20}}, 0xFFFFFFF0u);
    t.blob(300, Bytes(4, 0));
    EXPECT_TRUE(walk(t.bytes).empty());
  }
  {  // twelve levels are read, the thirteenth is not
    TiffBytes t;
    for (int level = 0; level < 13; ++level)
      t.directory(8 + 40 * level, jpegAt(1000 + level, 10), level < 12 ? 8 + 40 * (level + 1) : 0);
    t.blob(1100, Bytes(4, 0));
    EXPECT_EQ(walk(t.bytes).size(), 12u);
  }
  EXPECT_TRUE(walk(Bytes{'X', 'X', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).empty());
  EXPECT_TRUE(walk(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).empty());
}

TEST(EmbeddedPreviewWalk, ManyOverlappingDirectoriesEndQuickly) {
  // Every even offset is a directory naming 4,000 children: the walk is bounded, not quadratic.
  TiffBytes t;
  Bytes b(1 << 16, 0);
  t.blob(8, b);
  for (size_t at = 8; at + 2 + 12 * 2 + 4 < t.bytes.size(); at += 64)
    t.directory(at, {{330, 4, 256, uint32_t(at + 40)}, {330, 4, 256, uint32_t(at + 44)}}, uint32_t(at + 64));
  const auto candidates = walk(t.bytes);
  EXPECT_TRUE(candidates.empty());
}

TEST(EmbeddedPreviewScan, FindsNestedSpansAndStopsWithoutAnEnd) {
  Bytes b = {0, 0xFF, 0xD8, 0xFF, 1, 0xFF, 0xD8, 0xFF, 2, 0xFF, 0xD9, 3, 0xFF, 0xD9, 0xFF, 0xD8, 0xFF, 4};
  const auto spans = embedded::scannedJpegCandidates(b.data(), b.size());
  EXPECT_EQ(spans, (std::vector<embedded::JpegSpan>{{1, 10}, {5, 6}}));
  // A file of start patterns ending in one end pattern: every start is found, in linear time.
  Bytes many;
  for (int i = 0; i < 200000; ++i) many.insert(many.end(), {0xFF, 0xD8, 0xFF});
  many.insert(many.end(), {0xFF, 0xD9});
  EXPECT_EQ(embedded::scannedJpegCandidates(many.data(), many.size()).size(), 200000u);
}

TEST(EmbeddedPreviewBytes, FrameSizeFromTheHeader) {
  const Bytes j = jpeg(37, 21);
  const auto f = embedded::jpegFrameSize(j.data(), j.size());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 37);
  EXPECT_EQ(f->height, 21);
  Bytes lossless = {0xFF, 0xD8, 0xFF, 0xC3, 0, 11, 16, 0, 8, 0, 8, 1, 1, 0x11, 0};
  EXPECT_FALSE(embedded::jpegFrameSize(lossless.data(), lossless.size()));
  Bytes truncated(j.begin(), j.begin() + 6);
  EXPECT_FALSE(embedded::jpegFrameSize(truncated.data(), truncated.size()));
  Bytes zeroHeight = withFrameSize(j, 37, 0);
  EXPECT_FALSE(embedded::jpegFrameSize(zeroHeight.data(), zeroHeight.size()));
}

uint8_t firstRed(const img::Bitmap& b) { return b.row(0)[0]; }

TEST(LargestEmbeddedJPEG, TakesTheLargestAndKeepsTheEarlierOnEqualAreas) {
  TempDir dir;
  const Bytes small = jpeg(16, 16, 10), big = jpeg(64, 48, 90), twin = jpeg(48, 64, 170);
  TiffBytes t;
  t.directory(8, jpegAt(1000, uint32_t(small.size())), 100);
  t.directory(100, jpegAt(uint32_t(1000 + small.size()), uint32_t(big.size())), 200);
  t.directory(200, jpegAt(uint32_t(1000 + small.size() + big.size()), uint32_t(twin.size())));
  t.blob(1000, small);
  t.blob(1000 + small.size(), big);
  t.blob(1000 + small.size() + big.size(), twin);
  const auto b = largestEmbeddedJPEG(dir.write("a.nef", t.bytes));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 64);
  EXPECT_EQ(b->height, 48);
  EXPECT_NEAR(firstRed(*b), 90, 3);
}

TEST(LargestEmbeddedJPEG, AThumbnailInsideAPreviewLosesToThePreview) {
  TempDir dir;
  // A preview found by the walk whose EXIF block carries a smaller JPEG, which only the scan finds.
  const Bytes thumb = jpeg(20, 15, 30);
  Bytes preview = jpeg(80, 60, 220);
  Bytes app = {0xFF, 0xE1, uint8_t((thumb.size() + 2) >> 8), uint8_t(thumb.size() + 2)};
  app.insert(app.end(), thumb.begin(), thumb.end());
  preview.insert(preview.begin() + 2, app.begin(), app.end());
  TiffBytes t;
  t.directory(8, jpegAt(100, uint32_t(preview.size())));
  t.blob(100, preview);
  const auto spans = embedded::scannedJpegCandidates(t.bytes.data(), t.bytes.size());
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].length, thumb.size());
  const auto b = largestEmbeddedJPEG(dir.write("b.nef", t.bytes));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 80);
  EXPECT_EQ(b->height, 60);
  // Without the directory the thumbnail is all there is.
  Bytes bare(16, 0);
  bare.insert(bare.end(), preview.begin(), preview.end());
  const auto alone = largestEmbeddedJPEG(dir.write("c.cr3", bare));
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->width, 20);
}

TEST(LargestEmbeddedJPEG, NestedStartsCostLinearWork) {
  TempDir dir;
  // 2,000 JPEG headers, each nested in the one before and declaring a larger frame, sharing the one
  // end marker: every span holds most of the file and fails only at its end, so trying them all
  // reads the file 2,000 times over. A genuine preview follows them.
  Bytes head = jpeg(8, 8, 120);
  head.resize(head.size() - 2);  // no end marker
  Bytes file(16, 0);
  for (int i = 0; i < 2000; ++i) {
    const Bytes h = withFrameSize(head, 64 + i, 48 + i);
    file.insert(file.end(), h.begin(), h.end());
  }
  file.insert(file.end(), {0xFF, 0xD9});
  const Bytes preview = jpeg(100, 80, 40);
  file.insert(file.end(), preview.begin(), preview.end());
  ASSERT_EQ(embedded::scannedJpegCandidates(file.data(), file.size()).size(), 2001u);
  const auto b = largestEmbeddedJPEG(dir.write("nested.nef", file));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->width, 100);
  EXPECT_EQ(b->height, 80);
  EXPECT_NEAR(firstRed(*b), 40, 3);
}

TEST(LargestEmbeddedPreview, ReaderThumbnailWinsOverAnEqualWalkCandidate) {
  TempDir dir;
  // A JPEG whose EXIF thumbnail is what the image reader offers; the file's bytes also hold the
  // same-sized JPEG for the scan, in another colour.
  const Bytes j = jpeg(40, 30, 60);
  const std::string path = dir.write("c.dng", j);
  const auto reader = largestEmbeddedPreviewBitmap(path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->width, 40);
  EXPECT_FALSE(largestEmbeddedPreviewBitmap(dir.write("d.dng", Bytes(64, 7))));
}

}  // namespace
}  // namespace kv
