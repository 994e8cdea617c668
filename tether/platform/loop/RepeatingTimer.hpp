// A repeating timer on the main queue. It holds its owner weakly and stops once the owner is gone;
// a tick that comes late skips the fires it missed instead of running them in a burst.
#pragma once

#include <functional>
#include <memory>

#include "tether/platform/loop/MainQueue.hpp"

namespace kvt::loop {

class RepeatingTimer : public std::enable_shared_from_this<RepeatingTimer> {
 public:
  // The first tick comes one interval from now. `tick` runs on the main thread while `owner` lives.
  static std::shared_ptr<RepeatingTimer> start(MainQueue& queue, Duration interval,
                                               std::weak_ptr<void> owner, std::function<void()> tick);
  // The owner is handed to `tick` as a strong reference for the length of one tick.
  template <class Owner>
  static std::shared_ptr<RepeatingTimer> start(MainQueue& queue, Duration interval,
                                               const std::shared_ptr<Owner>& owner,
                                               std::function<void(Owner&)> tick) {
    std::weak_ptr<Owner> weak = owner;
    return start(queue, interval, std::weak_ptr<void>(owner), [weak, tick = std::move(tick)] {
      if (auto strong = weak.lock()) tick(*strong);
    });
  }

  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  // No tick starts after this returns (main thread).
  void cancel();
  bool isRunning() const { return running_; }

 private:
  RepeatingTimer(MainQueue& queue, Duration interval, std::weak_ptr<void> owner,
                 std::function<void()> tick);
  void schedule();
  void fire();

  MainQueue& queue_;
  Duration interval_;
  std::weak_ptr<void> owner_;
  std::function<void()> tick_;
  TimePoint nextDue_;
  TimerId pending_ = 0;
  bool running_ = true;
};

}  // namespace kvt::loop
