// Times the negativeToPositive kernel with default settings on a generated 24-megapixel negative,
// rendered to 16 bits per channel: into the working space (the kernel and the render alone) and
// into sRGB (as an export does). Also the same render without the kernel, for the layer's share.
// Threads follow OMP_NUM_THREADS.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <omp.h>

#include "engine/convert/NegativeKernelSettings.hpp"
#include "engine/pipeline/negative/NegativeKernel.hpp"
#include "engine/platform/image/Bitmap.hpp"
#include "engine/protocol/PixelHelpers.hpp"

using namespace kv;

namespace {

long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

// An orange-masked negative: a smooth scene under the base, perforations at the left and right edges.
img::Bitmap makeNegative(int w, int h, const FilmBase& base) {
  auto bm = img::Bitmap::allocate(w, h, img::PixelFormat::RGBAf, linearProPhotoColorSpace());
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    float* p = bm->rowAs<float>(y);
    for (int x = 0; x < w; ++x) {
      const bool hole = x < w / 40 || x >= w - w / 40;
      const float d = 0.2f + 1.4f * (0.5f + 0.5f * std::sin(x * 0.002f) * std::cos(y * 0.003f));
      p[4 * x] = hole ? base.red * 1.6f : base.red * std::pow(10.0f, -d * 0.9f);
      p[4 * x + 1] = hole ? base.green * 1.6f : base.green * std::pow(10.0f, -d);
      p[4 * x + 2] = hole ? base.blue * 1.6f : base.blue * std::pow(10.0f, -d * 1.1f);
      p[4 * x + 3] = 1.0f;
    }
  }
  return *bm;
}

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  const int w = 6000, h = 4000;
  FilmBase base;
  base.red = 0.62f, base.green = 0.41f, base.blue = 0.26f;
  const img::Bitmap negative = makeNegative(w, h, base);
  const img::Image scan = img::Image::fromBitmap(negative);
  const auto kernel = compileNegativeKernel();
  const auto context = makeCIContext(linearProPhotoColorSpace());
  if (!kernel) return 1;
  std::vector<uint16_t> out(size_t(w) * h * 4);
  std::printf("negativeToPositive, default settings, %dx%d (%.1f MP), %d threads\n", w, h, w * double(h) / 1e6,
              omp_get_max_threads());

  struct Case { const char* name; bool kernel; color::ColorSpacePtr space; };
  const Case cases[] = {
      {"render only, working space", false, nullptr},
      {"kernel, working space", true, nullptr},
      {"kernel, sRGB", true, color::srgb()},
  };
  for (const Case& c : cases) {
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      img::Image image = scan;
      if (c.kernel) image = *applyNegativeKernel(*kernel, scan, base, {}, {}, std::nullopt);
      if (!context->render(image, image.extent(), img::PixelFormat::RGBA16, c.space, out.data(), size_t(w) * 8))
        return 1;
      best = std::min(best, seconds(t0));
    }
    std::printf("  %-28s %8.1f ms  %6.2f ns/pixel\n", c.name, best * 1e3, best * 1e9 / (double(w) * h));
  }
  std::printf("  peak memory %ld MB\n", peakMB());
  return 0;
}
