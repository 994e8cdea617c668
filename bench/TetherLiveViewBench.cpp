// Times the mock camera's live-view frame: drawing (only the light bar, and a fresh drawing for
// comparison), JPEG encoding and the atomic write of the file. Not a test.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tether/protocol/AtomicFile.hpp"
#include "tether/vendors/mock/MockFrame.hpp"

namespace {

// Passes the run index to `f` and keeps the shortest time, since interruptions can only lengthen a
// run.
template <class F>
double bestMs(int runs, F f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f(i);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const int runs = 200;
  kvt::mock::MockFrameRenderer renderer;
  // The one renderer is kept across runs, so what it drew earlier can be reused; i + 1 makes the
  // frame number change each time.
  const double draw = bestMs(runs, [&](int i) { renderer.draw(i + 1); });
  // A new renderer per run has no earlier drawing to build on. Its construction is part of the
  // time, and it gets 20 runs instead of 200.
  const double fresh = bestMs(20, [&](int i) { kvt::mock::MockFrameRenderer().draw(i + 1); });
  size_t bytes = 0;
  const double encode = bestMs(runs, [&](int i) { bytes = renderer.frameJPEG(i + 1)->size(); });
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path dir =
      std::filesystem::path(tmp && *tmp ? tmp : "/tmp") / ("kvt-bench-lv-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Encoded once outside the timing, so the write figure excludes JPEG work.
  const std::string frame = *renderer.frameJPEG(1);
  std::error_code ec;
  // Cycles through four names: runs 0 to 3 create lv-0.jpg to lv-3.jpg, and later ones replace an
  // existing file, as run 5 does with lv-1.jpg.
  const double write = bestMs(runs, [&](int i) { kvt::writeFileAtomically(dir / ("lv-" + std::to_string(i % 4) + ".jpg"), frame, ec); });
  std::filesystem::remove_all(dir);
  std::printf("mock live view, %d x %d, best of %d\n", kvt::mock::kFrameWidth, kvt::mock::kFrameHeight, runs);
  std::printf("  draw (bar only)      %7.3f ms\n", draw);
  std::printf("  draw (whole frame)   %7.3f ms\n", fresh);
  std::printf("  draw + JPEG q80      %7.3f ms  (%zu bytes)\n", encode, bytes);
  std::printf("  atomic file write    %7.3f ms\n", write);
  std::printf("  frame budget at 10 fps: 100 ms\n");
}
