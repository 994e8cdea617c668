// The colour a file declares reaches the decoded bitmap: an embedded profile also in palette,
// YCbCr and CMYK TIFFs (made by ImageMagick and libtiff's tools), and a PNG's gAMA and cHRM where
// it has no profile, read as lcms2 reads them.
#include <gtest/gtest.h>

#include <lcms2.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <fstream>

#include "engine/platform/color/Converter.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

// The shared scratch folder, seen as a path.
struct Dir {
  // Must stay above path, which is initialised from it: members are initialised in the order they
  // are declared.
  imageio::test::TempDir temp;
  fs::path path{temp.path()};
};

// An 8-bit RGB PNG of one colour, with gAMA and cHRM and nothing else about its colour.
void writeDeclaredPng(const fs::path& file, const uint8_t rgb[3], double fileGamma, const double chrm[8]) {
  FILE* f = std::fopen(file.c_str(), "wb");
  // A fatal assertion returns from this helper only, so the calling test carries on and fails when
  // it opens the file.
  ASSERT_TRUE(f);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back to this point with a non-zero value, which fails the
  // assertion.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, f);
  png_set_IHDR(png, info, 4, 4, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // gAMA holds the encoding exponent, so 1/1.8 describes a file that is decoded with power 1.8.
  png_set_gAMA(png, info, fileGamma);
  // The eight numbers are x, y pairs for white, red, green and blue, in that order. A null pointer
  // leaves the chunk out.
  if (chrm) png_set_cHRM(png, info, chrm[0], chrm[1], chrm[2], chrm[3], chrm[4], chrm[5], chrm[6], chrm[7]);
  png_write_info(png, info);
  // Four pixels of three bytes; the same row is written four times.
  uint8_t row[12];
  for (int x = 0; x < 4; ++x) std::copy(rgb, rgb + 3, row + 3 * x);
  for (int y = 0; y < 4; ++y) png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// One 8-bit pixel through lcms2 from `in` (closed here) into sRGB.
std::array<int, 3> lcmsPixelToSRGB(cmsHPROFILE in, cmsUInt32Number format, const uint8_t* pixel, int intent) {
  cmsHPROFILE out = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(in, format, out, TYPE_RGB_8, cmsUInt32Number(intent), 0);
  // Stays black if lcms2 cannot build the transform, so such a failure appears as a colour
  // mismatch.
  uint8_t o[3] = {0, 0, 0};
  if (t) cmsDoTransform(t, pixel, o, 1);
  if (t) cmsDeleteTransform(t);
  // The transform is deleted first, then both profiles are closed. Callers must not use `in`
  // afterwards.
  cmsCloseProfile(in);
  cmsCloseProfile(out);
  return {o[0], o[1], o[2]};
}

// What lcms2 makes of the same declaration, as sRGB 8-bit.
std::array<int, 3> lcmsToSRGB(const uint8_t rgb[3], double fileGamma, const double chrm[8]) {
  const cmsCIExyY white{chrm[0], chrm[1], 1.0};
  const cmsCIExyYTRIPLE primaries{{chrm[2], chrm[3], 1.0}, {chrm[4], chrm[5], 1.0}, {chrm[6], chrm[7], 1.0}};
  // A gAMA of 1/2.2 stands for the sRGB curve; others for the power they state.
  const double srgbCurve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  // Parametric type 4 is a power segment with a straight line below 0.04045. The tolerance of 0.01
  // catches 1/2.2 (0.4545) but not 1/1.8 (0.5556), which becomes a plain power of 1.8.
  cmsToneCurve* curve = std::fabs(fileGamma - 1 / 2.2) < 0.01 ? cmsBuildParametricToneCurve(nullptr, 4, srgbCurve)
                                                              : cmsBuildGamma(nullptr, 1.0 / fileGamma);
  // All three channels use the one curve, so it is freed once, after the profile has been made
  // from it.
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE in = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return lcmsPixelToSRGB(in, TYPE_RGB_8, rgb, INTENT_RELATIVE_COLORIMETRIC);
}

// Pixel (0, 0) of a decode, converted into sRGB as the engine converts colour.
std::array<int, 3> decodedAsSRGB(const img::Bitmap& b) {
  // Values are scaled to 0 to 1 by the maximum of the sample type, 65535 or 255, so both depths
  // give comparable results.
  float px[4] = {0, 0, 0, 1};
  for (int c = 0; c < 3; ++c)
    px[c] = b.format == img::PixelFormat::RGBA16 ? b.rowAs<uint16_t>(0)[c] / 65535.f : b.row(0)[c] / 255.f;
  color::Converter(b.colorSpace, color::srgb()).convert(px, 1);
  // Colours outside sRGB convert to values below 0 or above 1, so they are clamped before rounding
  // to a byte.
  return {int(std::lround(std::clamp(px[0], 0.f, 1.f) * 255)), int(std::lround(std::clamp(px[1], 0.f, 1.f) * 255)),
          int(std::lround(std::clamp(px[2], 0.f, 1.f) * 255))};
}

}  // namespace

TEST(ColorTags, PngGammaAndChromaticitiesWithoutAProfile) {
  Dir d;
  // White, red, green and blue as x, y pairs. The two sets differ in white point as well as
  // primaries, so the wide case also needs adaptation to the white of sRGB.
  const double p3[8] = {0.3127, 0.3290, 0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
  const double wide[8] = {0.3457, 0.3585, 0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001};
  struct Case {
    const char* name;
    uint8_t rgb[3];
    double gamma;
    const double* chrm;
    // Where this is empty, lcms2 is the only reference.
    std::optional<std::array<int, 3>> srgb;  // known beforehand, beside lcms2's answer
  };
  const Case cases[] = {
      {"a Display P3 patch", {204, 77, 51}, 1 / 2.2, p3, std::array<int, 3>{221, 64, 37}},
      {"wide primaries, D50, gamma 1.8", {180, 90, 60}, 1 / 1.8, wide, std::nullopt},
      {"P3 primaries, linear", {120, 60, 200}, 1.0, p3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d.path / "declared.png";
    writeDeclaredPng(file, c.rgb, c.gamma, c.chrm);
    const auto source = imageio::ImageSource::open(file.string());
    ASSERT_TRUE(source);
    const auto b = source->decode(0);
    ASSERT_TRUE(b);
    const auto want = lcmsToSRGB(c.rgb, c.gamma, c.chrm);
    const auto got = decodedAsSRGB(*b);
    // One step of tolerance allows for rounding differences between the two implementations; the
    // known value below must match exactly.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], 1) << ch;
    if (c.srgb) EXPECT_EQ(got, *c.srgb);
  }
}

TEST(ColorTags, PaletteAndYCbCrTiffsKeepTheirProfile) {
  // The files are made by external programs, so the test is skipped, not failed, on machines
  // without them.
  if (!fs::exists("/usr/bin/convert") || std::system("command -v tiffinfo > /dev/null") != 0)
    GTEST_SKIP() << "ImageMagick or the libtiff tools not installed";
  Dir d;
  const fs::path icc = d.path / "p3.icc";
  const auto profile = color::displayP3()->iccData();
  // convert takes the profile as a file path, so the bytes have to be on disk first.
  std::ofstream(icc, std::ios::binary).write(reinterpret_cast<const char*>(profile.data()), std::streamsize(profile.size()));
  struct Case {
    const char* name;
    const char* args;
    const char* then;         // a libtiff tool's step after ImageMagick's, or nothing
    const char* photometric;  // as tiffinfo names it
  };
  // The palette file comes straight from convert. For YCbCr an uncompressed file is recompressed
  // by tiffcp as JPEG in strips of 16 rows, which splits the 48 rows into three.
  const Case cases[] = {
      {"palette", "-type Palette -compress LZW", nullptr, "palette color"},
      {"YCbCr", "-depth 8 -compress none", "tiffcp -c jpeg -r 16", "YCbCr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = d.path / "made.tif", file = d.path / "tagged.tif";
    // With a second step convert writes made.tif and the tool turns it into tagged.tif; otherwise
    // convert writes tagged.tif directly.
    const std::string cmd = "/usr/bin/convert -size 64x48 xc:'rgb(204,77,51)' -profile " + icc.string() + " " +
                            c.args + " " + (c.then ? made : file).string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    if (c.then) ASSERT_EQ(std::system((std::string(c.then) + " " + made.string() + " " + file.string()).c_str()), 0);
    // The pipeline returns grep's status, zero only if tiffinfo names the expected layout. Without
    // this check a file in plain RGB could pass and prove nothing about palette or YCbCr.
    ASSERT_EQ(std::system(("tiffinfo " + file.string() + " 2>/dev/null | grep -qi '" + c.photometric + "'").c_str()), 0)
        << "ImageMagick wrote another layout";
    const auto source = imageio::ImageSource::open(file.string());
    ASSERT_TRUE(source);
    const auto b = source->decode(0);
    ASSERT_TRUE(b);
    // The patch means Display P3 204, 77, 51: in sRGB it lies outside, redder than 204, 77, 51.
    float p3px[4] = {204 / 255.f, 77 / 255.f, 51 / 255.f, 1};
    color::Converter(color::displayP3(), color::srgb()).convert(p3px, 1);
    const auto got = decodedAsSRGB(*b);
    // The tolerance of 4 leaves room for palette and JPEG losses, yet a dropped profile still
    // fails: the same patch is 221, 64, 37 in the PNG test, 17 away from 204 in red.
    EXPECT_NEAR(got[0], std::lround(std::clamp(p3px[0], 0.f, 1.f) * 255), 4);
    EXPECT_NEAR(got[1], std::lround(std::clamp(p3px[1], 0.f, 1.f) * 255), 4);
    EXPECT_NEAR(got[2], std::lround(std::clamp(p3px[2], 0.f, 1.f) * 255), 4);
  }
}

namespace {

// A small CMYK print profile: a smooth made-up press, CMYK to Lab through a 9-point table.
int pressSampler(const cmsUInt16Number in[], cmsUInt16Number out[], void*) {
  // Ink amounts arrive as 16-bit numbers and are scaled to 0 to 1.
  const double c = in[0] / 65535.0, m = in[1] / 65535.0, y = in[2] / 65535.0, k = in[3] / 65535.0;
  cmsCIELab lab;
  // No ink gives the paper, L = 96 with a and b at 0. Full black gives L = 0, and full cyan,
  // magenta and yellow without black give 96·0.34, about 32.6.
  lab.L = 96 * (1 - k) * (1 - 0.22 * (c + m + y));
  lab.a = 70 * m - 40 * c - 10 * y;
  lab.b = 80 * y - 50 * c - 20 * m;
  cmsFloat2LabEncoded(out, &lab);
  // A non-zero result tells lcms2 to go on to the next grid point.
  return 1;
}

std::vector<uint8_t> pressProfile() {
  cmsHPROFILE p = cmsCreateProfilePlaceholder(nullptr);
  // Set before any tag is written, because lcms2 chooses the stored form of some tags by profile
  // version.
  cmsSetProfileVersion(p, 2.1);
  cmsSetDeviceClass(p, cmsSigOutputClass);
  cmsSetColorSpace(p, cmsSigCmykData);
  cmsSetPCS(p, cmsSigLabData);
  cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
  // Nine points on each of four ink axes make 9^4 = 6561 nodes with three Lab values each.
  cmsStage* clut = cmsStageAllocCLut16bit(nullptr, 9, 4, 3, nullptr);
  cmsStageSampleCLut16bit(clut, pressSampler, nullptr, 0);
  // The pipeline takes over the stage, so only the pipeline is freed at the end.
  cmsPipelineInsertStage(a2b, cmsAT_BEGIN, clut);
  // AToB0 is the table for the perceptual intent, which the CMYK test below asks lcms2 for.
  cmsWriteTag(p, cmsSigAToB0Tag, a2b);
  cmsWriteTag(p, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsMLU* name = cmsMLUalloc(nullptr, 1);
  cmsMLUsetASCII(name, "en", "US", "Test press");
  cmsWriteTag(p, cmsSigProfileDescriptionTag, name);
  cmsUInt32Number size = 0;
  // The first call has no buffer and only reports the size; the second fills a vector of that
  // size.
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsMLUfree(name);
  cmsPipelineFree(a2b);
  cmsCloseProfile(p);
  return bytes;
}

}  // namespace

TEST(ColorTags, CmykTiffsGoThroughTheirProfile) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  Dir d;
  const fs::path icc = d.path / "press.icc";
  const auto profile = pressProfile();
  std::ofstream(icc, std::ios::binary).write(reinterpret_cast<const char*>(profile.data()), std::streamsize(profile.size()));
  // Must equal the numbers in the cmyk() colour of the command below, as the expected colour is
  // computed from these. They serve both depths, since 40 of 255 is the same share of ink in 16
  // bits.
  const uint8_t ink[4] = {40, 170, 200, 20};
  for (const char* depth : {"8", "16"}) {
    SCOPED_TRACE(std::string(depth) + "-bit");
    const fs::path file = d.path / "press.tif";
    const std::string cmd = "/usr/bin/convert -size 40x30 xc:'cmyk(40,170,200,20)' -depth " + std::string(depth) +
                            " -profile " + icc.string() + " -compress LZW " + file.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const auto source = imageio::ImageSource::open(file.string());
    ASSERT_TRUE(source);
    const auto b = source->decode(0);
    ASSERT_TRUE(b);
    // lcms2 straight from the press into sRGB.
    const auto want = lcmsPixelToSRGB(cmsOpenProfileFromMem(profile.data(), cmsUInt32Number(profile.size())),
                                      TYPE_CMYK_8, ink, INTENT_PERCEPTUAL);
    const auto got = decodedAsSRGB(*b);
    // Two steps of tolerance cover rounding along two separate routes through the same table.
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(got[ch], want[ch], 2) << ch;
  }
}
