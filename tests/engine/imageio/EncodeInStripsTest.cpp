/*
 * Checks that pictures coded in strips hold the same pixels as pictures coded in one piece. JPEG
 * and PNG are encoded both ways and the two decodes compared with each other, while TIFF is
 * compared with its source. Thread counts are changed around some encodes and then put back, and
 * outside tools examine the files where they are installed. A separate test covers the inputs that
 * the JPEG joiner must refuse.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/platform/imageio/JpegRestartSplice.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

img::Bitmap noisy(int w, int h, bool grey) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA8, grey ? color::linearGray() : color::srgb());
  std::mt19937 rng(5);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = b->row(y) + 4 * x;
      const int base = (x * 3 + y * 5) % 200;
      // The sum can reach 199 + 39 + 40 = 278 in the third channel, so it is capped before the
      // cast, which would otherwise wrap it to a dark value.
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(std::min(255, base + int(rng() % 40) + (grey ? 0 : 20 * c)));
      // Grey still draws three random numbers per pixel and then spreads the first over all
      // channels.
      if (grey) p[1] = p[2] = p[0];
      p[3] = 255;
    }
  return *b;
}

std::vector<uint8_t> encodeJpeg(const img::Bitmap& b, double quality, bool whole) {
  detail::EncodeSettings settings;
  settings.quality = quality;
  std::vector<uint8_t> bytes;
  detail::ByteSink sink(&bytes);
  EXPECT_TRUE(detail::jpegEncode(b, settings, sink, whole));
  // The sink's size is the length actually written, so the buffer is trimmed to it before the
  // bytes are compared or decoded.
  bytes.resize(size_t(sink.size()));
  return bytes;
}

// Looks for the DRI marker, 0xFF 0xDD. A plain scan will do for the coded picture, since JPEG
// follows a 0xFF data byte there with a stuffed zero.
bool hasRestartInterval(const std::vector<uint8_t>& j) {
  for (size_t i = 0; i + 1 < j.size(); ++i)
    if (j[i] == 0xFF && j[i + 1] == 0xDD) return true;
  return false;
}

TEST(JpegStrips, PicturesCodedInStripsDecodeToTheSamePixels) {
  // 4:2:0 below quality 0.9, full chroma above, and grey; heights that end in a partial MCU row.
  struct Case { const char* name; int w, h; double quality; bool grey; };
  // The last MCU rows are partial: 899 = 56 × 16 + 3 at 4:2:0, 1003 = 125 × 8 + 3 and 977 = 122 ×
  // 8 + 1.
  const Case cases[] = {{"4:2:0", 1501, 899, 0.8, false}, {"4:4:4", 1280, 1003, 0.95, false},
                        {"grey", 1100, 977, 0.85, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const img::Bitmap b = noisy(c.w, c.h, c.grey);
    const auto single = encodeJpeg(b, c.quality, true);
    const auto strips = encodeJpeg(b, c.quality, false);
    EXPECT_FALSE(hasRestartInterval(single));
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    // The strips were first coded with the default thread count. Equal bytes from one thread show
    // that the division into strips does not follow the number of cores.
    EXPECT_EQ(encodeJpeg(b, c.quality, false), strips) << "the same bytes whatever the cores";
    omp_set_num_threads(before);
    EXPECT_TRUE(hasRestartInterval(strips));
    // JPEG is lossy, so the two files are compared with each other and not with the source
    // picture.
    const auto a = decodeJPEG(single.data(), single.size()), s = decodeJPEG(strips.data(), strips.size());
    ASSERT_TRUE(a && s);
    ASSERT_EQ(s->width, c.w);
    ASSERT_EQ(s->height, c.h);
    for (int y = 0; y < c.h; ++y)
      ASSERT_EQ(std::memcmp(a->row(y), s->row(y), size_t(a->width) * img::bytesPerPixel(a->format)), 0) << "row " << y;
    // Another decoder agrees that the joined file is whole.
    if (test::haveTool("identify")) {
      test::TempDir dir;
      test::writeBytes(dir.file("s.jpg"), strips);
      EXPECT_EQ(test::run("identify -regard-warnings -format '%w %h' " + dir.file("s.jpg")),
                std::to_string(c.w) + " " + std::to_string(c.h));
    }
  }
}

TEST(JpegStrips, JoiningRefusesWhatIsNotABaselineStrip) {
  // Start and end markers are both present, but no frame or scan lies between them.
  const std::vector<uint8_t> junk = {0xFF, 0xD8, 0x01, 0x02, 0xFF, 0xD9};
  EXPECT_FALSE(detail::joinJpegStrips({{junk.data(), junk.size()}}, 10, 4));
  EXPECT_FALSE(detail::joinJpegStrips({}, 10, 4));
  const auto one = encodeJpeg(noisy(64, 32, false), 0.8, true);
  // The 8 is this file's MCU count: at 4:2:0 a 64 × 32 picture has four MCUs across and two down.
  EXPECT_TRUE(detail::joinJpegStrips({{one.data(), one.size()}}, 32, 8));
  // JPEG stores the height in 16 bits, so 65535 is the largest it can hold.
  EXPECT_FALSE(detail::joinJpegStrips({{one.data(), one.size()}}, 70000, 8)) << "height beyond the format";
  // Dropping one byte leaves the end marker's 0xFF without its 0xD9.
  EXPECT_FALSE(detail::joinJpegStrips({{one.data(), one.size() - 1}}, 32, 8)) << "no end marker";
}

}  // namespace
}  // namespace kv::imageio

namespace kv::imageio {
namespace {

std::vector<uint8_t> encodePng(const img::Bitmap& b, bool whole) {
  std::vector<uint8_t> bytes;
  detail::ByteSink sink(&bytes);
  EXPECT_TRUE(detail::pngEncode(b, detail::EncodeSettings{}, sink, whole));
  bytes.resize(size_t(sink.size()));
  return bytes;
}

TEST(PngStrips, ImageDataDeflatedInStripsReadsBackExactly) {
  // 8-bit RGB, 16-bit RGBA with some transparency, grey: each read back by us and by ImageMagick.
  struct Case { const char* name; img::PixelFormat format; bool grey; bool transparent; };
  const Case cases[] = {{"rgb8", img::PixelFormat::RGBA8, false, false},
                        {"rgba16", img::PixelFormat::RGBA16, false, true},
                        {"grey8", img::PixelFormat::RGBA8, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const img::Bitmap b = test::gradient(1203, 911, c.format, c.grey ? color::linearGray() : color::srgb(),
                                         c.transparent);
    const auto single = encodePng(b, true), strips = encodePng(b, false);
    const auto a = ImageSource::fromMemory(single.data(), single.size());
    const auto s = ImageSource::fromMemory(strips.data(), strips.size());
    ASSERT_TRUE(a && s);
    const auto da = a->decode(), ds = s->decode();
    ASSERT_TRUE(da && ds);
    ASSERT_EQ(ds->width, 1203);
    // The format is checked against the one-piece file's decode, as the reader may pick another
    // format than the source had.
    ASSERT_EQ(ds->format, da->format);
    for (int y = 0; y < ds->height; ++y)
      ASSERT_EQ(std::memcmp(da->row(y), ds->row(y), size_t(da->width) * img::bytesPerPixel(da->format)), 0) << y;
    if (test::haveTool("identify")) {
      test::TempDir dir;
      test::writeBytes(dir.file("s.png"), strips);
      EXPECT_EQ(test::run("identify -regard-warnings -format '%w %h' " + dir.file("s.png")), "1203 911");
    }
  }
}

}  // namespace
}  // namespace kv::imageio

namespace kv::imageio {
namespace {

TEST(TiffStrips, StripsPackedInBatchesReadBackExactly) {
  // 1203 × 911 at 16 bits: strips of 1 MB, several batches of them when threads are few.
  const img::Bitmap b = test::gradient(1203, 911, img::PixelFormat::RGBA16, color::srgb());
  // One thread and eight group the strips differently, yet both files must give back the source
  // pixels.
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    const auto bytes = encodeImage(b, ImageType::tiff, WriteProperties{});
    // Restored before the first assertion, because a failed one leaves the test at once.
    omp_set_num_threads(before);
    ASSERT_TRUE(bytes);
    const auto source = ImageSource::fromMemory(bytes->data(), bytes->size());
    ASSERT_TRUE(source);
    const auto back = source->decode();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->height, 911);
    // Only the three colour samples of each four-sample pixel are compared; alpha is left out.
    for (int y = 0; y < 911; ++y)
      for (int x = 0; x < 1203; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(back->rowAs<uint16_t>(y)[4 * x + c], b.rowAs<uint16_t>(y)[4 * x + c]) << x << "," << y;
    if (test::haveTool("tiffinfo")) {
      test::TempDir dir;
      test::writeBytes(dir.file("s.tif"), *bytes);
      // At three 16-bit samples a row takes 1203 × 6 = 7218 bytes, and 1048576 / 7218 is just over
      // 145, which gives 145 whole rows to a strip.
      EXPECT_NE(test::run("tiffinfo " + dir.file("s.tif")).find("Rows/Strip: 145"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace kv::imageio
