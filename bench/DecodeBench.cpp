// Times source decoding on generated 24-megapixel inputs: the full decode of a CFA DNG (written
// first with libtiff), the interactive image made from it, the whole load of it, and the load of a
// JPEG scan of the same size (reduced path). Prints times and peak memory; asserts nothing.
//   bench-decode [runs] [width height]
#include <sys/resource.h>
#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/SyntheticDng.hpp"
#include "engine/decode/sources/SourceDecoding.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/PipelineError.hpp"

namespace {

// Gradients, edges and noise, so demosaicing and compression do real work.
uint16_t scene(int x, int y, int w, int h, std::mt19937& rng) {
  const double gx = double(x) / w, gy = double(y) / h;
  double v = 0.15 + 0.6 * gx * (1 - 0.5 * gy);
  if (((x / 97) + (y / 83)) % 5 == 0) v *= 0.35;
  if ((x & 1) != (y & 1)) v *= 1.2;  // green sites
  v += std::normal_distribution<double>(0, 0.01)(rng);
  return uint16_t(std::clamp(512 + v * 15000, 0.0, 16383.0));
}

bool writeDng(const std::string& path, int w, int h) {
  std::mt19937 rng(7);
  return bench::writeSyntheticDng(path, w, h, [&](int x, int y) { return scene(x, y, w, h, rng); });
}

bool writeJpeg(const std::string& path, int w, int h) {
  auto b = kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBA8, kv::color::srgb());
  if (!b) return false;
  std::mt19937 rng(9);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = b->row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      const uint16_t v = scene(x, y, w, h, rng);
      p[0] = uint8_t(v >> 6), p[1] = uint8_t(v >> 7), p[2] = uint8_t(255 - (v >> 6)), p[3] = 255;
    }
  }
  kv::imageio::WriteProperties props;
  props.quality = 0.9;
  return bool(kv::imageio::writeImage(path, *b, kv::imageio::ImageType::jpeg, props));
}

double peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

// Best and median wall time of `runs` calls, in milliseconds.
void timeIt(const char* name, int runs, const std::function<void()>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s best %8.1f ms   median %8.1f ms   peak RSS %7.0f MB\n", name, ms.front(), ms[ms.size() / 2],
              peakMB());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int w = argc > 3 ? std::atoi(argv[2]) : 6000, h = argc > 3 ? std::atoi(argv[3]) : 4000;
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/kv-decode-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  const std::string dng = dir + "/bench.dng", jpg = dir + "/bench.jpg";
  if (!writeDng(dng, w, h) || !writeJpeg(jpg, w, h)) {
    std::fprintf(stderr, "cannot write the inputs\n");
    return 1;
  }
  std::printf("%d x %d (%.1f MP), %d runs\n", w, h, w * double(h) / 1e6, runs);
  try {
    const auto& pipeline = *kv::ImagePipeline::shared();
    kv::img::Image full;
    timeIt("DNG full decode (decodeSource)", runs, [&] { full = kv::decodeSource(pipeline, dng, false).source; });
    timeIt("DNG interactive image (1800)", runs, [&] {
      if (!kv::makeInteractiveImage(pipeline, full, 1800)) throw kv::PipelineError::cannotRender();
    });
    full = {};
    timeIt("DNG load (loadNegative, 2200)", runs, [&] { kv::loadNegative(pipeline, dng, false, 2200); });
    timeIt("JPEG load (loadNegative, 2200)", runs, [&] { kv::loadNegative(pipeline, jpg, false, 2200); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
