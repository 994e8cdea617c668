// The main queue: one asio io_context run by the main thread. Work posted from any thread runs there
// in posting order; delayed work runs there when it is due. The clock is real, or virtual for tests:
// virtual time moves only when the test advances it, so a 2.5 s delay costs no real time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace kvt::loop {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using Task = std::function<void()>;
// Names a piece of delayed work; 0 is never used.
using TimerId = uint64_t;

class MainQueue {
 public:
  MainQueue();
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread. Runs `task` on the main thread after the work posted before it.
  void post(Task task);
  // Any thread. Runs `task` on the main thread once `delay` (or the time point) has passed.
  TimerId after(Duration delay, Task task);
  TimerId at(TimePoint due, Task task);
  // Any thread. Delayed work not yet started never runs; unknown ids are ignored.
  void cancel(TimerId id);

  TimePoint now() const;
  bool isMainThread() const;
  // The calling thread becomes the main thread (start-up work before run(), such as loading an SDK).
  void claimMainThread();

  // Any thread but main: runs `task` on the main thread and waits for it. On the main thread it runs
  // at once. It cannot deadlock against a main thread that waits in SerialQueue::sync: that wait
  // runs these hops while it waits.
  void runAndWait(const Task& task);
  // Main thread: waits until `ready()` holds, running blocking hops meanwhile. Whoever makes ready()
  // true does it inside notify(), which takes the same lock.
  void waitServicingHops(const std::function<bool()>& ready);
  void notify(const std::function<void()>& change);

  // Real time: the calling thread becomes the main thread and runs the queue until stop().
  void run();
  // Any thread: run() returns after the task now running.
  void stop();

  // Virtual time, for tests: the calling thread becomes the main thread and the clock stands still
  // until advance(). Pending work is dropped.
  void useVirtualTime();
  // Runs the posted work and every piece of delayed work due within `d`, in time order, the clock
  // set to each one's due time while it runs; the clock ends `d` later.
  void advance(Duration d);
  // Runs posted work until none is left (delayed work waits for advance()).
  void drain();
  // Runs posted work, waiting in real time for work from other threads, until done() holds or
  // `realLimit` has passed; true when done() holds.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realLimit = std::chrono::milliseconds(5000));
  // Drops every piece of posted and delayed work (test teardown).
  void reset();

  asio::io_context& context() { return io_; }

 private:
  using Key = std::pair<TimePoint, TimerId>;
  void armRealTimer();
  bool runOneDueTimer(TimePoint limit);
  void serviceHops();

  asio::io_context io_;
  asio::steady_timer wake_;
  std::atomic<std::thread::id> mainThread_{};
  // Posted work of an earlier generation is dropped (reset()).
  std::atomic<uint64_t> generation_{0};

  mutable std::mutex timersMutex_;
  std::map<Key, Task> timers_;
  std::unordered_map<TimerId, TimePoint> dueOf_;
  TimerId nextId_ = 1;
  bool virtualTime_ = false;
  TimePoint virtualNow_{};

  std::mutex hopMutex_;
  std::condition_variable hopCv_;
  std::deque<std::function<void()>> hops_;
};

// The process's main queue ("the main queue" of every back-end).
MainQueue& mainQueue();
bool isMainThread();

}  // namespace kvt::loop
