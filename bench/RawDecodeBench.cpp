// Times the RAW filter's full decode of a 24-megapixel CFA DNG that it writes first (libtiff), and
// prints the time per decode and the peak memory. Not a test: nothing is asserted.
//   bench-raw-decode [runs] [width height]
#include <sys/resource.h>
#include <tiffio.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/SyntheticDng.hpp"
#include "engine/platform/raw/RawFilter.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace {

// A scene with smooth gradients, hard edges and sensor noise, so demosaicing does real work.
bool writeDng(const std::string& path, int w, int h) {
  // The fixed seed repeats the same noise on each run. The generator carries state from sample to
  // sample, so the picture also depends on the order in which the writer asks for pixels.
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.f, 40.f);
  return bench::writeSyntheticDng(path, w, h, [&](int x, int y) {
    // Colour index of the sample: even rows alternate 0, 1 and odd rows 1, 2. It has to agree with
    // the CFA pattern that writeSyntheticDng declares, or the channel weights below would land on
    // the wrong colours.
    const int c = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
    const float gx = float(x) / w, gy = float(y) / h;
    // A checkerboard of 300-pixel squares: x = 299 in the first row is inside a patch, x = 300 is
    // not. The 1500 step between squares makes the hard edges.
    const bool patch = ((x / 300) + (y / 300)) % 2 == 0;
    // The terms stay inside the sample range: green peaks near 2000 + 9000 + 2500 + 1500 + 800 =
    // 15800, below the 16383 limit, so the clamp only catches extreme noise.
    float v = 2000 + 9000 * gx * (c == 0 ? 0.6f : c == 1 ? 1.0f : 0.7f) + 2500 * gy + (patch ? 1500 : 0);
    v += 800 * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.03f) + noise(rng);
    return uint16_t(std::clamp(v, 0.f, 16383.f));
  });
}

double peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number; raising it to 1 keeps the mean below from dividing
  // by zero.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // Width and height count only as a pair: with a width alone, both defaults apply.
  const int w = argc > 3 ? std::atoi(argv[2]) : 6000, h = argc > 3 ? std::atoi(argv[3]) : 4000;
  const auto dir = std::filesystem::temp_directory_path();
  const std::string path = (dir / ("kv-raw-bench-" + std::to_string(getpid()) + ".dng")).string();
  if (!writeDng(path, w, h)) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("raw decode of a %d x %d CFA DNG (%.1f MP), %d runs\n", w, h, w * double(h) / 1e6, runs);
  for (auto format : {kv::img::PixelFormat::RGBAh, kv::img::PixelFormat::RGBAf}) {
    kv::raw::RawDecodeOptions options;
    options.format = format;
    double best = 1e30, total = 0;
    int outW = 0, outH = 0;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = kv::raw::decodeRaw(path, kv::linearProPhotoColorSpace(), options);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!r.ok()) {
        std::fprintf(stderr, "decode failed: %s\n", r.failure.message.c_str());
        // This return skips the removal at the end, so the temporary file is deleted here too.
        std::filesystem::remove(path);
        return 1;
      }
      // Takes the size from the decoded bitmap, since the file declares a crop smaller than w x h.
      outW = r.value->bitmap.width, outH = r.value->bitmap.height;
      best = std::min(best, s);
      total += s;
    }
    std::printf("  %-6s %d x %d  best %.3f s  mean %.3f s\n",
                format == kv::img::PixelFormat::RGBAh ? "RGBAh" : "RGBAf", outW, outH, best, total / runs);
  }
  std::printf("  peak memory %.0f MB\n", peakMegabytes());
  std::filesystem::remove(path);
  return 0;
}
