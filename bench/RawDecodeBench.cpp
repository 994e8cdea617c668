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

#include "engine/platform/raw/RawFilter.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace {

// A scene with smooth gradients, hard edges and sensor noise, so demosaicing does real work.
bool writeDng(const std::string& path, int w, int h) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // colour filter array
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 64);
  TIFFSetField(tif, TIFFTAG_MAKE, "Benchmark");
  TIFFSetField(tif, TIFFTAG_MODEL, "Benchmark 24");
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  const uint16_t dims[2] = {2, 2};
  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
  const uint8_t pattern[4] = {0, 1, 1, 2};
  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, pattern);
  const uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Benchmark 24");
  const float black[1] = {512};
  TIFFSetField(tif, TIFFTAG_BLACKLEVEL, 1, black);
  const uint32_t white[1] = {16383};
  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, white);
  const float matrix[9] = {0.6461f, -0.1164f, -0.0857f, -0.3825f, 1.1597f, 0.2534f, -0.0416f, 0.154f, 0.6039f};
  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
  const float neutral[3] = {0.45f, 1.0f, 0.68f};
  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
  const float cropOrigin[2] = {8, 8}, cropSize[2] = {float(w - 16), float(h - 16)};
  TIFFSetField(tif, TIFFTAG_DEFAULTCROPORIGIN, cropOrigin);
  TIFFSetField(tif, TIFFTAG_DEFAULTCROPSIZE, cropSize);

  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.f, 40.f);
  std::vector<uint16_t> row(static_cast<size_t>(w));
  bool ok = true;
  for (int y = 0; y < h && ok; ++y) {
    for (int x = 0; x < w; ++x) {
      const int c = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 0);
      const float gx = float(x) / w, gy = float(y) / h;
      const bool patch = ((x / 300) + (y / 300)) % 2 == 0;
      float v = 2000 + 9000 * gx * (c == 0 ? 0.6f : c == 1 ? 1.0f : 0.7f) + 2500 * gy + (patch ? 1500 : 0);
      v += 800 * std::sin(float(x) * 0.05f) * std::cos(float(y) * 0.03f) + noise(rng);
      row[static_cast<size_t>(x)] = uint16_t(std::clamp(v, 0.f, 16383.f));
    }
    ok = TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

double peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
        std::filesystem::remove(path);
        return 1;
      }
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
