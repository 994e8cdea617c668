// The decoders that share a picture out among the cores give what one thread gives, pixel for
// pixel: JPEG bands of restart intervals, TIFF strips and tiles read on several handles.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "engine/platform/imageio/BitmapOps.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/JpegRestartBands.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

// Sizes and format are checked first because the row comparison relies on them. A failed assertion
// returns from this helper only, so the calling test carries on.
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
  // Sampling factors of 2 and 2 give 4:2:0, 2 and 1 give 4:2:2, and 1 and 2 give 4:4:0.
  int h = 1, v = 1;
  unsigned restartMcus = 0;
  // When this is above zero libjpeg derives the interval from it and overrides the MCU count, so a
  // layout sets one of the two.
  int restartRows = 0;
};

std::vector<uint8_t> libjpegFile(int w, int h, const JpegLayout& l, int seed) {
  // The same size, layout and seed give the same pixels on each run.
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
  // The handler must be in place before the compressor is created. The standard one ends the
  // process on a fatal error, which is why no call below checks for failure.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  // A null pointer and zero size make libjpeg allocate the buffer itself; it then belongs to this
  // function, which frees it at the end.
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&c, &out, &outSize);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = l.components;
  c.in_color_space = l.components == 1 ? JCS_GRAYSCALE : l.components == 4 ? JCS_CMYK : JCS_RGB;
  // The defaults are chosen from the input colour space, so that is set first. They also reset the
  // sampling factors and restart settings, so those come afterwards.
  jpeg_set_defaults(&c);
  // This resets the components too and must stay ahead of the sampling factors below.
  if (l.components == 4) jpeg_set_colorspace(&c, JCS_YCCK);
  jpeg_set_quality(&c, 90, TRUE);
  c.comp_info[0].h_samp_factor = l.h;
  c.comp_info[0].v_samp_factor = l.v;
  for (int i = 1; i < c.num_components; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  // The fourth component is black, which is sampled like luma and not like chroma.
  if (l.components == 4) c.comp_info[3].h_samp_factor = l.h, c.comp_info[3].v_samp_factor = l.v;
  c.restart_interval = l.restartMcus;
  c.restart_in_rows = l.restartRows;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // The library advances next_scanline as it takes rows, so it serves as the loop counter as
    // well.
    JSAMPROW row = pixels.data() + size_t(c.next_scanline) * w * l.components;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  // Pointer and size are final only after jpeg_finish_compress, since the buffer may be replaced
  // while it grows. The bytes are copied before it is freed.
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
  // The inner braces list components, h, v, MCUs and rows per interval. In {3, 2, 1, 7, 0} a
  // marker follows every 7 MCUs; a width of 1501 makes 94 MCUs of 16 pixels, which 7 does not
  // divide, so intervals start in the middle of rows.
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
    // This way gives nothing when bands cannot be used, so a result proves that the parallel path
    // ran and did not fall back.
    const auto bands = detail::jpegDecode(file.data(), file.size(), c.denom, detail::JpegDecodeWay::bandsOnly);
    ASSERT_TRUE(serial);
    ASSERT_TRUE(bands) << "decoded in bands";
    // Reduced sizes round up: 1203 at a quarter is (1203 + 3) / 4 = 301.
    EXPECT_EQ(serial->width, (c.w + c.denom - 1) / c.denom);
    expectSamePixels(*serial, *bands);
    // The reduction the bands make on the way is the one made afterwards.
    detail::DecodeReduction reduce{serial->width * 3 / 5, serial->height * 2 / 5, std::nullopt};
    // The two axes shrink by different ratios, so mixing them up would show: a serial picture of
    // 1203 × 997 becomes 721 × 398.
    const auto again = detail::jpegDecode(file.data(), file.size(), c.denom, detail::JpegDecodeWay::bandsOnly, &reduce);
    ASSERT_TRUE(again && reduce.result);
    // The expected picture is the serial decode reduced in a separate step, and the match must be
    // exact.
    expectSamePixels(*downscaleBitmap(*serial, reduce.width, reduce.height), *reduce.result);
  }
}

TEST(JpegBands, AreNotUsedWhereTheFileHasNoUsableRestarts) {
  // No restart markers; and a progressive file.
  const auto plain = libjpegFile(1024, 800, {3, 2, 2, 0, 0}, 1);
  EXPECT_FALSE(detail::jpegDecode(plain.data(), plain.size(), 1, detail::JpegDecodeWay::bandsOnly));
  // Without a demand for bands the same file decodes, so the refusal above comes from the chosen
  // way and not from the data.
  EXPECT_TRUE(detail::jpegDecode(plain.data(), plain.size()));
  if (test::haveTool("convert")) {
    test::TempDir dir;
    test::writeBytes(dir.file("r.jpg"), libjpegFile(1024, 800, {3, 2, 2, 0, 1}, 2));
    test::run("convert " + dir.file("r.jpg") + " -interlace JPEG " + dir.file("p.jpg"));
    const auto progressive = test::readBytes(dir.file("p.jpg"));
    // An empty result from convert would make the refusal below meaningless.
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
  // Two places lie well inside the scan and the third close to its end; the six bytes changed
  // there stay within the file.
  for (size_t at : {good.size() / 3, good.size() / 2, good.size() - 40}) {
    auto d = good;
    // XOR with a nonzero value is certain to change each byte, which storing a constant would not
    // be.
    for (size_t i = 0; i < 6; ++i) d[at + i] ^= 0x5A;
    damaged.push_back(d);
  }
  auto marker = good;
  // Searches from the middle for the next restart marker, 0xD0 to 0xD7 behind a 0xFF.
  for (size_t i = good.size() / 2; i + 1 < marker.size(); ++i)
    if (marker[i] == 0xFF && marker[i + 1] >= 0xD0 && marker[i + 1] <= 0xD7) {
      // Moves the marker's number three on, modulo 8: RST6 becomes RST1. It is still a valid
      // marker, but out of sequence.
      marker[i + 1] = uint8_t(0xD0 + (marker[i + 1] - 0xD0 + 3) % 8);
      break;
    }
  damaged.push_back(marker);
  // Keeping two thirds of the file loses the end marker along with the last intervals.
  damaged.emplace_back(good.begin(), good.begin() + long(good.size() * 2 / 3));
  for (size_t i = 0; i < damaged.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = damaged[i];
    const auto serial = detail::jpegDecode(d.data(), d.size(), 1, detail::JpegDecodeWay::serial);
    const auto any = detail::jpegDecode(d.data(), d.size());
    // The test does not say whether a damaged file should decode, only that both ways reach the
    // same verdict and, where there are pixels, the same ones.
    ASSERT_EQ(serial.has_value(), any.has_value());
    if (serial) expectSamePixels(*serial, *any);
  }
}

TEST(JpegBands, RestartMapFollowsTheMarkers) {
  const auto file = libjpegFile(640, 480, {3, 1, 1, 0, 1}, 4);  // 60 rows of 80 MCUs
  size_t sos = 0;
  // Walks the header segments from behind the two-byte start marker. Each length counts its own
  // two bytes but not the marker, so the next segment begins at i + 2 + length.
  for (size_t i = 2; i + 3 < file.size();) {
    const size_t length = size_t(file[i + 2]) << 8 | file[i + 3];
    if (file[i + 1] == 0xDA) {
      // Behind the scan header the coded data begins, which is where the restart map has to start.
      sos = i + 2 + length;
      break;
    }
    i += 2 + length;
  }
  ASSERT_GT(sos, 0u);
  const auto map = detail::mapJpegRestarts(file.data(), file.size(), sos, 60);
  ASSERT_TRUE(map);
  // 60 intervals have only 59 markers between them; the first start is the beginning of the scan
  // itself.
  EXPECT_EQ(map->starts.size(), 60u);
  EXPECT_EQ(map->starts.front(), sos);
  // The map ends on the 0xFF of the end-of-image marker, so the byte after it is 0xD9.
  EXPECT_EQ(file[map->end + 1], 0xD9);
  EXPECT_FALSE(detail::mapJpegRestarts(file.data(), file.size(), sos, 61)) << "an interval missing";
  EXPECT_FALSE(detail::mapJpegRestarts(file.data(), file.size(), sos + 1, 60)) << "not where libjpeg stopped";
  // A height with two different bytes shows both that the field is patched and that it is stored
  // high byte first.
  const auto header = detail::jpegBandHeader(*map, 0x1234);
  EXPECT_EQ(header[map->heightAt], 0x12);
  EXPECT_EQ(header[map->heightAt + 1], 0x34);
  // From interval 9 on, the first marker met is RST0.
  const auto spans = detail::jpegBandStream(file.data(), *map, header, 9);
  ASSERT_GE(spans.size(), 3u);
  // In the file the marker behind interval 9 is RST1, as 9 modulo 8 is 1, but a decoder that
  // starts there expects RST0. The stream replaces that one byte by a span of its own, while the
  // 0xFF before it still comes from the previous span.
  EXPECT_EQ(spans[2].size, 1u);
  EXPECT_EQ(spans[2].data[0], 0xD0);
  EXPECT_EQ(spans[1].data[spans[1].size - 1], 0xFF);
}

// A TIFF written by libtiff itself with the layout given; samples of every pixel differ.
struct TiffLayout {
  int spp = 3;
  int bits = 16;
  uint16_t format = SAMPLEFORMAT_UINT;
  // Min-is-white files store their grey inverted, which one of the cases below covers.
  uint16_t photometric = PHOTOMETRIC_RGB;
  uint16_t compression = COMPRESSION_NONE;
  // The writer turns this into predictor 2, horizontal differences, for integers and 3 for
  // floating-point samples.
  bool predictor = false;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint32_t rowsPerStrip = 0;  // 0: tiled
  // TIFF requires tile sides to be multiples of 16.
  uint32_t tileW = 0, tileH = 0;
  uint16_t extra = 0;         // EXTRASAMPLE_* when spp holds alpha
};

std::vector<uint8_t> libtiffFile(const std::string& path, uint32_t w, uint32_t h, const TiffLayout& l) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_TRUE(t);
  // The empty result makes the caller's own assertion end the test.
  if (!t) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(l.spp));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(l.bits));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, l.format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar);
  TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
  // The predictor tag belongs to the codec, so libtiff accepts it only after the compression has
  // been set.
  if (l.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(l.format == SAMPLEFORMAT_IEEEFP ? 3 : 2));
  // This tag takes a count and a pointer to that many values, here one.
  if (l.extra) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), &l.extra);
  if (l.rowsPerStrip) {
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
  } else {
    TIFFSetField(t, TIFFTAG_TILEWIDTH, l.tileW);
    TIFFSetField(t, TIFFTAG_TILELENGTH, l.tileH);
  }
  // Separate planes hold one sample per pixel each; otherwise a single plane interleaves all
  // samples.
  const int planes = l.planar == PLANARCONFIG_SEPARATE ? l.spp : 1;
  const int perPixel = planes == 1 ? l.spp : 1;
  const size_t sb = size_t(l.bits) / 8;
  // The whole image, plane by plane.
  std::vector<std::vector<uint8_t>> image(size_t(planes), std::vector<uint8_t>(size_t(w) * h * perPixel * sb));
  // Seeded from the size, so each layout of the same size starts from the same random sequence.
  std::mt19937 rng{w * 7 + h};
  for (auto& plane : image)
    for (size_t i = 0; i < plane.size() / sb; ++i) {
      // The multiplication scatters neighbouring indices, so a strip or tile put in the wrong
      // place would not match by chance.
      const uint32_t v = uint32_t((i * 2654435761u) >> 7) + uint32_t(rng() % 97);
      // Float samples fall in the range from 0 up to but not including 1. This branch copies four
      // bytes per sample and so needs a 32-bit layout.
      if (l.format == SAMPLEFORMAT_IEEEFP) {
        const float f = float(v % 10007) / 10007.f;
        std::memcpy(&plane[i * 4], &f, 4);
      } else {
        std::memcpy(&plane[i * sb], &v, sb);
      }
    }
  bool ok = true;
  for (int p = 0; p < planes; ++p) {
    const uint8_t* src = image[size_t(p)].data();
    const size_t rowBytes = size_t(w) * perPixel * sb;
    if (l.rowsPerStrip) {
      for (uint32_t y = 0; y < h; y += l.rowsPerStrip) {
        // The last strip may be short: 950 rows at 7 a strip leave 5 for strip 136.
        const uint32_t rows = std::min(l.rowsPerStrip, h - y);
        // The plane number is part of the strip lookup, as separate planes have strips of their
        // own.
        ok &= TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, y, uint16_t(p)), const_cast<uint8_t*>(src + y * rowBytes),
                                    tmsize_t(rows * rowBytes)) >= 0;
      }
    } else {
      std::vector<uint8_t> tile(size_t(l.tileW) * l.tileH * perPixel * sb);
      for (uint32_t ty = 0; ty < h; ty += l.tileH)
        for (uint32_t tx = 0; tx < w; tx += l.tileW) {
          // libtiff takes whole tiles, so what lies beyond the picture's edge is cleared and holds
          // nothing from the tile before.
          std::fill(tile.begin(), tile.end(), 0);
          for (uint32_t r = 0; r < l.tileH && ty + r < h; ++r) {
            // At the right edge only the remaining columns are copied: with 1100 pixels and tiles
            // 128 wide, the ninth holds 76.
            const size_t cols = std::min(l.tileW, w - tx);
            std::memcpy(&tile[size_t(r) * l.tileW * perPixel * sb], src + (ty + r) * rowBytes + tx * perPixel * sb,
                        cols * perPixel * sb);
          }
          ok &= TIFFWriteTile(t, tile.data(), tx, ty, 0, uint16_t(p)) >= 0;
        }
    }
  }
  // Closing flushes the data and writes the directory, so it has to happen before the file is read
  // back.
  TIFFClose(t);
  EXPECT_TRUE(ok);
  return test::readBytes(path);
}

TEST(TiffStrips, ReadOnSeveralHandlesGiveTheSerialPixels) {
  // Strips of one row, of a few and a single strip (libtiff's chopping), tiles with partial edge
  // tiles, separate planes, the codecs shared out, every sample type the direct reading knows.
  struct Case { const char* name; TiffLayout layout; };
  // Layout braces follow the field order of TiffLayout. Where a case gives 0 rows per strip, the
  // tile width and height come next.
  const Case cases[] = {
      {"RGB 16, 7 rows a strip", {3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, PLANARCONFIG_CONTIG, 7}},
      {"RGB 16, one strip", {3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, PLANARCONFIG_CONTIG, 950}},
      {"RGB 8, LZW with predictor", {3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_LZW, true, PLANARCONFIG_CONTIG, 16}},
      {"RGBA 16 premultiplied, deflate tiles",
       {4, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE, false, PLANARCONFIG_CONTIG, 0, 128, 64,
        EXTRASAMPLE_ASSOCALPHA}},
      {"grey 8 min-is-white, PackBits, a row a strip",
       {1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISWHITE, COMPRESSION_PACKBITS, false, PLANARCONFIG_CONTIG, 1}},
      {"RGB float 32, separate planes",
       {3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, COMPRESSION_NONE, false, PLANARCONFIG_SEPARATE, 10}},
      {"grey + alpha 16, tiles", {2, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false,
                                  PLANARCONFIG_CONTIG, 0, 256, 256, EXTRASAMPLE_UNASSALPHA}},
      {"RGB 32-bit integers, separate tiles", {3, 32, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, COMPRESSION_NONE, false,
                                               PLANARCONFIG_SEPARATE, 0, 320, 112}},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write to the same path; each works on the bytes read back, not on the file.
    const auto file = libtiffFile(dir.file("t.tif"), 1100, 950, c.layout);
    ASSERT_FALSE(file.empty());
    // The last argument forces the serial reading. Left out below, it lets the decoder share the
    // strips or tiles out.
    const auto serial = detail::tiffDecode(file.data(), file.size(), 0, true);
    const auto shared = detail::tiffDecode(file.data(), file.size(), 0);
    ASSERT_TRUE(serial);
    ASSERT_TRUE(shared);
    expectSamePixels(*serial, *shared);
    detail::DecodeReduction reduce{733, 211, std::nullopt};
    // The reduction is passed along with the sharing left on, so it is built while strips or tiles
    // are being read.
    ASSERT_TRUE(detail::tiffDecode(file.data(), file.size(), 0, false, &reduce));
    ASSERT_TRUE(reduce.result) << "reduced on the way";
    expectSamePixels(*downscaleBitmap(*serial, 733, 211), *reduce.result);
    // Cut short: both readings fail, or agree on what they give.
    const std::vector<uint8_t> cut(file.begin(), file.begin() + long(file.size() / 2));
    const auto a = detail::tiffDecode(cut.data(), cut.size(), 0, true), b = detail::tiffDecode(cut.data(), cut.size(), 0);
    // Agreement on failure comes first, since pixels can be compared only when both readings gave
    // some.
    ASSERT_EQ(a.has_value(), b.has_value());
    if (a) expectSamePixels(*a, *b);
  }
}

}  // namespace
}  // namespace kv::imageio
