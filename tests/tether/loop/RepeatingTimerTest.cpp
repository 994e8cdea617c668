/*
 * Checks when a repeating timer ticks and what ends it: cancel, the loss of its owner, or the loss
 * of its last handle. The timers run on a main queue in virtual time, so ticks happen inside
 * advance and their times are exact.
 */
#include "tether/platform/loop/RepeatingTimer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using kvt::loop::MainQueue;
using kvt::loop::RepeatingTimer;

namespace {

struct Owner {
  std::vector<long> ticks;
};

long msSince(MainQueue& q, kvt::loop::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(q.now() - t).count();
}

}  // namespace

TEST(RepeatingTimer, TicksEveryIntervalUntilCancelled) {
  MainQueue q;
  q.useVirtualTime();
  const auto start = q.now();
  auto owner = std::make_shared<Owner>();
  auto timer = RepeatingTimer::start<Owner>(q, 100ms, owner, [&](Owner& o) { o.ticks.push_back(msSince(q, start)); });
  // Covers the fires at 100, 200 and 300 ms. The next, due at 400, is stopped by cancel.
  q.advance(350ms);
  EXPECT_EQ(owner->ticks, (std::vector<long>{100, 200, 300}));
  timer->cancel();
  q.advance(1s);
  EXPECT_EQ(owner->ticks.size(), 3u);
  EXPECT_FALSE(timer->isRunning());
}

TEST(RepeatingTimer, StopsWhenItsOwnerIsGoneOrItIsDropped) {
  MainQueue q;
  q.useVirtualTime();
  int ticks = 0;
  auto owner = std::make_shared<Owner>();
  auto timer = RepeatingTimer::start<Owner>(q, 100ms, owner, [&](Owner&) { ++ticks; });
  q.advance(100ms);
  owner.reset();  // the timer holds the owner weakly: no tick after this
  q.advance(1s);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timer->isRunning());

  auto owner2 = std::make_shared<Owner>();
  auto timer2 = RepeatingTimer::start<Owner>(q, 100ms, owner2, [&](Owner&) { ++ticks; });
  // The owner is still alive here; dropping the handle alone ends the timer.
  timer2.reset();
  q.advance(1s);
  EXPECT_EQ(ticks, 1);
}

TEST(RepeatingTimer, ALateTickSkipsTheFiresItMissed) {
  MainQueue q;
  q.useVirtualTime();
  const auto start = q.now();
  auto owner = std::make_shared<Owner>();
  bool slow = true;
  auto timer = RepeatingTimer::start<Owner>(q, 100ms, owner, [&](Owner& o) {
    o.ticks.push_back(msSince(q, start));
    // The main thread is busy for 350 ms inside the first tick: the fires at 200, 300 and 400 are lost.
    if (slow) {
      slow = false;
      // Moves the clock from 100 to 450 ms while the tick is still running.
      q.advance(350ms);
    }
  });
  q.advance(100ms);
  // Goes from 450 to 750 ms. The ticks keep to the original 100 ms grid, so they come at 500, 600
  // and 700, with no burst for the missed ones.
  q.advance(300ms);
  EXPECT_EQ(owner->ticks, (std::vector<long>{100, 500, 600, 700}));
}

TEST(RepeatingTimer, ATickMayCancelItsOwnTimer) {
  MainQueue q;
  q.useVirtualTime();
  auto owner = std::make_shared<Owner>();
  std::shared_ptr<RepeatingTimer> timer;
  int ticks = 0;
  timer = RepeatingTimer::start<Owner>(q, 100ms, owner, [&](Owner&) {
    // Drops the last outside handle from within the callback. timer is captured by reference
    // because it is assigned only after start returns.
    if (++ticks == 2) timer.reset();
  });
  q.advance(1s);
  EXPECT_EQ(ticks, 2);
}
