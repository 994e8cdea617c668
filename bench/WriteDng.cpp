// Writes a camera-like 16-bit RGGB DNG of the given size whose picture is the real negative scan of
// tests/data, for the whole-process job bench:  bench-write-dng out.dng [width height]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench/SyntheticDng.hpp"
#include "engine/platform/imageio/ImageReader.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench-write-dng out.dng [width height]\n");
    return 2;
  }
  const int w = argc > 3 ? std::atoi(argv[2]) : 6000, h = argc > 3 ? std::atoi(argv[3]) : 4000;
  const std::string scan = std::string(KV_SOURCE_DIR) + "/tests/data/negative-scan-street.jpg";
  const auto source = kv::imageio::ImageSource::open(scan);
  const auto bitmap = source ? source->decode() : std::nullopt;
  if (!bitmap || bitmap->format != kv::img::PixelFormat::RGBA8) {
    std::fprintf(stderr, "cannot read %s\n", scan.c_str());
    return 1;
  }
  float lin[256];
  for (int i = 0; i < 256; ++i) lin[i] = std::pow(i / 255.0f, 2.2f);
  const auto value = [&](int x, int y) {
    const int sx = std::min(bitmap->width - 1, x * bitmap->width / w);
    const int sy = std::min(bitmap->height - 1, y * bitmap->height / h);
    const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);  // RGGB
    const float v = lin[bitmap->row(sy)[4 * sx + c]];
    return uint16_t(std::clamp(512.0f + v * 15000.0f, 0.0f, 16383.0f));
  };
  if (!bench::writeSyntheticDng(argv[1], w, h, value)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
