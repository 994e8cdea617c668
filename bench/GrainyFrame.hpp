// What the benchmarks share: wall-clock milliseconds, peak memory, and a working-space frame of a smooth
// gradient with film-like grain (plus, when asked, soft blobs of texture).
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace kvbench {

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

inline long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

inline kv::img::Bitmap grainyFrame(int w, int h, float blobs = 0) {
  auto b = *kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBAf, kv::linearProPhotoColorSpace());
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    std::minstd_rand rng(uint32_t(y) * 7919u + 1);
    std::normal_distribution<float> grain(0.0f, 0.008f);
    float* p = b.rowAs<float>(y);
    for (int x = 0; x < w; ++x) {
      const float texture = blobs * std::sin(float(x) * 0.021f) * std::cos(float(y) * 0.017f);
      const float base = 0.08f + 0.25f * float(x) / float(w) + 0.1f * float(y) / float(h) + texture;
      p[4 * x] = base + grain(rng);
      p[4 * x + 1] = base * 0.95f + grain(rng);
      p[4 * x + 2] = base * 0.9f + grain(rng);
      p[4 * x + 3] = 1.0f;
    }
  }
  return b;
}

}  // namespace kvbench
