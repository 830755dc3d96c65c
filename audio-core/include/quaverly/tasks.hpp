#pragma once
// Independent pieces of one step, which a host with threads may run at once.
#include <functional>
#include <span>

namespace quaverly {

// Runs independent tasks and returns when all are done, possibly several at
// once.
using TaskRunner = std::function<void(std::span<const std::function<void()>> tasks)>;

// The tasks through `runner`, or one after another without one.
inline void run_tasks(std::span<const std::function<void()>> tasks, const TaskRunner& runner) {
  if (runner) {
    runner(tasks);
  } else {
    for (const auto& task : tasks) task();
  }
}

}  // namespace quaverly
