// LibRaw's own decode of a RAW file (open, unpack, process with the parameters the RAW filter
// passes), beside the same with the filter's processor and the filter's whole decode, so that what
// the engine adds to LibRaw can be read off. Best of several runs in one process, wall and CPU time,
// and LibRaw's stages of the best run. Not a test: nothing is asserted.
//   bench-libraw-decode [file] [runs]      (file: /tmp/kv-engine-job/raw-24mp.dng)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/platform/raw/RawFilter.hpp"
#include "engine/platform/raw/RawProcessor.hpp"
#include "engine/protocol/PixelHelpers.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Stage {
  const char* name;
  double seconds;
};

// LibRaw reports each stage's start (iteration 0 of `expected`) and its end; the time until the
// next report goes to the stage last started, or between stages after an end.
struct StageClock {
  Clock::time_point last = Clock::now();
  const char* running = "(before the first stage)";
  std::vector<Stage> stages;

  static int callback(void* data, LibRaw_progress stage, int iteration, int expected) {
    auto* self = static_cast<StageClock*>(data);
    const auto now = Clock::now();
    self->stages.push_back({self->running, std::chrono::duration<double>(now - self->last).count()});
    self->last = now;
    self->running = iteration + 1 < expected ? libraw_strprogress(stage) : "(between stages)";
    return 0;
  }
};

struct Run {
  double open = 0, unpack = 0, process = 0, cpu = 0;
  std::vector<Stage> stages;
  double total() const { return open + unpack + process; }
};

template <class Processor>
bool decodeOnce(const std::string& path, Run& run) {
  auto lr = std::make_unique<Processor>();
  StageClock clock;
  const double c0 = cpuSeconds();
  auto t0 = Clock::now();
  if (lr->open_file(path.c_str()) != LIBRAW_SUCCESS) return false;
  kv::raw::setNeutralParams(lr->imgdata.params);
  lr->imgdata.sizes.flip = 0;
  auto t1 = Clock::now();
  if (lr->unpack() != LIBRAW_SUCCESS) return false;
  auto t2 = Clock::now();
  clock.last = t2;
  lr->set_progress_handler(&StageClock::callback, &clock);
  if (lr->dcraw_process() != LIBRAW_SUCCESS) return false;
  auto t3 = Clock::now();
  clock.stages.push_back({clock.running, std::chrono::duration<double>(t3 - clock.last).count()});
  run.cpu = cpuSeconds() - c0;
  run.open = std::chrono::duration<double>(t1 - t0).count();
  run.unpack = std::chrono::duration<double>(t2 - t1).count();
  run.process = std::chrono::duration<double>(t3 - t2).count();
  run.stages = std::move(clock.stages);
  return true;
}

template <class Processor>
bool report(const char* label, const std::string& path, int runs) {
  Run best;
  best.open = 1e30;
  for (int i = 0; i < runs; ++i) {
    Run r;
    if (!decodeOnce<Processor>(path, r)) {
      std::fprintf(stderr, "%s: LibRaw cannot decode %s\n", label, path.c_str());
      return false;
    }
    if (r.total() < best.total()) best = r;
  }
  std::printf("%s: %.0f ms wall, %.2f CPU-s (open %.0f, unpack %.0f, process %.0f ms)\n", label, best.total() * 1e3,
              best.cpu, best.open * 1e3, best.unpack * 1e3, best.process * 1e3);
  for (const Stage& s : best.stages)
    if (s.seconds >= 0.002) std::printf("    %-28s %5.0f ms\n", s.name, s.seconds * 1e3);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "/tmp/kv-engine-job/raw-24mp.dng";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::printf("%s, best of %d, GOMP_SPINCOUNT=%s\n", path.c_str(), runs,
              std::getenv("GOMP_SPINCOUNT") ? std::getenv("GOMP_SPINCOUNT") : "default");
  if (!report<LibRaw>("LibRaw's own decode      ", path, runs)) return 1;
  if (!report<kv::raw::RawProcessor>("with the filter's loops  ", path, runs)) return 1;

  double best = 1e30, bestCpu = 0;
  for (int i = 0; i < runs; ++i) {
    const double c0 = cpuSeconds();
    const auto t0 = Clock::now();
    const auto r = kv::raw::decodeRaw(path, kv::linearProPhotoColorSpace());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r.ok()) {
      std::fprintf(stderr, "decode failed: %s\n", r.failure.message.c_str());
      return 1;
    }
    if (s < best) best = s, bestCpu = cpuSeconds() - c0;
  }
  std::printf("the RAW filter's decode   : %.0f ms wall, %.2f CPU-s (RGBAh, upright)\n", best * 1e3, bestCpu);
  return 0;
}
