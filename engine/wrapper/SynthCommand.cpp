/*
 * Paints a synthetic colour negative from fixed densities and writes it as a 16-bit TIFF. Each
 * pixel takes three densities from the chart layout and turns them into linear ProPhoto values
 * below the film base. The float bitmap is then rendered to 16 bits, the target folder is created
 * and the file written; a failed allocation, render, folder or write throws EngineError.
 */
#include <cmath>
#include <filesystem>

#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/EngineError.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/wrapper/Engine.hpp"

namespace kv {

namespace {

constexpr int kWidth = 1200, kHeight = 800;
constexpr float kBase[3] = {0.19f, 0.104f, 0.051f};
constexpr float kPatch[6][3] = {{0.4f, 1.0f, 1.0f}, {1.0f, 0.4f, 1.0f}, {1.0f, 1.0f, 0.4f},
                                {1.0f, 0.4f, 0.4f}, {0.4f, 1.0f, 0.4f}, {0.4f, 0.4f, 1.0f}};

// Densities of the chart at column x, row y (rows from the top).
void chartDensities(int x, int y, float d[3]) {
  if (x < 120) {
    d[0] = d[1] = d[2] = 0;
  } else if (y <= 532) {
    // A step is 51 columns wide: x = 171 gives k = 1, or 0.1 D. Columns 1191 to 1199 would give 21
    // and are held at 20, or 2.0 D.
    const int k = std::min((x - 120) / 51, 20);
    d[0] = d[1] = d[2] = float(k) / 10.0f;
  } else {
    const int p = std::min((x - 120) / 180, 5);
    for (int c = 0; c < 3; ++c) d[c] = kPatch[p][c];
  }
}

}  // namespace

SynthResult Engine::synth(const SynthParams& p) {
  auto pixels = img::Bitmap::allocate(kWidth, kHeight, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
  if (!pixels) throw EngineError("cannot render synthetic negative");
  for (int y = 0; y < kHeight; ++y) {
    float* row = pixels->rowAs<float>(y);
    for (int x = 0; x < kWidth; ++x) {
      float d[3];
      chartDensities(x, y, d);
      // Density is a base-ten logarithm: at 1.0 D the red base of 0.19 becomes 0.019, at 0 D it
      // stays 0.19.
      for (int c = 0; c < 3; ++c) row[4 * x + c] = kBase[c] / std::pow(10.0f, d[c]);
      row[4 * x + 3] = 1.0f;
    }
  }
  const auto ctx = makeCIContext(linearProPhotoColorSpace());
  const auto bitmap = ctx->createBitmap(img::Image::fromBitmap(*pixels), {0, 0, double(kWidth), double(kHeight)},
                                        img::PixelFormat::RGBA16, linearProPhotoColorSpace());
  if (!bitmap) throw EngineError("cannot render synthetic negative");
  const auto folder = std::filesystem::path(p.path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw EngineError(ec.message());
  }
  const auto written = imageio::writeImage(p.path, *bitmap, imageio::ImageType::tiff);
  if (written.status != imageio::WriteStatus::ok) throw EngineError("存不進 " + p.path);
  SynthResult r;
  r.path = p.path;
  r.width = kWidth;
  r.height = kHeight;
  // Regions are fractions of the frame: the 120 columns of bare base are a tenth of 1200.
  r.photoRegion = Rect{0.1, 0, 0.9, 1};
  r.filmBaseRegion = Rect{0, 0, 0.1, 1};
  r.note = "Dmin (0.19, 0.104, 0.051); 21-step neutral wedge 0…2.0 D in the upper two thirds; six colour patches below.";
  return r;
}

}  // namespace kv
