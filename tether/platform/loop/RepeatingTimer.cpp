/*
 * Builds a repeating tick out of one-shot queue entries: each fire() runs the tick and then
 * schedules the next. Due times advance by whole intervals from the first one, so a slow tick
 * causes no drift.
 */
#include "tether/platform/loop/RepeatingTimer.hpp"

namespace kvt::loop {

// An interval of zero or less becomes one clock unit, because fire() divides by it.
RepeatingTimer::RepeatingTimer(MainQueue& queue, Duration interval, std::weak_ptr<void> owner,
                               std::function<void()> tick)
    : queue_(queue),
      interval_(interval > Duration::zero() ? interval : Duration(1)),
      owner_(std::move(owner)),
      tick_(std::move(tick)) {}

std::shared_ptr<RepeatingTimer> RepeatingTimer::start(MainQueue& queue, Duration interval,
                                                      std::weak_ptr<void> owner,
                                                      std::function<void()> tick) {
  std::shared_ptr<RepeatingTimer> timer(
      new RepeatingTimer(queue, interval, std::move(owner), std::move(tick)));
  timer->nextDue_ = queue.now() + timer->interval_;
  timer->schedule();
  return timer;
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  running_ = false;
  if (pending_) queue_.cancel(pending_);
  pending_ = 0;
}

void RepeatingTimer::schedule() {
  // The queued closure holds the timer weakly, so dropping the last outside reference destroys and
  // cancels it.
  std::weak_ptr<RepeatingTimer> weak = weak_from_this();
  pending_ = queue_.at(nextDue_, [weak] {
    if (auto self = weak.lock()) self->fire();
  });
}

void RepeatingTimer::fire() {
  pending_ = 0;
  if (!running_) return;
  if (owner_.expired()) {
    running_ = false;
    return;
  }
  // Keep this timer alive through a tick that drops its owner's last reference to it.
  auto self = shared_from_this();
  tick_();
  // The tick itself may have called cancel().
  if (!running_) return;
  const TimePoint now = queue_.now();
  nextDue_ += interval_;
  // With a 100 ms interval, a tick due at 100 that ends at 350 moves to 200, then adds (150 / 100
  // + 1) * 100 and lands on 400.
  if (nextDue_ <= now) nextDue_ += ((now - nextDue_) / interval_ + 1) * interval_;
  schedule();
}

}  // namespace kvt::loop
