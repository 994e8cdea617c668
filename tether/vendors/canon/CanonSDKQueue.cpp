#include "tether/vendors/canon/CanonSDKQueue.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kvt::canon {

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
  main.after(d, [wake] {
    {
      std::lock_guard<std::mutex> lock(wake->m);
      wake->done = true;
    }
    wake->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(wake->m);
  wake->cv.wait(lock, [&] { return wake->done; });
}

}  // namespace kvt::canon
