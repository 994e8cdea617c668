// A serial executor on a thread of its own, one per vendor SDK ("korvalinde.canon-sdk"): every task
// runs there, one at a time, in the order given.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tether/platform/loop/MainQueue.hpp"

namespace kvt::loop {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label, MainQueue& main = mainQueue());
  // Runs the tasks already given, then ends the thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  // Any thread.
  void async(Task task);
  // Runs `task` on this queue and waits for it; an exception it throws is thrown here. On the queue
  // itself it runs at once. From the main thread the wait keeps serving MainQueue::runAndWait, so a
  // task that hops to the main thread and back does not deadlock.
  void sync(const Task& task);
  bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void loop();

  std::string label_;
  MainQueue& main_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kvt::loop
