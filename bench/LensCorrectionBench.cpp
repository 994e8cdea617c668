// Times the built-in lens correction (vignetting, distortion and colour fringes) of a 24-megapixel
// frame rendered to 16 bits, for every built-in profile's first row. Not a test.
#include <omp.h>

#include <chrono>
#include <cstdio>

#include "engine/decode/lens/LensCorrection.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/image/Half.hpp"
#include "engine/protocol/PixelHelpers.hpp"

// Applies lens profiles to a half-float checkerboard and times one 16-bit sRGB render for each,
// all into the same output buffer. The corrected image is built before the clock starts, so its
// construction is not counted.
int main() {
  const int w = 6000, h = 4000;
  auto src = kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBAh, kv::linearProPhotoColorSpace());
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    uint16_t* p = src->rowAs<uint16_t>(y);
    for (int x = 0; x < w; ++x) {
      // Squares of 64 pixels alternate between 0.6 and 0.2, which gives hard edges across the
      // whole frame, and the equal channels make it neutral.
      const float v = ((x / 64 + y / 64) % 2) ? 0.6f : 0.2f;
      p[4 * x] = p[4 * x + 1] = p[4 * x + 2] = kv::img::floatToHalf(v);
      p[4 * x + 3] = kv::img::floatToHalf(1);
    }
  }
  const auto& pipe = *kv::ImagePipeline::shared();
  const auto image = kv::img::Image::fromBitmap(*src);
  auto out = kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBA16, kv::color::srgb());
  std::printf("built-in lens correction, %d x %d, %d threads\n", w, h, omp_get_max_threads());
  const auto& profiles = kv::EmbeddedLensProfile::builtIn();
  // Takes the first three profiles at most, or fewer if the list is shorter.
  for (size_t i = 0; i < profiles.size() && i < 3; ++i) {
    const auto corrected = kv::applyEmbeddedLensProfile(image, profiles[i], 8.0, std::nullopt, pipe.lensWarpKernel,
                                                        pipe.lensVignetteKernel, pipe.lensRGBMergeKernel);
    // A profile that yields no image prints nothing, so the printed indices can have gaps.
    if (!corrected) continue;
    const auto t0 = std::chrono::steady_clock::now();
    // Rendered once per profile, so any first-use cost falls into the first figure.
    pipe.context->render(*corrected, {0, 0, double(w), double(h)}, kv::img::PixelFormat::RGBA16, kv::color::srgb(),
                         out->data.get(), out->rowBytes);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("  profile %zu  %8.1f ms\n", i, ms);
  }
  return 0;
}
