// Times the automatic dust repair on a generated 24 MP frame (6000 × 4000, film-like grain, a few
// hundred specks and some hairs): the search (one full-resolution rendering, the 8-bit copy, the
// candidate pass and the grouping), then the rendering of the repaired frame to 16 bits. Prints
// milliseconds, the counts found and peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/convert/DustRepair.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/platform/image/Image.hpp"
#include "engine/protocol/PixelHelpers.hpp"

#include "bench/GrainyFrame.hpp"

namespace {

// Working-space values: a smooth gradient with grain, bright specks of 1 to 9 pixels and hairs.
kv::img::Bitmap syntheticFrame(int w, int h) {
  auto b = kvbench::grainyFrame(w, h);
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> px(40, w - 40), py(40, h - 40), size(1, 3);
  for (int i = 0; i < 400; ++i) {
    const int cx = px(rng), cy = py(rng), s = size(rng);
    for (int dy = 0; dy < s; ++dy)
      for (int dx = 0; dx < s; ++dx) {
        float* q = b.rowAs<float>(cy + dy) + 4 * (cx + dx);
        q[0] = q[1] = q[2] = 0.9f;
      }
  }
  for (int i = 0; i < 20; ++i) {
    const int cx = px(rng), cy = py(rng);
    for (int t = 0; t < 300 && cx + t < w; ++t) {
      float* q = b.rowAs<float>(cy + (t / 7) % 20) + 4 * (cx + t);
      q[0] = q[1] = q[2] = 0.85f;
    }
  }
  return b;
}

}  // namespace

int main() {
  const int w = 6000, h = 4000;
  auto t0 = std::chrono::steady_clock::now();
  const kv::img::Bitmap frame = syntheticFrame(w, h);
  std::printf("generate %dx%d: %.0f ms\n", w, h, kvbench::msSince(t0));
  const auto context = kv::makeCIContext(kv::linearProPhotoColorSpace());
  const kv::img::Image image = kv::img::Image::fromBitmap(frame);
  std::vector<uint16_t> out(size_t(w) * h * 4);
  for (int run = 0; run < 3; ++run) {
    t0 = std::chrono::steady_clock::now();
    const kv::DustRemovalResult r = kv::removeDust(*context, image, 100);
    const double search = kvbench::msSince(t0);
    t0 = std::chrono::steady_clock::now();
    context->render(r.image, r.image.extent(), kv::img::PixelFormat::RGBA16, nullptr,
                    out.data(), size_t(w) * 8);
    const double render = kvbench::msSince(t0);
    std::printf("run %d: search %.0f ms, render 16-bit %.0f ms; candidates %ld, specks %d, pixels %ld\n", run, search,
                render, r.candidates, r.specks, r.pixels);
  }
  std::printf("peak memory %ld MB\n", kvbench::peakMB());
  return 0;
}
