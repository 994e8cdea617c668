// Times heal strokes on a generated 24 MP frame (6000 × 4000, gradient with grain and a texture of
// soft blobs): a PatchMatch heal of a one-dab stroke 2 % and 10 % of the width across and of discs
// covering 2 % and 10 % of the area (the last is worked downscaled), a block fill
// and a sourced heal of the 10 % stroke, and the source search alone. Each figure is the whole
// Retoucher.apply (render of the region, inpainting, compositing) on a fresh cache. Prints
// milliseconds per run and peak memory. Threads: OMP_NUM_THREADS.
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/PixelHelpers.hpp"
#include "engine/retouch/Retoucher.hpp"

#include "bench/GrainyFrame.hpp"

namespace {

kv::HealStroke dab(double size, std::optional<int64_t> mode) {
  kv::HealStroke s;
  s.size = size;
  s.mode = mode;
  s.points = {{0.45, 0.55}};
  return s;
}

}  // namespace

int main() {
  const int w = 6000, h = 4000;
  const kv::img::Image frame = kv::img::Image::fromBitmap(kvbench::grainyFrame(w, h, 0.05f));
  std::printf("frame %d x %d, %d threads\n", w, h, omp_get_max_threads());
  struct Case {
    const char* name;
    kv::HealStroke stroke;
  };
  kv::HealStroke sourced = dab(0.10, 2);
  sourced.source = std::vector<double>{0.2, 0.0};
  // Brush diameters as a fraction of the width, and discs covering 2 % and 10 % of the frame's area.
  const double area2 = 2 * std::sqrt(0.02 * w * h / M_PI) / w, area10 = 2 * std::sqrt(0.10 * w * h / M_PI) / w;
  const Case cases[] = {{"patch match 2 %", dab(0.02, std::nullopt)},
                        {"patch match 10 %", dab(0.10, std::nullopt)},
                        {"patch match 2 % of the area", dab(area2, std::nullopt)},
                        {"patch match 10 % of the area", dab(area10, std::nullopt)},
                        {"block fill 10 %", dab(0.10, 1)},
                        {"heal with source 10 %", sourced},
                        {"heal, source searched 10 %", dab(0.10, 2)}};
  for (const Case& c : cases) {
    double best = 1e30;
    for (int run = 0; run < 3; ++run) {
      kv::Retoucher r;
      const auto t0 = std::chrono::steady_clock::now();
      const kv::img::Image out = r.apply(frame, std::vector<kv::HealStroke>{c.stroke}, 1, "full");
      best = std::min(best, kvbench::msSince(t0));
      if (out.isEmpty()) return 1;
    }
    std::printf("%-28s %8.0f ms (best of 3)\n", c.name, best);
  }
  kv::Retoucher r;
  const auto g = kv::Retoucher::geometry(dab(0.10, 2), frame.extent());
  const auto t0 = std::chrono::steady_clock::now();
  const auto found = r.findHealSource(frame, *g, std::nullopt);
  std::printf("%-28s %8.0f ms (%s)\n", "source search 10 %", kvbench::msSince(t0), found ? "found" : "none");
  std::printf("peak memory %ld MB\n", kvbench::peakMB());
  return 0;
}
