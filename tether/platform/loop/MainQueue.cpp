/*
 * Brings three kinds of work to the main thread: posted tasks go straight through the io_context,
 * delayed tasks wait in a map sorted by due time, and blocking hops wait in a queue of their own.
 * One asio timer is armed for the earliest delayed task only and re-armed after each firing. Under
 * virtual time that timer stays idle and advance() takes tasks from the same map. timersMutex_
 * guards the map and the clock, hopMutex_ the hops, and tasks run with neither held, so they may
 * call back into the queue.
 */
#include "tether/platform/loop/MainQueue.hpp"

#include <algorithm>
#include <exception>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace kvt::loop {

MainQueue::MainQueue() : wake_(io_) {}
MainQueue::~MainQueue() = default;

void MainQueue::post(Task task) {
  // The task remembers the generation it was posted in. After reset() has raised the counter the
  // handler still runs, but finds a different number and skips the task.
  asio::post(io_, [this, gen = generation_.load(), task = std::move(task)] {
    if (gen == generation_.load()) task();
  });
}

TimerId MainQueue::after(Duration delay, Task task) {
  return at(now() + std::max(delay, Duration::zero()), std::move(task));
}

TimerId MainQueue::at(TimePoint due, Task task) {
  TimerId id;
  bool real;
  {
    std::lock_guard<std::mutex> lock(timersMutex_);
    // The id is part of the key, so two tasks due at the same moment keep the order in which they
    // were added.
    id = nextId_++;
    timers_.emplace(Key{due, id}, std::move(task));
    dueOf_.emplace(id, due);
    real = !virtualTime_;
  }
  // The asio timer belongs to the main thread; it is re-armed there.
  if (real) post([this] { armRealTimer(); });
  return id;
}

void MainQueue::cancel(TimerId id) {
  std::lock_guard<std::mutex> lock(timersMutex_);
  auto it = dueOf_.find(id);
  if (it == dueOf_.end()) return;
  // The map is sorted by due time, so dueOf_ supplies the missing half of the key. Both maps must
  // change together.
  timers_.erase(Key{it->second, id});
  dueOf_.erase(it);
}

TimePoint MainQueue::now() const {
  std::lock_guard<std::mutex> lock(timersMutex_);
  return virtualTime_ ? virtualNow_ : Clock::now();
}

bool MainQueue::isMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }

void MainQueue::claimMainThread() { mainThread_.store(std::this_thread::get_id()); }

void MainQueue::runAndWait(const Task& task) {
  if (isMainThread()) {
    task();
    return;
  }
  struct State {
    bool done = false;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(hopMutex_);
    // The hop holds `task` by reference, which works because the caller stays in the wait below
    // until `done` is set.
    hops_.push_back([this, state, &task] {
      try {
        task();
      } catch (...) {
        state->error = std::current_exception();
      }
      notify([&] { state->done = true; });
    });
  }
  hopCv_.notify_all();
  // The main thread may be waiting on hopCv_ or running the io_context, so both are woken.
  // Whichever gets there second finds the hop taken and does nothing.
  post([this] { serviceHops(); });
  std::unique_lock<std::mutex> lock(hopMutex_);
  hopCv_.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
}

void MainQueue::waitServicingHops(const std::function<bool()>& ready) {
  std::unique_lock<std::mutex> lock(hopMutex_);
  while (!ready()) {
    if (!hops_.empty()) {
      auto hop = std::move(hops_.front());
      hops_.pop_front();
      // The hop ends by calling notify(), which locks hopMutex_, so holding it here would
      // deadlock.
      lock.unlock();
      hop();
      lock.lock();
      continue;
    }
    hopCv_.wait(lock);
  }
}

void MainQueue::notify(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(hopMutex_);
    change();
  }
  hopCv_.notify_all();
}

void MainQueue::serviceHops() {
  for (;;) {
    std::function<void()> hop;
    {
      std::lock_guard<std::mutex> lock(hopMutex_);
      if (hops_.empty()) return;
      hop = std::move(hops_.front());
      hops_.pop_front();
    }
    hop();
  }
}

void MainQueue::run() {
  claimMainThread();
  auto guard = asio::make_work_guard(io_);
  // A stopped io_context stays stopped, and run() would return at once without this.
  io_.restart();
  armRealTimer();
  io_.run();
}

void MainQueue::stop() { io_.stop(); }

void MainQueue::armRealTimer() {
  TimePoint due;
  {
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (virtualTime_) return;
    if (timers_.empty()) {
      wake_.cancel();
      return;
    }
    due = timers_.begin()->first.first;
  }
  // Setting a new expiry aborts the wait already pending, whose handler then gets an error and
  // leaves. So one live wait remains, however often this is called.
  wake_.expires_at(due);
  wake_.async_wait([this](const std::error_code& ec) {
    if (ec) return;  // re-armed or cancelled meanwhile
    while (runOneDueTimer(Clock::now())) {
    }
    armRealTimer();
  });
}

bool MainQueue::runOneDueTimer(TimePoint limit) {
  Task task;
  {
    std::lock_guard<std::mutex> lock(timersMutex_);
    if (timers_.empty() || timers_.begin()->first.first > limit) return false;
    auto it = timers_.begin();
    // A task already overdue must not turn the virtual clock back.
    if (virtualTime_) virtualNow_ = std::max(virtualNow_, it->first.first);
    task = std::move(it->second);
    dueOf_.erase(it->first.second);
    timers_.erase(it);
  }
  task();
  return true;
}

void MainQueue::useVirtualTime() {
  reset();
  {
    std::lock_guard<std::mutex> lock(timersMutex_);
    virtualTime_ = true;
    virtualNow_ = TimePoint(std::chrono::hours(1));
  }
  wake_.cancel();
  claimMainThread();
}

void MainQueue::advance(Duration d) {
  // The target is fixed first, so tasks added on the way count too. With advance(3 s), a task due
  // at 1 s that calls after(1 s) gets a second one at 2 s, which also runs in this call.
  const TimePoint target = now() + d;
  do {
    drain();
  } while (runOneDueTimer(target));
  {
    std::lock_guard<std::mutex> lock(timersMutex_);
    virtualNow_ = std::max(virtualNow_, target);
  }
  drain();
}

void MainQueue::drain() {
  io_.restart();
  io_.poll();
  serviceHops();
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realLimit) {
  const auto deadline = Clock::now() + realLimit;
  auto guard = asio::make_work_guard(io_);
  for (;;) {
    drain();
    if (done()) return true;
    const auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return false;
    io_.restart();
    // The 20 ms cap has done() checked again even when its condition changes without any handler
    // running here.
    io_.run_one_for(std::min<Duration>(left, std::chrono::milliseconds(20)));
  }
}

void MainQueue::reset() {
  ++generation_;
  io_.restart();
  io_.poll();  // the dropped generation's handlers run empty
  std::lock_guard<std::mutex> lock(timersMutex_);
  timers_.clear();
  dueOf_.clear();
}

MainQueue& mainQueue() {
  // Lives until the process ends: back-end threads may still post to it during exit.
  static MainQueue* queue = new MainQueue;
  return *queue;
}

bool isMainThread() { return mainQueue().isMainThread(); }

}  // namespace kvt::loop
