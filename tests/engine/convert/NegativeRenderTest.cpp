/*
 * Negatives are converted through the whole chain here, and the results are read back as pixels,
 * as files or as raw bytes. A synthetic wedge, or a piece of a real scan, goes through
 * convertNegative or exportNegative with a matching film base, and the tests check look strength,
 * cropping, file type, size cap and opaque borders. The last two tests compare rows rendered in
 * strips with a render of the whole picture and accept no difference. The tests share one pipeline
 * object, which supplies the context, the kernel and the print-film looks.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>

#include "engine/convert/NegativeRender.hpp"
#include "engine/platform/imageio/Codec.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "tests/engine/TestData.hpp"
#include "engine/protocol/PipelineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"

using namespace kv;
namespace fs = std::filesystem;

namespace {

img::Image negative(int w, int h) {
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  for (int row = 0; row < h; ++row)
    for (int x = 0; x < w; ++x) {
      float* p = b->rowAs<float>(row) + 4 * x;
      // Density runs from 0.2 at the left to almost 1.6 at the right, the black and white set in
      // filmBase(), so the wedge fills the whole tone range of the conversion.
      const float d = 0.2f + 1.4f * float(x) / float(w);
      p[0] = 0.7f / std::pow(10.0f, d), p[1] = 0.45f / std::pow(10.0f, d), p[2] = 0.3f / std::pow(10.0f, d);
      p[3] = 1;
    }
  return img::Image::fromBitmap(*b);
}

// Describes exactly what negative() paints: the same base colour and the same two end densities.
// Change one and the other has to follow.
FilmBase filmBase() {
  FilmBase fb;
  fb.red = 0.7f, fb.green = 0.45f, fb.blue = 0.3f;
  fb.blackDensity = 0.2f;
  fb.whiteDensity = 1.6f;
  fb.blackDensityRed = fb.blackDensityGreen = fb.blackDensityBlue = 0.2f;
  fb.whiteDensityRed = fb.whiteDensityGreen = fb.whiteDensityBlue = 1.6f;
  fb.detectedIllumination = ScanIllumination::standard;
  return fb;
}

std::array<float, 4> pixel(const img::Image& im, double x, double y) {
  std::array<float, 4> p{};
  // Renders one pixel; 16 is the row length in bytes of four floats. y counts from the bottom of
  // the image, unlike bitmap rows.
  ImagePipeline::shared()->context->render(im, {x, y, 1, 1}, img::PixelFormat::RGBAf, nullptr, p.data(), 16);
  return p;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char t[] = "/tmp/kv-negrender-XXXXXX";
    path = mkdtemp(t);
  }
  // Removing the folder in the destructor also covers tests that leave early through a failed
  // ASSERT.
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(NegativeRender, PrintFilmLookStrengths) {
  const auto& p = *ImagePipeline::shared();
  if (p.printFilmLUTs.empty()) GTEST_SKIP() << "no print-film looks beside the test binary";
  const auto look = p.printFilmLUTs.begin()->first;
  const img::Image im = negative(64, 16);
  ConversionSettings c;
  c.printFilmLook = look;
  // Zero, a strength too small to see and a negative one must return the very same image object,
  // so that no filter is added to the chain.
  for (double s : {0.0, 0.005, -5.0}) {
    c.printFilmLookStrength = s;
    EXPECT_TRUE(applyPrintFilmLook(p, im, c).sameObject(im)) << s;
  }
  c.printFilmLookStrength = 100;
  const auto full = pixel(applyPrintFilmLook(p, im, c), 40, 8);
  // Strengths above 100 are held there, so 250 gives identical pixels.
  c.printFilmLookStrength = 250;
  const auto over = pixel(applyPrintFilmLook(p, im, c), 40, 8);
  EXPECT_EQ(full, over);
  c.printFilmLookStrength = 50;
  const auto half = pixel(applyPrintFilmLook(p, im, c), 40, 8);
  const auto orig = pixel(im, 40, 8);
  // At 50 the result is the midpoint between the untouched pixel and the full look, so the
  // strength is a linear blend.
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(half[k], (orig[k] + full[k]) / 2, 1e-5);
  c.printFilmLook = PrintFilmLook::none;
  EXPECT_TRUE(applyPrintFilmLook(p, im, c).sameObject(im));
}

TEST(NegativeRender, ChainCropsAndTheKernelCanBeMissing) {
  const auto& p = *ImagePipeline::shared();
  ASSERT_TRUE(p.negativeKernel);
  // The crop reaches 0.5 + 0.75 = 1.25 and is cut at the edge, leaving the right and lower halves.
  // Crop fractions count from the top but image coordinates from the bottom, so the lower half
  // starts at y = 0.
  const auto out = convertNegative(p, negative(400, 200), filmBase(), ConversionSettings{}, EditSettings{},
                                   std::nullopt, Rect{0.5, 0.5, 0.75, 0.75}, true);
  EXPECT_EQ(out.extent(), (img::Rect{200, 0, 200, 100})) << "a crop partly outside is cut to the image";
  // Thin negative (low density) becomes dark, dense becomes bright.
  const auto dark = pixel(out, 205, 50), bright = pixel(out, 395, 50);
  EXPECT_GT(bright[1], dark[1]);
}

TEST(NegativeRender, ExportsByExtensionAtTheCappedSize) {
  TempDir dir;
  const auto& p = *ImagePipeline::shared();
  struct Case { const char* name; const char* magic; int depth; };
  // The extension is matched without regard to case. A missing or unsupported one, as in the last
  // two rows, falls back to TIFF, whose first bytes here are the little-endian mark "II". JPEG
  // holds 8 bits per channel, the others 16.
  const Case cases[] = {{"out.JPG", "\xff\xd8", 8}, {"out.png", "\x89PNG", 16}, {"out.tif", "II", 16},
                        {"out", "II", 16}, {"out.heic", "II", 16}};
  for (const auto& c : cases) {
    const std::string path = (dir.path / c.name).string();
    exportNegative(p, negative(300, 200), path, filmBase(), ConversionSettings{}, EditSettings{}, std::nullopt,
                   std::nullopt, 0, 0.9, 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_TRUE(f) << c.name;
    char head[4] = {};
    ASSERT_EQ(std::fread(head, 1, 4, f), 4u);
    std::fclose(f);
    // The marks differ in length, so just as many bytes are compared as the expected one has.
    EXPECT_EQ(std::string(head, std::strlen(c.magic)), c.magic) << c.name;
    const auto props = imageio::readProperties(path);
    ASSERT_TRUE(props) << c.name;
    EXPECT_EQ(props->pixelWidth, 300);
    EXPECT_EQ(props->depth, c.depth) << c.name;
  }
  const std::string capped = (dir.path / "big.tif").string();
  // 12 megapixels are scaled by √(8 / 12) = 0.8165 to fit 8 million: 4000 becomes 3265 and 3000
  // becomes 2449. Fractions are cut off, which keeps the product under the cap.
  exportNegative(p, negative(4000, 3000), capped, filmBase(), ConversionSettings{}, EditSettings{}, std::nullopt,
                 std::nullopt, 1, 1, 2);
  const auto props = imageio::readProperties(capped);
  ASSERT_TRUE(props);
  EXPECT_EQ(props->pixelWidth, 3265);
  EXPECT_EQ(props->pixelHeight, 2449);
  // The export does not create a missing folder; the failed write has to surface as an exception.
  EXPECT_THROW(exportNegative(p, negative(30, 20), (dir.path / "missing" / "x.png").string(), filmBase(),
                              ConversionSettings{}, EditSettings{}, std::nullopt, std::nullopt, 0, 1, 0),
               PipelineError);
  EXPECT_STREQ(exportTypeIdentifier("JPEG"), "public.jpeg");
  EXPECT_STREQ(exportTypeIdentifier(""), "public.tiff");
}

TEST(NegativeRender, ExportsOfOpaqueFramesStayOpaqueToTheirEdges) {
  // A megapixel cap (Lanczos reads around the border) and a fractional straightened extent.
  TempDir dir;
  const auto& p = *ImagePipeline::shared();
  struct Case { const char* name; img::Image image; int size; };
  const Case cases[] = {
      {"8 MP cap", negative(4000, 3000), 2},
      {"fractional extent", negative(300, 200).cropped({0.3, 0.25, 299.2, 199.4}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path / "opaque.tif").string();
    exportNegative(p, c.image, path, filmBase(), ConversionSettings{}, EditSettings{}, std::nullopt, std::nullopt, 0,
                   1.0, c.size);
    const auto props = imageio::readProperties(path);
    ASSERT_TRUE(props);
    EXPECT_FALSE(props->hasAlpha) << "an opaque picture is written without alpha";
    const auto source = imageio::ImageSource::open(path);
    ASSERT_TRUE(source);
    const auto decoded = source->decode();
    ASSERT_TRUE(decoded);
    const img::Image im = img::Image::fromBitmap(*decoded);
    const double w = im.extent().width, h = im.extent().height;
    // Border pixels look like their inner neighbours (the wedge runs along x only).
    for (const auto& [x, y] : {std::pair{1.0, 0.0}, {1.0, h - 1}, {w - 1, 1.0}, {0.0, 1.0}}) {
      // Clamping moves a border point one pixel inwards, for example (w − 1, 1) to (w − 2, 1).
      // Even at 300 pixels wide the density changes by under 0.005 per column, so a difference
      // above 0.02 means a darkened edge and not the wedge.
      const double ix = std::clamp(x, 1.0, w - 2), iy = std::clamp(y, 1.0, h - 2);
      EXPECT_NEAR(pixel(im, x, y)[1], pixel(im, ix, iy)[1], 0.02) << x << "," << y;
      EXPECT_FLOAT_EQ(pixel(im, x, y)[3], 1.0f);
    }
  }
}

TEST(NegativeRender, ExportsMadeInBandsAreTheExportsOfTheWholeBitmap) {
  // Over a megapixel, so JPEG and TIFF take their rows a strip at a time from the render; a turned
  // frame has transparent corners, which sends the TIFF back to the whole picture with its alpha.
  TempDir dir;
  const auto& p = *ImagePipeline::shared();
  const img::Image plain = negative(1503, 1001);
  const img::Image turned = plain.transformed(img::Affine::rotation(0.02));
  for (const img::Image* image : {&plain, &turned})
    for (const char* name : {"out.jpg", "out.tif"}) {
      SCOPED_TRACE(std::string(name) + (image == &turned ? " turned" : " plain"));
      const img::Image converted = convertNegative(p, *image, filmBase(), ConversionSettings{}, EditSettings{},
                                                   std::nullopt, std::nullopt, false);
      // Whole pixels are needed because the turned frame has a fractional extent, and both files
      // must cover the same rectangle.
      const img::Rect r = img::coveringPixels(converted.extent()).toRect();
      const std::string banded = (dir.path / (std::string("b") + name)).string();
      const std::string whole = (dir.path / (std::string("w") + name)).string();
      writeExportFile(banded, *p.context, converted, r, color::displayP3(), 0.9);
      // The reference renders everything at once into 16 bits per channel before encoding, whereas
      // the call above hands the encoder the context and lets it ask for rows.
      const auto bitmap = p.context->createBitmap(converted, r, img::PixelFormat::RGBA16, color::displayP3());
      ASSERT_TRUE(bitmap);
      writeExportFile(whole, *bitmap, 0.9);
      std::ifstream a(banded, std::ios::binary), b(whole, std::ios::binary);
      const std::string x((std::istreambuf_iterator<char>(a)), {}), y((std::istreambuf_iterator<char>(b)), {});
      EXPECT_FALSE(x.empty());
      EXPECT_TRUE(x == y) << "the same bytes";
    }
}

TEST(NegativeRender, BandsRenderedInsideAnEncoderAreTheWholeRendersRows) {
  // A piece of the real scan, no multiple of the tile size wide, made in strips on every core as the
  // encoders make them: every float as in the render of the whole. Cropped at a fractional place, the
  // kernel's rows start inside the tiles, so tiles cut at other columns than the whole render's would
  // put its blocks elsewhere and round some pixels differently.
  const auto source = imageio::ImageSource::open(kvtest::testDataPath("negative-scan-street.jpg"));
  ASSERT_TRUE(source);
  const auto scan = source->decode();
  ASSERT_TRUE(scan);
  const int w = 1500, h = 240;
  // At 16 bits, as a 16-bit TIFF scan comes.
  auto b = img::Bitmap::allocate(w, h, img::PixelFormat::RGBA16, scan->colorSpace);
  // The piece starts at column and row 1000 of the scan. Multiplying by 257 stretches 8 bits over
  // the full 16 bit range: 0 stays 0 and 255 becomes 65535.
  for (int y = 0; y < h; ++y)
    for (int i = 0; i < 4 * w; ++i) b->rowAs<uint16_t>(y)[i] = uint16_t(scan->row(1000 + y)[4 * 1000 + i] * 257);
  const auto& p = *ImagePipeline::shared();
  struct Case { std::optional<Rect> crop; int stripRows; };
  // Uncropped, 240 rows make five strips of 48 exactly, but eight of 29 and a short one of 8, so
  // both even and uneven endings are covered. The crop starts at 0.1013 · 1500 = 151.95, between
  // two pixels.
  const Case cases[] = {{std::nullopt, 29}, {std::nullopt, 48}, {Rect{0.1013, 0.2, 0.6, 0.5}, 29},
                        {Rect{0.1013, 0.2, 0.6, 0.5}, 48}};
  for (const Case& c : cases) {
    const auto& crop = c.crop;
    const int stripRows = c.stripRows;
    SCOPED_TRACE(std::to_string(stripRows) + (crop ? " cropped" : ""));
    const img::Image converted = convertNegative(p, img::Image::fromBitmap(*b), filmBase(), ConversionSettings{},
                                                 EditSettings{}, std::nullopt, crop, false);
    const img::Rect r = img::coveringPixels(converted.extent()).toRect();
    const auto whole = p.context->createBitmap(converted, r, img::PixelFormat::RGBAf, color::displayP3());
    ASSERT_TRUE(whole);
    imageio::RowSource rows;
    rows.width = int(r.width);
    rows.height = int(r.height);
    rows.format = img::PixelFormat::RGBAf;
    rows.colorSpace = color::displayP3();
    rows.fill = [&](int first, img::Bitmap& band) {
      // Encoders count rows from the top, the image from the bottom. For 240 rows, a band of 29
      // starting at row 29 begins at r.y + 240 − 29 − 29 = r.y + 182.
      const img::Rect part{r.x, r.y + r.height - first - band.height, r.width, double(band.height)};
      return p.context->render(converted, part, band.format, color::displayP3(), band.data.get(), band.rowBytes);
    };
    // Strips are finished on several threads at once, so the count must be atomic.
    std::atomic<int> differing{0};
    const bool made = imageio::detail::makeStrips(rows, stripRows, [&](int strip, const img::Bitmap& band) {
      // Strip n starts at row n · stripRows of the whole picture, also for a shorter last strip,
      // whose own height sets the loop. The bytes are compared, which is stricter than comparing
      // floats, as 0 and −0 would count as different.
      for (int y = 0; y < band.height; ++y)
        if (std::memcmp(band.row(y), whole->row(strip * stripRows + y), band.rowBytes) != 0) ++differing;
      // Reports success even when rows differ, so the remaining strips are still made and the
      // count covers the whole picture.
      return true;
    });
    EXPECT_TRUE(made);
    EXPECT_EQ(differing.load(), 0) << "rows that differ";
  }
}
