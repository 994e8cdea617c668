// Times the engine's main jobs on a generated colour negative at 24 MP (6000 × 4000) and 61 MP
// (9568 × 6376): decoding a 16-bit TIFF of it, the analysis (film base, densities, white point),
// a 2048-pixel preview in Display P3 and the full-size 16-bit TIFF export. One line per job:
// megapixels, best milliseconds of the runs and the peak resident memory during the job.
// Not a test: nothing is asserted. Threads follow OMP_NUM_THREADS.
//   bench-main-jobs [--quick]    (--quick: 24 MP only)
#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/convert/NegativeAnalysis.hpp"
#include "engine/convert/NegativeRender.hpp"
#include "engine/convert/WhitePoint.hpp"
#include "engine/pipeline/ImagePipeline.hpp"
#include "engine/platform/image/Half.hpp"
#include "engine/platform/imageio/ImageReader.hpp"
#include "engine/platform/imageio/ImageWriter.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace {

constexpr int kRuns = 3;
constexpr double kPreviewLongSide = 2048;

long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

long residentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
}

// Lowers the high-water mark to what is resident now, so the next peak is the job's own.
// False where the kernel does not allow it: the peaks are then cumulative.
bool resetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A private folder (0700) under TMPDIR, removed with everything in it when the bench ends.
struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/kv-main-jobs-XXXXXX";
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

uint32_t hash(uint32_t x) {
  x ^= x >> 16, x *= 0x7feb352du, x ^= x >> 15, x *= 0x846ca68bu, x ^= x >> 16;
  return x;
}

// A scanned colour negative in linear ProPhoto: unexposed orange base around the frame, inside it
// a smooth scene, a neutral step wedge along the bottom and a row of colour patches, all as
// transmission = base · 10^-density with grain on the densities.
kv::img::Bitmap makeNegative(int w, int h) {
  auto bm = kv::img::Bitmap::allocate(w, h, kv::img::PixelFormat::RGBAh, kv::linearProPhotoColorSpace());
  if (!bm) return {};
  const float base[3] = {0.62f, 0.41f, 0.26f};
  // Per-channel density of a neutral of density 1 (the dyes' unequal gammas) and the patches' offsets.
  const float gamma[3] = {0.9f, 1.0f, 1.1f};
  const float patches[8][3] = {{0.9f, 0.2f, 0.2f}, {0.2f, 0.9f, 0.2f}, {0.2f, 0.2f, 0.9f}, {0.9f, 0.9f, 0.2f},
                               {0.2f, 0.9f, 0.9f}, {0.9f, 0.2f, 0.9f}, {0.5f, 0.4f, 0.3f}, {1.4f, 1.3f, 1.2f}};
  const int rebate = std::max(8, w / 40);
  const int wedgeTop = h - rebate - h / 8, patchTop = h / 2 - h / 16, patchBottom = h / 2 + h / 16;
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y) {
    uint16_t* p = bm->rowAs<uint16_t>(y);
    for (int x = 0; x < w; ++x) {
      float d[3] = {0, 0, 0};
      const bool inFrame = x >= rebate && x < w - rebate && y >= rebate && y < h - rebate;
      if (inFrame) {
        const float u = float(x - rebate) / float(w - 2 * rebate), v = float(y - rebate) / float(h - 2 * rebate);
        if (y >= wedgeTop) {
          const float step = std::floor(u * 12) / 11;  // 12 steps, density 0.15 .. 2.1
          for (int c = 0; c < 3; ++c) d[c] = (0.15f + 1.95f * step) * gamma[c];
        } else if (y >= patchTop && y < patchBottom && u > 0.1f && u < 0.9f) {
          const int i = std::min(7, int((u - 0.1f) / 0.8f * 8));
          for (int c = 0; c < 3; ++c) d[c] = patches[i][c] + 0.2f;
        } else {
          const float scene = 0.3f + 1.2f * (0.5f + 0.5f * std::sin(u * 7.0f) * std::cos(v * 5.0f));
          for (int c = 0; c < 3; ++c) d[c] = scene * gamma[c] * (1.0f + 0.15f * std::sin(u * 3.0f + float(c)));
        }
      }
      const uint32_t n = hash(uint32_t(y) * 40503u + uint32_t(x));
      const float grain = (float(n & 0xffff) + float(n >> 16)) / 65536.0f - 1.0f;  // triangular, -1..1
      for (int c = 0; c < 3; ++c)
        p[4 * x + c] = kv::img::floatToHalf(base[c] * std::pow(10.0f, -(d[c] + 0.02f * grain)));
      p[4 * x + 3] = kv::img::floatToHalf(1.0f);
    }
  }
  return *bm;
}

// Mean of the first three channels of an 8- or 16-bit bitmap, 0..1: a check that pixels were made.
double meanLevel(const kv::img::Bitmap& b) {
  const bool wide = b.format == kv::img::PixelFormat::RGBA16;
  double sum = 0;
#pragma omp parallel for reduction(+ : sum) schedule(static)
  for (int y = 0; y < b.height; ++y) {
    double row = 0;
    for (int x = 0; x < b.width; ++x)
      for (int c = 0; c < 3; ++c)
        row += wide ? b.rowAs<uint16_t>(y)[4 * x + c] / 65535.0 : b.row(y)[4 * x + c] / 255.0;
    sum += row;
  }
  return sum / (3.0 * b.width * b.height);
}

struct Timing {
  double bestMs = 1e300, firstMs = 0;
  long peak = 0, before = 0;
};

// Runs `job` `runs` times; false (and no figures) when a run fails.
bool timeJob(int runs, const std::function<bool()>& job, Timing& t) {
  t = Timing{};
  const bool perJob = resetPeak();
  t.before = residentMB();
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!job()) return false;
    const double ms = msSince(t0);
    if (i == 0) t.firstMs = ms;
    t.bestMs = std::min(t.bestMs, ms);
  }
  t.peak = peakMB();
  if (!perJob) t.before = -1;
  return true;
}

void printJob(double mp, const char* name, int runs, const Timing& t, const std::string& note) {
  std::printf("%5.1f MP  %-22s %9.1f ms", mp, name, t.bestMs);
  if (runs > 1) std::printf(" (first %7.1f)", t.firstMs); else std::printf("                ");
  std::printf("  peak RSS %6ld MB", t.peak);
  if (t.before >= 0) std::printf(" (%5ld before)", t.before);
  std::printf("  %s\n", note.c_str());
  std::fflush(stdout);
}

bool runSize(int w, int h, const std::filesystem::path& dir) {
  const double mp = double(w) * h / 1e6;
  const auto& pipeline = kv::ImagePipeline::shared();
  const kv::img::Context& context = *pipeline->context;
  char note[160];

  auto t0 = std::chrono::steady_clock::now();
  const kv::img::Bitmap negative = makeNegative(w, h);
  if (negative.isEmpty()) {
    std::fprintf(stderr, "cannot allocate %d x %d\n", w, h);
    return false;
  }
  const double generateMs = msSince(t0);
  const std::string source = (dir / "negative.tif").string();
  t0 = std::chrono::steady_clock::now();
  const auto written = kv::imageio::writeImage(source, negative, kv::imageio::ImageType::tiff);
  if (!written) {
    std::fprintf(stderr, "cannot write %s: %s\n", source.c_str(), written.error.c_str());
    return false;
  }
  std::printf("%5.1f MP  %d x %d: generated in %.0f ms, written as a 16-bit TIFF (%.0f MB) in %.0f ms\n", mp, w, h,
              generateMs, double(std::filesystem::file_size(source)) / 1e6, msSince(t0));

  // Decoding reads the whole file and fills the bitmap: nothing is deferred.
  Timing t;
  int decodedW = 0, decodedH = 0;
  if (!timeJob(kRuns, [&] {
        const auto src = kv::imageio::ImageSource::open(source);
        const auto bm = src ? src->decode(0) : std::nullopt;
        if (!bm) return false;
        decodedW = bm->width, decodedH = bm->height;
        return true;
      }, t)) {
    std::fprintf(stderr, "cannot decode %s\n", source.c_str());
    return false;
  }
  std::snprintf(note, sizeof note, "%d x %d RGBA16", decodedW, decodedH);
  printJob(mp, "decode 16-bit TIFF", kRuns, t, note);
  std::filesystem::remove(source);

  const kv::img::Image image = kv::img::Image::fromBitmap(negative);
  const kv::ConversionSettings conv;
  const kv::EditSettings edit;
  const double border = conv.borderBuffer;
  const kv::ScanIllumination illumination = conv.scanIllumination.value_or(kv::ScanIllumination::automatic);

  // Both steps return numbers, so their reduced renders are all done when they return.
  kv::WhitePoint::Estimate estimate;
  if (!timeJob(kRuns, [&] {
        const kv::FilmBase fb = kv::analyzeNegative(context, image, std::nullopt, std::nullopt, std::nullopt,
                                                    illumination, std::nullopt, border);
        estimate = kv::WhitePoint::estimate(fb, image, std::nullopt, std::nullopt, border);
        return true;
      }, t))
    return false;
  const kv::FilmBase& fb = estimate.filmBase;
  std::snprintf(note, sizeof note, "base %.3f %.3f %.3f, white %s", fb.red, fb.green, fb.blue,
                kv::WhitePoint::sourceName(estimate.source));
  printJob(mp, "analyze", kRuns, t, note);

  // The preview as the engine makes one: the chain, an affine downscale, RGBA8 in Display P3.
  std::optional<kv::img::Bitmap> preview;
  if (!timeJob(kRuns, [&] {
        const kv::img::Image converted =
            kv::convertNegative(*pipeline, image, fb, conv, edit, std::nullopt, std::nullopt, true);
        const kv::img::Rect e = converted.extent();
        const double s = kPreviewLongSide / std::max(e.width, e.height);
        const kv::img::Image scaled = converted.transformed(kv::img::Affine::scale(s, s));
        preview = context.createBitmap(scaled, kv::img::coveringPixels(scaled.extent()).toRect(),
                                       kv::img::PixelFormat::RGBA8, pipeline->displayColorSpace);
        return preview.has_value();
      }, t)) {
    std::fprintf(stderr, "cannot render the preview\n");
    return false;
  }
  std::snprintf(note, sizeof note, "%d x %d RGBA8 Display P3, mean %.3f", preview->width, preview->height,
                meanLevel(*preview));
  printJob(mp, "preview 2048", kRuns, t, note);
  preview.reset();

  // The export's pixels without the file: how much of the export the image layer takes.
  std::optional<kv::img::Bitmap> full;
  if (!timeJob(kRuns, [&] {
        full.reset();
        const kv::img::Image converted =
            kv::convertNegative(*pipeline, image, fb, conv, edit, std::nullopt, std::nullopt, false);
        full = context.createBitmap(converted, kv::img::coveringPixels(converted.extent()).toRect(),
                                    kv::img::PixelFormat::RGBA16, pipeline->displayColorSpace);
        return full.has_value();
      }, t)) {
    std::fprintf(stderr, "cannot render full size\n");
    return false;
  }
  std::snprintf(note, sizeof note, "%d x %d RGBA16 Display P3, mean %.3f (no file)", full->width, full->height,
                meanLevel(*full));
  printJob(mp, "render full 16-bit", kRuns, t, note);
  full.reset();

  // The whole export: chain, render, TIFF encoding and the atomic write (with its fdatasync).
  const std::string exported = (dir / "export.tif").string();
  if (!timeJob(kRuns, [&] {
        kv::exportNegative(*pipeline, image, exported, fb, conv, edit, std::nullopt, std::nullopt, 1, 1.0, 0);
        return true;
      }, t))
    return false;
  std::snprintf(note, sizeof note, "16-bit TIFF Display P3, %.0f MB", double(std::filesystem::file_size(exported)) / 1e6);
  printJob(mp, "export full TIFF", kRuns, t, note);
  std::filesystem::remove(exported);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  const TempFolder folder;
  if (folder.path.empty()) {
    std::fprintf(stderr, "cannot create a temporary folder\n");
    return 1;
  }
  std::printf("main jobs, %d threads, best of %d runs; peak RSS is per job where the kernel allows resetting it\n",
              omp_get_max_threads(), kRuns);
  try {
    if (!runSize(6000, 4000, folder.path)) return 1;
    if (!quick && !runSize(9568, 6376, folder.path)) return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
