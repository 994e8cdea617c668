/*
 * Sends synthetic gradient bitmaps through the image writer and back through ImageSource, then
 * checks that size, colour profile and pixels survive. Layouts the writer does not produce (32-bit
 * float, half float in separate planes, several directories) are built with libtiff calls instead
 * and checked through the same reader. The last tests look at the writer itself: replacing a file,
 * failing without damage, and the effect of JPEG quality. Files go into a temporary folder
 * belonging to the one test, so no test depends on another. Checks that need tiffinfo or exiftool
 * are left out when the tool is missing.
 */
#include <tiffio.h>

#include <cmath>

#include "engine/platform/color/ColorSpace.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace kv::imageio {
namespace {

using img::PixelFormat;
using test::TempDir;

// One row of the table: a bitmap in format is written as type, and decoding must yield decoded,
// which differs where the file cannot hold the input depth. The tolerance is on the 0..1 scale of
// sample values, so 1.0 / 65535 is one 16-bit step. The colour space is a function to call, so
// filling the table creates no colour space.
struct RoundTripCase {
  const char* name;
  ImageType type;
  PixelFormat format;
  color::ColorSpacePtr (*space)();
  bool transparent;
  PixelFormat decoded;
  double tolerance;
  const char* tiffinfoDepth;  // TIFF only: the "Bits/Sample" line tiffinfo must print
};

// PNG and integer TIFF rows have tolerance 0 because nothing may be lost; JPEG rows allow for
// lossy coding, and the float row for rounding to 16 bits. Grey with alpha travels in a
// four-channel format, so there only the colour space says that the picture is grey.
const RoundTripCase kCases[] = {
    {"jpeg_rgb", ImageType::jpeg, PixelFormat::RGBA8, color::srgb, false, PixelFormat::RGBA8, 0.05, nullptr},
    {"jpeg_grey", ImageType::jpeg, PixelFormat::R8, color::genericGray22, false, PixelFormat::R8, 0.03, nullptr},
    {"jpeg_from_16bit_p3", ImageType::jpeg, PixelFormat::RGBA16, color::displayP3, false, PixelFormat::RGBA8, 0.05, nullptr},
    {"png_rgb8_p3", ImageType::png, PixelFormat::RGBA8, color::displayP3, false, PixelFormat::RGBA8, 0, nullptr},
    {"png_rgba8_alpha", ImageType::png, PixelFormat::RGBA8, color::srgb, true, PixelFormat::RGBA8, 0, nullptr},
    {"png_rgb16_adobe", ImageType::png, PixelFormat::RGBA16, color::adobeRGB1998, false, PixelFormat::RGBA16, 0, nullptr},
    {"png_grey16", ImageType::png, PixelFormat::R16, color::genericGray22, false, PixelFormat::R16, 0, nullptr},
    {"png_grey_alpha", ImageType::png, PixelFormat::RGBA8, color::genericGray22, true, PixelFormat::RGBA8, 0, nullptr},
    {"tiff_rgb8", ImageType::tiff, PixelFormat::RGBA8, color::srgb, false, PixelFormat::RGBA8, 0, "Bits/Sample: 8"},
    {"tiff_rgba16_p3", ImageType::tiff, PixelFormat::RGBA16, color::displayP3, true, PixelFormat::RGBA16, 0, "Bits/Sample: 16"},
    {"tiff_grey8", ImageType::tiff, PixelFormat::R8, color::genericGray22, false, PixelFormat::R8, 0, "Bits/Sample: 8"},
    {"tiff_grey16_alpha", ImageType::tiff, PixelFormat::RGBA16, color::linearGray, true, PixelFormat::RGBA16, 0, "Bits/Sample: 16"},
    {"tiff_float_in_written_16", ImageType::tiff, PixelFormat::RGBAf, color::linearSRGB, false, PixelFormat::RGBA16, 1.0 / 65535, "Bits/Sample: 16"},
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, KeepsPixelsAndProfile) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  const char* ext = c.type == ImageType::jpeg ? ".jpg" : c.type == ImageType::png ? ".png" : ".tif";
  const std::string path = dir.file(std::string(c.name) + ext);
  // Neither side is a multiple of 8 (37 = 4 * 8 + 5, 23 = 2 * 8 + 7), so JPEG has to pad its last
  // blocks and the reader has to crop them again.
  const img::Bitmap in = test::gradient(37, 23, c.format, c.space(), c.transparent);
  ASSERT_TRUE(writeImage(path, in, c.type, {}));

  auto src = ImageSource::open(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->type(), c.type);
  EXPECT_EQ(src->count(), 1);
  auto props = src->properties(0);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth, 37);
  EXPECT_EQ(props->pixelHeight, 23);
  EXPECT_EQ(props->hasAlpha, c.transparent && c.type != ImageType::jpeg);
  // The model follows the colour space, not the channel count: png_grey_alpha holds RGBA8 pixels
  // and must still be reported as gray.
  EXPECT_EQ(props->colorModel, c.space()->model() == color::Model::gray ? ColorModel::gray : ColorModel::rgb);
  ASSERT_TRUE(props->profileName);
  EXPECT_EQ(*props->profileName, c.space()->name());

  auto out = src->decode(0);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->format, c.decoded);
  ASSERT_TRUE(out->colorSpace);
  EXPECT_TRUE(test::sameProfile(out->colorSpace->iccData(), c.space()->iccData()));

  // Compare against the input brought to the decoded depth.
  img::Bitmap expected = test::gradient(37, 23, c.decoded, c.space(), c.transparent);
  // These rows are measured against the input itself. For tiff_float_in_written_16 that sets
  // RGBA16 output against RGBAf input, which shows the rounding; jpeg_grey keeps its R8 input.
  // Four-channel JPEG rows are given another reference just below.
  if (c.type == ImageType::jpeg || c.format == PixelFormat::RGBAf) expected = in;
  if (c.type == ImageType::jpeg && img::channelCount(in.format) == 4) {
    // JPEG has no alpha: the decode is opaque.
    expected = test::gradient(37, 23, PixelFormat::RGBA8, c.space(), false);
  }
  if (c.type == ImageType::jpeg && c.format == PixelFormat::RGBA16) expected = test::gradient(37, 23, PixelFormat::RGBA8, c.space(), false);
  // The extra 1e-9 absorbs floating-point noise in rows with tolerance 0. It is far below one
  // 16-bit step, about 1.5e-5, so a single wrong step still fails.
  EXPECT_LE(test::maxDifference(*out, expected), c.tolerance + 1e-9);

  // A second opinion from a program outside the engine: a mistake shared by the writer and the
  // reader would cancel out in the comparison above.
  if (c.tiffinfoDepth && test::haveTool("tiffinfo")) {
    std::string info = test::run("tiffinfo '" + path + "'");
    EXPECT_NE(info.find(c.tiffinfoDepth), std::string::npos) << info;
    EXPECT_NE(info.find("ICC Profile: <present>"), std::string::npos) << info;
  }
  // With -s3 exiftool prints the bare value and a line break, hence the newline in the expected
  // text.
  if (test::haveTool("exiftool")) {
    std::string desc = test::run("exiftool -s3 -ICC_Profile:ProfileDescription '" + path + "'");
    EXPECT_EQ(desc, c.space()->name() + "\n");
  }
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Float TIFFs come from elsewhere (we write 8 and 16 bits): make them with libtiff.
void writeFloatTiff(const std::string& path, int w, int h, int spp, const std::vector<float>& samples,
                    const std::vector<uint8_t>& icc, uint16_t bits) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  // The ASSERT macros return from the function they stand in, so this helper has to stay void; a
  // failure here does not by itself end the calling test.
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(spp));
  // Must match the element size of the rows passed below. Those are 32-bit floats, and both
  // callers give 32.
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  // Set after the compression, because libtiff knows the predictor tag only once a codec that
  // supports it has been chosen.
  TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(bits == 32 ? PREDICTOR_FLOATINGPOINT : PREDICTOR_NONE));
  // Three rows to a strip leave a short last one: 7 rows become strips of 3, 3 and 1, so the
  // reader has to cross strip borders and cope with the remainder.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(3));
  // A fourth sample has no meaning in an RGB file until it is declared; this marks it as alpha
  // that is not multiplied into the colours.
  if (spp == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
  }
  if (!icc.empty()) TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
  for (int y = 0; y < h; ++y) {
    // Copies one row of interleaved samples, as libtiff wants a buffer it may write to. With w = 9
    // and spp = 3, row 2 is elements 54 up to but not including 81.
    std::vector<float> row(samples.begin() + size_t(y) * w * spp, samples.begin() + size_t(y + 1) * w * spp);
    ASSERT_GE(TIFFWriteScanline(t, row.data(), uint32_t(y), 0), 0);
  }
  TIFFClose(t);
}

TEST(FloatTiff, ReadsFloatSamplesExactly) {
  TempDir dir;
  const int w = 9, h = 7;
  for (int spp : {1, 3, 4}) {
    std::vector<float> s(size_t(w) * h * spp);
    // Runs from -0.4 at i = 0 to 2.576 at i = 96, then repeats. Clamping to 0..1 anywhere in the
    // reader would break the exact comparison.
    for (size_t i = 0; i < s.size(); ++i) s[i] = float(i % 97) * 0.031f - 0.4f;  // beyond 0..1 on purpose
    // With alpha at one half, a reader that multiplied colours by alpha would return halved values
    // and fail.
    if (spp == 4)
      for (size_t i = 3; i < s.size(); i += 4) s[i] = 0.5f;
    auto space = spp == 1 ? color::linearGray() : color::extendedLinearSRGB();
    const std::string path = dir.file("f" + std::to_string(spp) + ".tif");
    writeFloatTiff(path, w, h, spp, s, space->iccData(), 32);
    auto src = ImageSource::open(path);
    ASSERT_TRUE(src);
    auto p = src->properties(0);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->isFloat);
    EXPECT_EQ(p->depth, 32);
    auto b = src->decode(0);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->format, spp == 1 ? PixelFormat::Rf : PixelFormat::RGBAf);
    EXPECT_TRUE(test::sameProfile(b->colorSpace->iccData(), space->iccData()));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Decoded colour pixels are four floats wide even when the file has three samples, while
        // the source steps by spp. For x = 2, y = 1, spp = 3 the pixel starts at float 8 of its
        // row and the wanted value at element 33.
        const float* px = b->rowAs<float>(y) + size_t(x) * (spp == 1 ? 1 : 4);
        const float* want = s.data() + (size_t(y) * w + x) * spp;
        if (spp == 1) {
          EXPECT_EQ(px[0], want[0]);
        } else {
          for (int c = 0; c < 3; ++c) EXPECT_EQ(px[c], want[c]);
          // A file without alpha must come back opaque.
          EXPECT_EQ(px[3], spp == 4 ? want[3] : 1.0f);
        }
      }
  }
}

TEST(FloatTiff, ReadsHalfFloats) {
  TempDir dir;
  const std::string path = dir.file("half.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(3));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(2));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
  // Each channel is stored as a plane of its own, so the reader has to interleave them into RGBAh
  // pixels.
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_SEPARATE));
  for (uint16_t plane = 0; plane < 3; ++plane)
    for (uint32_t y = 0; y < 2; ++y) {
      uint16_t row[3];
      // Every plane, row and column gets a different value, so swapped planes or rows show up. All
      // are exact in half precision, such as 0.375 + 0.5 + 2 = 2.875 for plane 2, y = 1, x = 2,
      // which is why equality can be tested.
      for (int x = 0; x < 3; ++x) row[x] = detail::floatToHalf(0.125f * float(plane + 1) + 0.5f * float(y) + float(x));
      ASSERT_GE(TIFFWriteScanline(t, row, y, plane), 0);
    }
  TIFFClose(t);
  auto b = ImageSource::open(path)->decode(0);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->format, PixelFormat::RGBAh);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      const uint16_t* px = b->rowAs<uint16_t>(y) + x * 4;
      for (int c = 0; c < 3; ++c) EXPECT_EQ(detail::halfToFloat(px[c]), 0.125f * float(c + 1) + 0.5f * float(y) + float(x));
      EXPECT_EQ(detail::halfToFloat(px[3]), 1.0f);
    }
}

TEST(MultiPageTiff, CountsAndDecodesEachDirectory) {
  TempDir dir;
  const std::string path = dir.file("pages.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  for (uint32_t page = 0; page < 3; ++page) {
    // The pages measure 4x2, 5x3 and 6x4, so decoding the wrong directory shows in the size.
    const uint32_t w = 4 + page, h = 2 + page;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(page == 2 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
    std::vector<uint8_t> row(w, uint8_t(10 * page + 5));
    for (uint32_t y = 0; y < h; ++y) ASSERT_GE(TIFFWriteScanline(t, row.data(), y, 0), 0);
    // Ends the page and starts an empty directory, which is why the tags are set again on each
    // pass.
    TIFFWriteDirectory(t);
  }
  TIFFClose(t);
  auto src = ImageSource::open(path);
  ASSERT_TRUE(src);
  EXPECT_EQ(src->count(), 3);
  for (int page = 0; page < 3; ++page) {
    auto p = src->properties(page);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->pixelWidth, 4 + page);
    auto b = src->decode(page);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->height, 2 + page);
    EXPECT_EQ(b->row(1)[1], page == 2 ? 255 - 25 : 10 * page + 5);  // white-is-zero is turned around
  }
  // Pages count from 0, so 3 is one past the end and must give no result instead of the last page.
  EXPECT_FALSE(src->decode(3));
  EXPECT_FALSE(src->properties(3));
}

TEST(FloatTiff, UntaggedFilesAreSRGB) {
  TempDir dir;
  const std::string path = dir.file("plain.tif");
  // The empty profile makes the helper leave out the ICC tag. Float samples alone must not make
  // the reader assume a linear space.
  writeFloatTiff(path, 4, 4, 3, std::vector<float>(48, 0.25f), {}, 32);
  auto b = ImageSource::open(path)->decode(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->colorSpace->key(), color::srgb()->key());
}

TEST(UntaggedPng, DeclaredLinearReadsLinear) {
  if (!test::haveTool("exiftool")) GTEST_SKIP() << "exiftool missing";
  TempDir dir;
  const std::string path = dir.file("lin.png");
  // No colour space: written without a profile.
  ASSERT_TRUE(writeImage(path, test::gradient(6, 4, PixelFormat::RGBA8, nullptr), ImageType::png));
  // The state before the edit: with no declared gamma the file reads as sRGB, so the change seen
  // below comes from the gamma entry alone.
  EXPECT_EQ(ImageSource::open(path)->decode(0)->colorSpace->key(), color::srgb()->key());
  test::run("exiftool -q -overwrite_original -PNG:Gamma=1.0 '" + path + "'");
  EXPECT_EQ(ImageSource::open(path)->decode(0)->colorSpace->key(), color::linearSRGB()->key());
}

TEST(Writer, ReplacesAnEarlierFileAndWritesOntoTheFileBeingRead) {
  TempDir dir;
  const std::string path = dir.file("same.png");
  ASSERT_TRUE(writeImage(path, test::gradient(20, 10, PixelFormat::RGBA8, color::srgb()), ImageType::png));
  auto src = ImageSource::open(path);
  ASSERT_TRUE(src);
  // Rewrite the open file with another picture; the open source keeps reading the old one.
  ASSERT_TRUE(writeImage(path, test::gradient(8, 6, PixelFormat::RGBA8, color::srgb()), ImageType::png));
  // The width tells the pictures apart: 20 is the one that was open before the rewrite, 8 the new
  // one.
  auto old = src->decode(0);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->width, 20);
  EXPECT_EQ(ImageSource::open(path)->decode(0)->width, 8);
  // No work files stay behind.
  int files = 0;
  // Each regular file adds 1, so a temporary file left beside the target would make the count 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Writer, FailureLeavesTheEarlierFile) {
  TempDir dir;
  const std::string path = dir.file("keep.jpg");
  ASSERT_TRUE(writeImage(path, test::gradient(16, 16, PixelFormat::RGBA8, color::srgb()), ImageType::jpeg));
  const auto before = test::readBytes(path);
  // A bitmap without pixels makes the encoding fail, and the existing file must keep its exact
  // bytes.
  img::Bitmap empty;
  auto r = writeImage(path, empty, ImageType::jpeg);
  EXPECT_EQ(r.status, WriteStatus::encodeFailed);
  EXPECT_EQ(test::readBytes(path), before);
  EXPECT_EQ(writeImage(path, test::gradient(4, 4, PixelFormat::RGBA8, color::srgb()), ImageType::none).status,
            WriteStatus::unsupportedType);
  // The writer is expected to report a missing folder, not to create it.
  EXPECT_EQ(writeImage(dir.file("no/such/folder/x.jpg"), test::gradient(4, 4, PixelFormat::RGBA8, color::srgb()),
                       ImageType::jpeg).status,
            WriteStatus::cannotCreate);
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(Writer, JpegQualityChangesTheSize) {
  const img::Bitmap b = test::gradient(64, 64, PixelFormat::RGBA8, color::srgb());
  WriteProperties lo, hi;
  lo.quality = 0.1;
  hi.quality = 0.95;
  auto a = encodeImage(b, ImageType::jpeg, lo), c = encodeImage(b, ImageType::jpeg, hi);
  ASSERT_TRUE(a && c);
  EXPECT_LT(a->size(), c->size());
  // Decodes the low-quality result, the more heavily compressed of the two, straight from memory.
  auto d = decodeJPEG(a->data(), a->size());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 64);
}

}  // namespace
}  // namespace kv::imageio
