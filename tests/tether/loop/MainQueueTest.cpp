/*
 * Checks the order, timing and cancelling of work on the main queue, and its arrival from other
 * threads. Most tests use virtual time: posted work runs when the queue is drained or advanced,
 * and delayed work once advance reaches its due time. The last test runs the real loop, which
 * blocks until a task stops it.
 */
#include "tether/platform/loop/MainQueue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kvt::loop::MainQueue;

namespace {

struct VirtualQueue : ::testing::Test {
  MainQueue q;
  std::vector<std::string> log;
  void SetUp() override { q.useVirtualTime(); }
};

}  // namespace

TEST_F(VirtualQueue, PostedWorkRunsInOrderAndDelayedWorkInTimeOrder) {
  q.after(300ms, [&] { log.push_back("c300"); });
  q.after(100ms, [&] { log.push_back("a100"); });
  q.after(100ms, [&] { log.push_back("b100"); });  // same due time: the earlier request first
  q.post([&] { log.push_back("p1"); });
  q.post([&] { log.push_back("p2"); });
  // Runs the posted work without moving the clock, so the delayed tasks stay queued.
  q.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"p1", "p2"}));
  q.advance(99ms);
  EXPECT_EQ(log.size(), 2u);
  q.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"p1", "p2", "a100", "b100"}));
  q.advance(1s);
  EXPECT_EQ(log.back(), "c300");
}

TEST_F(VirtualQueue, DelayedWorkSeesItsDueTimeAndMaySchedMore) {
  const auto start = q.now();
  std::vector<long> at;
  // Inside advance(10s) the clock stands at each task's due time. The first task sees 2500, its
  // posted work adds -1 next, and the nested delay falls due at 2500 + 500 = 3000.
  q.after(2500ms, [&] {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(q.now() - start).count());
    q.after(500ms, [&] {
      at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(q.now() - start).count());
    });
    q.post([&] { at.push_back(-1); });
  });
  q.advance(10s);
  EXPECT_EQ(at, (std::vector<long>{2500, -1, 3000}));
  EXPECT_EQ(q.now() - start, 10s);
}

TEST_F(VirtualQueue, CancelledWorkNeverRuns) {
  bool ran = false;
  auto id = q.after(1s, [&] { ran = true; });
  q.cancel(id);
  q.cancel(12345);  // unknown: ignored
  q.advance(2s);
  EXPECT_FALSE(ran);
}

TEST_F(VirtualQueue, WorkPostedFromOtherThreadsArrivesInOrder) {
  std::vector<int> got;
  std::thread t([&] {
    for (int i = 0; i < 100; ++i) q.post([&got, i] { got.push_back(i); });
  });
  // Runs the posted work on this thread. The other thread only posts and never touches got, so got
  // needs no lock.
  EXPECT_TRUE(q.runUntil([&] { return got.size() == 100; }));
  t.join();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(got[i], i);
  EXPECT_TRUE(q.isMainThread());
}

TEST_F(VirtualQueue, ResetDropsPendingWork) {
  bool ran = false;
  q.post([&] { ran = true; });
  q.after(1ms, [&] { ran = true; });
  q.reset();
  q.advance(1s);
  EXPECT_FALSE(ran);
}

TEST(RealQueue, RunsDelayedWorkAndStops) {
  MainQueue q;
  std::vector<int> order;
  std::thread::id ranOn;
  // Requested first but due last, so the order must come from the due times. Its stop makes run
  // return.
  q.after(20ms, [&] {
    order.push_back(2);
    q.stop();
  });
  q.after(5ms, [&] {
    order.push_back(1);
    ranOn = std::this_thread::get_id();
  });
  q.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(q.isMainThread());
}
