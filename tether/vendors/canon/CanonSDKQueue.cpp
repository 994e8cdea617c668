#include "tether/vendors/canon/CanonSDKQueue.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kvt::canon {

namespace {
std::atomic<int> gAsleep{0};
}  // namespace

loop::SerialQueue& canonSDKQueue() {
  static loop::SerialQueue* q = new loop::SerialQueue("korvalinde.canon-sdk");
  return *q;
}

void sleepOnQueue(loop::MainQueue& main, loop::Duration d) {
  struct Wake {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto wake = std::make_shared<Wake>();
  // Counted as asleep only once the wake-up is set: a test that lets time pass as soon as it sees a
  // sleeper must not run the clock on before this task has said when it wants to wake.
  main.after(d, [wake] {
    {
      std::lock_guard<std::mutex> lock(wake->m);
      wake->done = true;
    }
    --gAsleep;  // counted as awake from the moment it is woken
    wake->cv.notify_all();
  });
  ++gAsleep;
  std::unique_lock<std::mutex> lock(wake->m);
  wake->cv.wait(lock, [&] { return wake->done; });
}

int tasksAsleep() { return gAsleep.load(); }

}  // namespace kvt::canon
