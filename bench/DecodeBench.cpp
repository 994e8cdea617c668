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

#include "engine/decode/ImagePipeline.hpp"
#include "engine/decode/SourceDecoding.hpp"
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
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, 32803);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
  TIFFSetField(t, TIFFTAG_MAKE, "Bench");
  TIFFSetField(t, TIFFTAG_MODEL, "Bench 24");
  TIFFSetField(t, TIFFTAG_ORIENTATION, 1);
  const uint16_t dim[2] = {2, 2};
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
  const uint8_t pattern[4] = {0, 1, 1, 2};
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
  const uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Bench 24");
  const float black[1] = {512};
  TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, black);
  const uint32_t white[1] = {16383};
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, white);
  const float matrix[9] = {0.6461f, -0.1164f, -0.0857f, -0.3825f, 1.1597f, 0.2534f, -0.0416f, 0.154f, 0.6039f};
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  const float neutral[3] = {0.45f, 1.0f, 0.68f};
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  std::mt19937 rng(7);
  std::vector<uint16_t> row(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) row[size_t(x)] = scene(x, y, w, h, rng);
    if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) != 1) {
      TIFFClose(t);
      return false;
    }
  }
  TIFFClose(t);
  return true;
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
