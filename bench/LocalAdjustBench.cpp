// Times the local adjustments with three masks (a radial exposure, a linear gradient with contrast
// and saturation, a brush with clarity and shadows) on a 2048-pixel RGBA8 preview and on a 24 MP
// (6000 × 4000) RGBA16 export image. Prints the best of three runs, the first run, the least
// processor time of a run (all threads; spin-waiting included) and peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/retouch/LocalAdjuster.hpp"

namespace {

// Runs one fixed set of three masks over a generated gradient, first at preview size in 8 bits and
// then at export size in 16 bits. For each size the frame and masks are prepared untimed, then one
// adjuster processes them three times while wall and processor time are sampled around the call.
// The preview goes first because peak memory is a mark for the whole process and cannot fall.
double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sums user and system time over all threads, so it can exceed the wall time; 2 s and 500000 µs
// give 2500 ms.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long peakMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

kv::img::Bitmap frame(int w, int h, bool sixteen) {
  auto b = *kv::img::Bitmap::allocateUninitialized(w, h, sixteen ? kv::img::PixelFormat::RGBA16 : kv::img::PixelFormat::RGBA8,
                                                   kv::color::srgb());
#pragma omp parallel for schedule(static)
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = double(x) / w, v = double(y) / h;
      // Every value lies between 0 and 1 (the third falls from 0.8 to just above 0.2), so the
      // scaling below cannot overflow. All four channels are written, as the bitmap starts
      // uninitialised.
      const double c[4] = {0.15 + 0.7 * u, 0.2 + 0.6 * v, 0.8 - 0.6 * u * v, 1};
      for (int k = 0; k < 4; ++k) {
        if (sixteen) b.rowAs<uint16_t>(y)[4 * x + k] = uint16_t(c[k] * 65535);
        else b.row(y)[4 * x + k] = uint8_t(c[k] * 255);
      }
    }
  return b;
}

std::vector<kv::LocalMask> threeMasks() {
  kv::LocalMask radial, linear, brush;
  kv::MaskComponent r;
  r.kind = "radial";
  // Positions lie between 0 and 1 and do not depend on the pixel size, so the same masks serve
  // both frames.
  r.center = std::vector<double>{0.4, 0.45};
  r.rx = 0.2, r.ry = 0.15, r.angle = 20;
  radial.components = {r};
  radial.adjust.exposure = 0.7;
  radial.adjust.highlights = -40;
  kv::MaskComponent l;
  l.kind = "linear";
  l.from = std::vector<double>{0.5, 0};
  l.to = std::vector<double>{0.5, 0.45};
  linear.components = {l};
  linear.adjust.contrast = 30;
  linear.adjust.saturation = 40;
  linear.adjust.temp = -20;
  kv::MaskComponent b;
  b.kind = "brush";
  kv::MaskBrushStroke s;
  s.size = 0.08;
  // 41 points forming a wave from x = 0.1 to 0.9, with y between 0.6 and 0.8.
  for (int i = 0; i <= 40; ++i) s.points.push_back({0.1 + 0.02 * i, 0.7 + 0.1 * std::sin(i * 0.3)});
  b.strokes = std::vector<kv::MaskBrushStroke>{s};
  brush.components = {b};
  brush.adjust.clarity = 50;
  brush.adjust.shadows = 40;
  return {radial, linear, brush};
}

void run(const char* name, int w, int h, bool sixteen) {
  const kv::img::Bitmap in = frame(w, h, sixteen);
  const auto masks = threeMasks();
  // Shared by the three runs, so the first may differ from the later ones; its time is printed
  // separately.
  kv::LocalAdjuster adjuster;
  const kv::MaskGeometry g{double(w), double(h), 0, std::nullopt, double(w), double(h)};
  double best = 1e30, first = 0, cpu = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuMs();
    const auto out = adjuster.apply(in, masks, g, std::nullopt, sixteen);
    const double ms = msSince(t0);
    // Kept apart from the best wall time, so the two minima can come from different runs.
    cpu = std::min(cpu, cpuMs() - c0);
    // Only reported: the time of a run without a result still enters the figures.
    if (!out) std::printf("%s: no result\n", name);
    if (i == 0) first = ms;
    best = std::min(best, ms);
  }
  std::printf("%-28s %5d x %-5d %s  best %8.1f ms  first %8.1f ms  cpu %8.1f ms  peak %ld MB\n", name, w, h,
              sixteen ? "RGBA16" : "RGBA8 ", best, first, cpu, peakMB());
}

}  // namespace

int main() {
  run("preview, three masks", 2048, 1365, false);
  run("24 MP export, three masks", 6000, 4000, true);
  return 0;
}
