#pragma once
// Tasks with dependencies over a fixed number of threads. A free thread takes
// the first task, in the order they were added, whose dependencies have all
// finished; a running task may hand out a batch of its own (helpers()) that
// idle threads take before anything else.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "quaverly/tasks.hpp"

namespace quaverly::cli {

class TaskGraph {
 public:
  using Id = std::size_t;

  // Adds a task that starts once every task in `after` has finished. Only
  // before run().
  Id add(std::function<void()> work, std::vector<Id> after = {});

  // Runs every task on `threads` threads, this one among them; returns when
  // all have finished. Tasks must not throw.
  void run(unsigned threads);

  // For running tasks: runs a batch on the calling thread and on any thread
  // that falls idle meanwhile; returns when the whole batch has finished.
  TaskRunner helpers();

 private:
  struct Node {
    std::function<void()> work;
    std::vector<Id> after;
    bool urgent = false;  // a batch's task: taken before the graph's own
    bool taken = false;
    bool done = false;
  };

  bool ready(const Node& node) const;
  // The next task a free thread takes, or none; with the lock held.
  Node* next_ready();
  // Runs a taken task without the lock, then marks it done.
  void run_taken(Node& node, std::unique_lock<std::mutex>& lock);
  void worker();
  void run_batch(std::span<const std::function<void()>> tasks);

  std::deque<Node> nodes_;  // a deque: taken nodes stay put while others are added
  std::size_t finished_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace quaverly::cli
