// The decoders that share a picture out among the cores give what one thread gives, pixel for
// pixel: JPEG bands of restart intervals.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/JpegRestartBands.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

void expectSamePixels(const img::Bitmap& a, const img::Bitmap& b) {
  ASSERT_EQ(a.width, b.width);
  ASSERT_EQ(a.height, b.height);
  ASSERT_EQ(a.format, b.format);
  const size_t bytes = size_t(a.width) * img::bytesPerPixel(a.format);
  for (int y = 0; y < a.height; ++y) ASSERT_EQ(std::memcmp(a.row(y), b.row(y), bytes), 0) << "row " << y;
}

// How a fixture is coded by libjpeg itself: the luma (or first channel's) sampling, and restart
// markers every `restartMcus` MCUs or every `restartRows` MCU rows.
struct JpegLayout {
  int components = 3;  // 1 grey, 3 YCbCr, 4 Adobe CMYK
  int h = 1, v = 1;
  unsigned restartMcus = 0;
  int restartRows = 0;
};

std::vector<uint8_t> libjpegFile(int w, int h, const JpegLayout& l, int seed) {
  std::mt19937 rng{uint32_t(seed)};
  std::vector<uint8_t> pixels(size_t(w) * h * l.components);
  // Edges and noise in every channel: chroma upsampling across a band's edge would show.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < l.components; ++c) {
        const int ramp = ((x * (c + 2) + y * (3 - c % 3)) / 7) % 256;
        const int edge = ((x / 13 + y / 11 + c) % 3) * 60;
        pixels[(size_t(y) * w + x) * l.components + c] = uint8_t((ramp + edge + int(rng() % 24)) % 256);
      }
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = l.components;
  c.in_color_space = l.components == 1 ? JCS_GRAYSCALE : l.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  if (l.components == 4) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = l.h;
  c.comp_info[0].v_samp_factor = l.v;
  for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  if (l.components == 4) c.comp_info[3].h_samp_factor = l.h, c.comp_info[3].v_samp_factor = l.v;
  c.restart_interval = l.restartMcus;
  c.restart_in_rows = l.restartRows;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = pixels.data() + size_t(c.next_scanline) * w * l.components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<uint8_t> bytes(out, out + outSize);
  jpeg_destroy_compress(&c);
  std::free(out);
  return bytes;
}

TEST(JpegBands, DecodeToTheSerialPixels) {
  // Restart intervals of one or more MCU rows and of counts that fall inside rows, every chroma
  // layout (vertical subsampling makes bands overlap), grey and Adobe CMYK, sizes ending in
  // partial MCUs, and libjpeg's reduced decodes.
  struct Case { const char* name; int w, h; JpegLayout layout; int denom; };
  const Case cases[] = {
      {"4:4:4, a row per interval", 1203, 997, {3, 1, 1, 0, 1}, 1},
      {"4:2:0, a row per interval", 1501, 899, {3, 2, 2, 0, 1}, 1},
      {"4:2:0, three rows per interval", 1024, 1031, {3, 2, 2, 0, 3}, 1},
      {"4:2:2, intervals inside rows", 1501, 640, {3, 2, 1, 7, 0}, 1},
      {"4:4:0, an interval of 5 MCUs", 999, 1200, {3, 1, 2, 5, 0}, 1},
      {"grey, two rows per interval", 1100, 977, {1, 1, 1, 0, 2}, 1},
      {"Adobe CMYK, a row per interval", 900, 700, {4, 1, 1, 0, 1}, 1},
      {"4:2:0 at a half", 1501, 899, {3, 2, 2, 0, 1}, 2},
      {"4:4:4 at a quarter", 1203, 997, {3, 1, 1, 0, 1}, 4},
      {"4:2:0 at an eighth", 1600, 1203, {3, 2, 2, 11, 0}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = libjpegFile(c.w, c.h, c.layout, c.w);
    const auto serial = detail::jpegDecode(file.data(), file.size(), c.denom, detail::JpegDecodeWay::serial);
    const auto bands = detail::jpegDecode(file.data(), file.size(), c.denom, detail::JpegDecodeWay::bandsOnly);
    ASSERT_TRUE(serial);
    ASSERT_TRUE(bands) << "decoded in bands";
    EXPECT_EQ(serial->width, (c.w + c.denom - 1) / c.denom);
    expectSamePixels(*serial, *bands);
  }
}

TEST(JpegBands, AreNotUsedWhereTheFileHasNoUsableRestarts) {
  // No restart markers; and a progressive file.
  const auto plain = libjpegFile(1024, 800, {3, 2, 2, 0, 0}, 1);
  EXPECT_FALSE(detail::jpegDecode(plain.data(), plain.size(), 1, detail::JpegDecodeWay::bandsOnly));
  EXPECT_TRUE(detail::jpegDecode(plain.data(), plain.size()));
  if (test::haveTool("convert")) {
    test::TempDir dir;
    test::writeBytes(dir.file("r.jpg"), libjpegFile(1024, 800, {3, 2, 2, 0, 1}, 2));
    test::run("convert " + dir.file("r.jpg") + " -interlace JPEG " + dir.file("p.jpg"));
    const auto progressive = test::readBytes(dir.file("p.jpg"));
    ASSERT_FALSE(progressive.empty());
    EXPECT_FALSE(detail::jpegDecode(progressive.data(), progressive.size(), 1, detail::JpegDecodeWay::bandsOnly));
    EXPECT_TRUE(detail::jpegDecode(progressive.data(), progressive.size()));
  }
}

TEST(JpegBands, DamagedScanDataGivesWhatTheSerialDecodeGives) {
  // Flipped bytes in the scan data (Huffman codes, restart markers, the end marker) and a file cut
  // short: the parallel decode either agrees or leaves it to the serial one.
  const auto good = libjpegFile(1200, 900, {3, 2, 2, 0, 1}, 3);
  std::vector<std::vector<uint8_t>> damaged;
  for (size_t at : {good.size() / 3, good.size() / 2, good.size() - 40}) {
    auto d = good;
    for (size_t i = 0; i < 6; ++i) d[at + i] ^= 0x5A;
    damaged.push_back(d);
  }
  auto marker = good;
  for (size_t i = good.size() / 2; i + 1 < marker.size(); ++i)
    if (marker[i] == 0xFF && marker[i + 1] >= 0xD0 && marker[i + 1] <= 0xD7) {
      marker[i + 1] = uint8_t(0xD0 + (marker[i + 1] - 0xD0 + 3) % 8);
      break;
    }
  damaged.push_back(marker);
  damaged.emplace_back(good.begin(), good.begin() + long(good.size() * 2 / 3));
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = damaged[i];
    const auto serial = detail::jpegDecode(d.data(), d.size(), 1, detail::JpegDecodeWay::serial);
    const auto any = detail::jpegDecode(d.data(), d.size());
    ASSERT_EQ(serial.has_value(), any.has_value());
    if (serial) expectSamePixels(*serial, *any);
  }
}

TEST(JpegBands, RestartMapFollowsTheMarkers) {
  const auto file = libjpegFile(640, 480, {3, 1, 1, 0, 1}, 4);  // 60 rows of 80 MCUs
  size_t sos = 0;
  for (size_t i = 2; i + 3 < file.size();) {
    const size_t length = size_t(file[i + 2]) << 8 | file[i + 3];
    if (file[i + 1] == 0xDA) {
      sos = i + 2 + length;
      break;
    }
    i += 2 + length;
  }
  ASSERT_GT(sos, 0u);
  const auto map = detail::mapJpegRestarts(file.data(), file.size(), sos, 60);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->starts.size(), 60u);
  EXPECT_EQ(map->starts.front(), sos);
  EXPECT_EQ(file[map->end + 1], 0xD9);
  EXPECT_FALSE(detail::mapJpegRestarts(file.data(), file.size(), sos, 61)) << "an interval missing";
  EXPECT_FALSE(detail::mapJpegRestarts(file.data(), file.size(), sos + 1, 60)) << "not where libjpeg stopped";
  const auto header = detail::jpegBandHeader(*map, 0x1234);
  EXPECT_EQ(header[map->heightAt], 0x12);
  EXPECT_EQ(header[map->heightAt + 1], 0x34);
  // From interval 9 on, the first marker met is RST0.
  const auto spans = detail::jpegBandStream(file.data(), *map, header, 9);
  ASSERT_GE(spans.size(), 3u);
  EXPECT_EQ(spans[2].size, 1u);
  EXPECT_EQ(spans[2].data[0], 0xD0);
  EXPECT_EQ(spans[1].data[spans[1].size - 1], 0xFF);
}

}  // namespace
}  // namespace kv::imageio
