// Times the finishing of a full-size export: a generated 24 MP (6000 × 4000) 16-bit work TIFF with
// film-like detail and grain, finished into a JPEG under a 2 MB limit with a two-line watermark
// (Chinese and Latin), into a 3000-pixel sharpened 8-bit TIFF and into a full-size monochrome TIFF. Prints the best milliseconds of
// the runs, the file size, the note and the peak resident memory. Also one JPEG encode alone, the
// unit the size search is made of. Not a test: nothing is asserted. Threads follow OMP_NUM_THREADS.
#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/retouch/Finisher.hpp"

namespace {

constexpr int kRuns = 3;

long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

double bestMs(const std::function<void()>& job) {
  double best = 1e300;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    job();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

uint32_t hash(uint32_t x) {
  x ^= x >> 16, x *= 0x7feb352d, x ^= x >> 15, x *= 0x846ca68b, x ^= x >> 16;
  return x;
}

// Soft shapes, edges and grain: compresses about as a scanned frame does.
kv::img::Bitmap frame(int w, int h) {
  auto b = kv::img::Bitmap::allocateUninitialized(w, h, kv::img::PixelFormat::RGBA16, kv::color::srgb());
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    uint16_t* p = b->rowAs<uint16_t>(y);
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      const double base = 0.45 + 0.25 * std::sin(9 * u + 4 * v) * std::cos(7 * v - 3 * u) + ((x / 400 + y / 300) % 2) * 0.1;
      for (int c = 0; c < 3; ++c) {
        const double grain = (double(hash(uint32_t(y) * 6007u + uint32_t(x) * 3u + uint32_t(c)) & 0xffff) / 65535.0 - 0.5) * 0.08;
        const double value = std::clamp(base * (0.8 + 0.15 * c) + grain, 0.0, 1.0);
        p[4 * x + c] = uint16_t(value * 65535 + 0.5);
      }
      p[4 * x + 3] = 65535;
    }
  }
  return *b;
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / ("korvalinde-bench-finish-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string work = (dir / "work.tif").string();
  const kv::img::Bitmap b = frame(6000, 4000);
  kv::imageio::writeImage(work, b, kv::imageio::ImageType::tiff);
  std::printf("threads %d, work file 6000 x 4000 16-bit TIFF, %ld MB\n", omp_get_max_threads(),
              long(std::filesystem::file_size(work) >> 20));

  kv::imageio::WriteProperties q90;
  q90.quality = 0.9;
  size_t bytes = 0;
  const double encodeMs = bestMs([&] { bytes = kv::imageio::encodeImage(b, kv::imageio::ImageType::jpeg, q90)->size(); });
  std::printf("one JPEG encode in memory, q 0.9: %.0f ms, %.1f MB\n", encodeMs, bytes / 1048576.0);

  kv::FinishParams limited;
  limited.limitKb = 2048;
  limited.watermark = kv::WatermarkParams{"底片掃描 Film scan\n© 2026 Ana", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  limited.meta = kv::MetaParams{"Ana", "© Ana", std::nullopt};
  const std::string jpeg = (dir / "out.jpg").string();
  kv::Finisher::Result r;
  const double limitMs = bestMs([&] { r = kv::Finisher::finish(work, jpeg, limited, std::nullopt, std::nullopt, false, 0.9); });
  std::printf("finish to JPEG, 2 MB limit, watermark: %.0f ms, %.2f MB, note \"%s\", peak %ld MB\n", limitMs,
              std::filesystem::file_size(jpeg) / 1048576.0, r.note.value_or("").c_str(), peakMB());

  kv::FinishParams small;
  small.longEdge = 3000;
  small.sharpen = "matte";
  small.bitDepth = 8;
  const std::string tiff = (dir / "out.tif").string();
  const double smallMs = bestMs([&] { kv::Finisher::finish(work, tiff, small, std::nullopt, std::nullopt, false, 0.9); });
  std::printf("finish to 3000 px matte-sharpened 8-bit TIFF: %.0f ms, peak %ld MB\n", smallMs, peakMB());
  const double monoMs = bestMs([&] { kv::Finisher::finish(work, tiff, kv::FinishParams{}, std::nullopt, std::nullopt, true, 0.9); });
  std::printf("finish to full-size monochrome 16-bit TIFF: %.0f ms, peak %ld MB\n", monoMs, peakMB());
  std::filesystem::remove_all(dir);
  return 0;
}
