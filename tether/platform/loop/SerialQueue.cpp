/*
 * Runs queued tasks one by one on a private thread. async() only appends, while sync() appends a
 * wrapper that records completion and any exception, then waits for it. Where it waits depends on
 * the caller: the main thread waits inside MainQueue, other threads on this queue's own cv_.
 */
#include "tether/platform/loop/SerialQueue.hpp"

#include <pthread.h>

#include <exception>
#include <memory>

namespace kvt::loop {

SerialQueue::SerialQueue(std::string label, MainQueue& main)
    : label_(std::move(label)), main_(main), thread_([this] { loop(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(Task task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void SerialQueue::sync(const Task& task) {
  if (isCurrent()) {
    task();
    return;
  }
  struct State {
    bool done = false;
    std::exception_ptr error;
  };
  auto state = std::make_shared<State>();
  const bool onMain = main_.isMainThread();
  async([this, state, &task, onMain] {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    auto finish = [&] {
      state->error = error;
      state->done = true;
    };
    // Completion must be signalled under the lock and condition variable the caller waits on, or
    // the wake-up could be missed.
    if (onMain) {
      main_.notify(finish);
    } else {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        finish();
      }
      // The worker and sync() callers share cv_, so all of them wake and check their own
      // condition.
      cv_.notify_all();
    }
  });
  if (onMain) {
    main_.waitServicingHops([&] { return state->done; });
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return state->done; });
  }
  if (state->error) std::rethrow_exception(state->error);
}

void SerialQueue::loop() {
  // Thread names are cut to 15 bytes by the kernel.
  pthread_setname_np(pthread_self(), label_.substr(0, 15).c_str());
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // Stopping alone does not end the loop. An empty list after the wait means stopping_ is set
      // and the earlier tasks have run.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      task();
    } catch (...) {
      // An exception must not end the SDK thread; callers that care use sync().
    }
  }
}

}  // namespace kvt::loop
