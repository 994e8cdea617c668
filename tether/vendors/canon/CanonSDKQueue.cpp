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
  ++gAsleep;
  main.after(d, [wake] {
    {
      std::lock_guard<std::mutex> lock(wake->m);
      wake->done = true;
    }
    --gAsleep;  // counted as awake from the moment it is woken
    wake->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(wake->m);
  wake->cv.wait(lock, [&] { return wake->done; });
}

int tasksAsleep() { return gAsleep.load(); }

}  // namespace kvt::canon
