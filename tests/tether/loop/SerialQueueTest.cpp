/*
 * Checks a serial queue with a thread of its own and how it works together with the main queue.
 * Work goes to the queue with async or sync and comes back to the main thread with post or
 * runAndWait. The risky case is both sides waiting for each other, so several tests hop to the
 * main thread while it is blocked in sync.
 */
#include "tether/platform/loop/SerialQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using kvt::loop::MainQueue;
using kvt::loop::SerialQueue;

TEST(SerialQueue, RunsTasksOneAtATimeInOrderOnItsOwnThread) {
  MainQueue main;
  main.useVirtualTime();
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  std::thread::id queueThread;
  {
    SerialQueue q("korvalinde.test", main);
    for (int i = 0; i < 50; ++i)
      q.async([&, i] {
        // The counter passes 1 only if a second task starts before the first has left.
        if (++inside > 1) overlapped = true;
        order.push_back(i);
        queueThread = std::this_thread::get_id();
        --inside;
      });
    // Queued after the fifty tasks, so when it returns they have all finished and their results
    // can be read here without a lock.
    q.sync([&] { EXPECT_TRUE(q.isCurrent()); });
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_NE(queueThread, std::this_thread::get_id());
}

TEST(SerialQueue, SyncPassesExceptionsAndRunsInlineOnTheQueue) {
  MainQueue main;
  main.useVirtualTime();
  SerialQueue q("korvalinde.test", main);
  // The exception is thrown on the queue's thread but must reach the caller, and the queue must
  // still accept the next sync.
  EXPECT_THROW(q.sync([] { throw std::runtime_error("sdk"); }), std::runtime_error);
  int depth = 0;
  q.sync([&] { q.sync([&] { depth = 2; }); });  // nested: no deadlock
  EXPECT_EQ(depth, 2);
}

TEST(SerialQueue, AHopToMainWhileMainWaitsInSyncDoesNotDeadlock) {
  MainQueue main;
  main.useVirtualTime();  // this thread is the main thread
  SerialQueue q("korvalinde.test", main);
  std::vector<std::string> steps;
  // The main thread is blocked here and runs no loop, so the waiting sync itself has to carry out
  // the hop.
  q.sync([&] {
    steps.push_back("queue");
    main.runAndWait([&] {
      EXPECT_TRUE(main.isMainThread());
      steps.push_back("main");
    });
    steps.push_back("queue again");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"queue", "main", "queue again"}));
}

TEST(SerialQueue, AHopToMainRunsWhenTheMainQueueRuns) {
  MainQueue main;
  main.useVirtualTime();
  SerialQueue q("korvalinde.test", main);
  std::atomic<bool> back{false};
  bool ranOnMain = false;
  q.async([&] {
    main.runAndWait([&] { ranOnMain = main.isMainThread(); });
    // Posted after the hop has finished, so ranOnMain is already set when runUntil sees back.
    main.post([&] { back = true; });
  });
  EXPECT_TRUE(main.runUntil([&] { return back.load(); }));
  EXPECT_TRUE(ranOnMain);
}

TEST(SerialQueue, HopsBothWaysWhileTheRealMainQueueRuns) {
  MainQueue main;
  SerialQueue q("korvalinde.test", main);
  std::vector<std::string> steps;
  main.post([&] {
    // The main thread waits in sync while the queue's task hops back to it.
    q.sync([&] {
      main.runAndWait([&] { steps.push_back(main.isMainThread() ? "main inside sync" : "wrong thread"); });
    });
    steps.push_back("sync returned");
    q.async([&] {
      main.runAndWait([&] { steps.push_back("main from async"); });
      main.post([&] { main.stop(); });
    });
  });
  // Ends the run if the stop never comes; the extra step then fails the comparison.
  main.after(5s, [&] {
    steps.push_back("timed out");
    main.stop();
  });
  main.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"main inside sync", "sync returned", "main from async"}));
}
