// Times noise reduction of a 24-megapixel scan with grain: the measurement of the noise model,
// then the full-size render of the luminance pass, the chroma pass and both. Arguments: [width height].
// Not a test.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "engine/platform/image/Half.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/Denoiser.hpp"

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A negative-like scene (soft gradients, blocks with hard edges) with grain whose strength grows
// towards the dark end, as a scan's does, in half floats as the engine holds its sources.
kv::img::Bitmap makeScan(int w, int h) {
  auto b = kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBAh, kv::linearProPhotoColorSpace());
#pragma omp parallel
  {
    std::mt19937 rng(1234u + unsigned(omp_get_thread_num()));
    std::normal_distribution<float> g(0.0f, 1.0f);
#pragma omp for schedule(static)
    for (int y = 0; y < h; ++y) {
      uint16_t* p = b->rowAs<uint16_t>(y);
      for (int x = 0; x < w; ++x) {
        const float block = ((x / 400 + y / 400) % 2) ? 1.6f : 1.0f;
        const float base = (0.15f + 0.25f * float(x) / float(w)) * block;
        const float sigma = 0.02f + 0.01f / (base + 0.05f) * 0.05f;
        const float rgb[3] = {base * 1.0f, base * 0.55f, base * 0.3f};
        for (int c = 0; c < 3; ++c) p[4 * x + c] = kv::img::floatToHalf(rgb[c] * std::exp(sigma * g(rng)));
        p[4 * x + 3] = kv::img::floatToHalf(1);
      }
    }
  }
  return *b;
}

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 6000, h = argc > 2 ? std::atoi(argv[2]) : 4000;
  std::printf("noise reduction, %d x %d, %d threads\n", w, h, omp_get_max_threads());
  auto t0 = std::chrono::steady_clock::now();
  const kv::img::Bitmap scan = makeScan(w, h);
  std::printf("  generate              %8.1f ms\n", msSince(t0));
  const kv::img::Image image = kv::img::Image::fromBitmap(scan);
  // Float output: the figures are the passes' own, not a format conversion's.
  auto out = kv::img::Bitmap::allocateUninitialized(w, h, kv::img::PixelFormat::RGBAf, kv::linearProPhotoColorSpace());

  for (int run = 0; run < 3; ++run) {
    kv::Denoiser d;
    t0 = std::chrono::steady_clock::now();
    d.model(image, 1, std::nullopt);
    std::printf("  measure model         %8.1f ms\n", msSince(t0));
  }
  struct Case {
    const char* name;
    kv::NoiseParams params;
  };
  const Case cases[] = {
      {"luminance 60", {60.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {"colour 60", {std::nullopt, std::nullopt, std::nullopt, 60.0, std::nullopt, std::nullopt}},
      {"both 60", {60.0, std::nullopt, 20.0, 60.0, std::nullopt, std::nullopt}},
  };
  kv::Denoiser d;
  d.model(image, 1, std::nullopt);
  for (const Case& c : cases) {
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
      const kv::img::Image reduced = d.apply(image, c.params, 1, std::nullopt);
      t0 = std::chrono::steady_clock::now();
      d.context()->render(reduced, {0, 0, double(w), double(h)}, kv::img::PixelFormat::RGBAf, nullptr,
                          out->data.get(), out->rowBytes);
      best = std::min(best, msSince(t0));
    }
    std::printf("  render %-14s %8.1f ms  %5.1f ns/pixel\n", c.name, best, best * 1e6 / (double(w) * h));
  }
  return 0;
}
