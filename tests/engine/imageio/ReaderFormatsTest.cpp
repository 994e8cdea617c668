// Ordinary files as other tools write them: TIFF strips and tiles in every compression libtiff
// reads, at 8, 16 and 32 bits, integer and float; 1-bit and palette PNG. Each is made by
// ImageMagick from one known picture and must decode to it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/platform/image/Half.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "tests/engine/imageio/TestSupport.hpp"

namespace fs = std::filesystem;
using namespace kv;

namespace {

constexpr int kW = 150, kH = 100;

// Red across, green down, blue a checker: every row and column differs.
double sample(int x, int y, int c) {
  if (c == 0) return double(x) / (kW - 1);
  if (c == 1) return double(y) / (kH - 1);
  return ((x / 10 + y / 10) % 2) ? 0.8 : 0.2;
}

// The shared scratch folder, seen as a path.
struct Dir {
  imageio::test::TempDir temp;
  fs::path path{temp.path()};
};

// A 16-bit binary PPM of the picture: the one input every variant is made from.
void writePicture(const fs::path& p) {
  std::ofstream out(p, std::ios::binary);
  out << "P6\n" << kW << " " << kH << "\n65535\n";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 3; ++c) {
        const int v = int(std::lround(sample(x, y, c) * 65535));
        out.put(char(v >> 8)).put(char(v & 255));
      }
}

bool convert(const std::string& args) {
  return std::system(("/usr/bin/convert " + args + " 2>/dev/null").c_str()) == 0;
}

// Channel c of pixel (x, y) of a decoded bitmap, 0..1.
double valueAt(const img::Bitmap& b, int x, int y, int c) {
  const int channels = (b.format == img::PixelFormat::R8 || b.format == img::PixelFormat::R16 ||
                        b.format == img::PixelFormat::Rf || b.format == img::PixelFormat::Rh)
                           ? 1
                           : 4;
  const size_t i = size_t(x) * channels + size_t(channels == 1 ? 0 : c);
  switch (b.format) {
    case img::PixelFormat::RGBA8: case img::PixelFormat::R8: return b.row(y)[i] / 255.0;
    case img::PixelFormat::RGBA16: case img::PixelFormat::R16: return b.rowAs<uint16_t>(y)[i] / 65535.0;
    case img::PixelFormat::RGBAf: case img::PixelFormat::Rf: return b.rowAs<float>(y)[i];
    default: return NAN;
  }
}

}  // namespace

TEST(ReaderFormats, TiffStripsAndTilesOfEveryCompressionAndDepth) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  Dir d;
  const fs::path picture = d.path / "picture.ppm";
  writePicture(picture);
  struct Depth {
    const char* name;
    const char* args;
    double tolerance;
  };
  // The picture itself has 16-bit steps; deeper files carry them exactly.
  const Depth depths[] = {{"8-bit", "-depth 8", 1.0 / 255},
                          {"16-bit", "-depth 16", 1.0 / 65535},
                          {"16-bit float", "-depth 16 -define quantum:format=floating-point", 1.0 / 1024},
                          {"32-bit float", "-depth 32 -define quantum:format=floating-point", 1.0 / 65535},
                          {"32-bit integer", "-depth 32", 1.0 / 65535}};
  const char* compressions[] = {"None", "LZW", "Zip", "RLE", "LZMA", "Zstd", "JPEG"};
  for (const bool tiled : {false, true}) {
    for (const Depth& depth : depths) {
      for (const char* compression : compressions) {
        const bool lossy = std::string(compression) == "JPEG";
        if (lossy && std::string(depth.name) != "8-bit") continue;  // JPEG in TIFF is 8-bit
        // ImageMagick sets a predictor for float samples, which these two compressions cannot carry.
        if (std::string(depth.name).find("float") != std::string::npos &&
            (std::string(compression) == "None" || std::string(compression) == "RLE"))
          continue;
        const std::string name = std::string(tiled ? "tiled " : "strips ") + depth.name + " " + compression;
        SCOPED_TRACE(name);
        const fs::path file = d.path / "variant.tif";
        std::string args = picture.string() + " " + depth.args + " -compress " + compression;
        if (tiled) args += " -define tiff:tile-geometry=32x48";
        else args += " -define tiff:rows-per-strip=7";
        ASSERT_TRUE(convert(args + " " + file.string()));
        const auto source = imageio::ImageSource::open(file.string());
        ASSERT_TRUE(source);
        const auto b = source->decode(0);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->width, kW);
        ASSERT_EQ(b->height, kH);
        // JPEG's blocks and chroma smear the checker's edges; the rest is exact within a step.
        const double tolerance = lossy ? 0.12 : depth.tolerance * 1.01;
        double worst = 0;
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(valueAt(*b, x, y, c) - sample(x, y, c)));
        EXPECT_LE(worst, tolerance);
      }
    }
  }
}

TEST(ReaderFormats, OneBitAndPalettePngs) {
  if (!fs::exists("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  Dir d;
  const fs::path picture = d.path / "picture.ppm";
  writePicture(picture);
  struct Case {
    const char* name;
    const char* args;
    const char* file;
    double tolerance;
  };
  const Case cases[] = {
      // The checker alone, thresholded to black and white.
      {"1-bit grey", "-channel B -separate -threshold 50% -monochrome", "bw.png", 0.2 + 1e-9},
      {"1-bit grey interlaced", "-channel B -separate -threshold 50% -monochrome -interlace PNG", "bwi.png", 0.2 + 1e-9},
      // Quantised to a palette: near the picture, with the palette's steps.
      {"palette", "-depth 8 -colors 256", "palette.png", 0.2},
      {"palette with transparency", "-depth 8 -colors 64 -alpha set -channel A -fx 0.5", "palette-alpha.png", 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = d.path / c.file;
    ASSERT_TRUE(convert(picture.string() + " " + c.args + " png8:" + file.string()) ||
                convert(picture.string() + " " + c.args + " " + file.string()));
    const auto source = imageio::ImageSource::open(file.string());
    ASSERT_TRUE(source);
    const auto b = source->decode(0);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->width, kW);
    double worst = 0;
    const bool grey = std::string(c.name).rfind("1-bit grey", 0) == 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int ch = 0; ch < (grey ? 1 : 3); ++ch)
          worst = std::max(worst, std::fabs(valueAt(*b, x, y, ch) - sample(x, y, grey ? 2 : ch)));
    EXPECT_LE(worst, c.tolerance);
  }
}
