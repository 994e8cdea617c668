// A stand-in for the main queue: work posted from the device's threads runs when the test drains.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "tether/platform/ptp/CameraDevice.hpp"

class PostQueue {
 public:
  kvt::ptp::Post post() {
    return [this](std::function<void()> f) {
      std::lock_guard<std::mutex> l(m_);
      q_.push_back(std::move(f));
      cv_.notify_all();
    };
  }
  // Runs posted work until `done` holds; false after `limit` of real time.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      std::function<void()> f;
      {
        std::unique_lock<std::mutex> l(m_);
        if (!cv_.wait_until(l, until, [&] { return !q_.empty(); })) return done();
        f = std::move(q_.front());
        q_.pop_front();
      }
      f();
    }
    return true;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};
