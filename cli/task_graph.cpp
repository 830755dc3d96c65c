/*
 * Runs nodes from one shared deque guarded by mutex_: a thread claims a ready node, runs its work
 * with the lock released, then marks it done and wakes the waiters. A batch handed out by a
 * running task appends urgent nodes to the same deque, so idle workers help while the calling
 * thread works through them. add() takes no lock, so it must come before run().
 */
#include "task_graph.hpp"

#include <algorithm>
#include <thread>

namespace quaverly::cli {

TaskGraph::Id TaskGraph::add(std::function<void()> work, std::vector<Id> after) {
  nodes_.push_back(Node{std::move(work), std::move(after)});
  return nodes_.size() - 1;
}

bool TaskGraph::ready(const Node& node) const {
  if (node.taken) return false;
  return std::all_of(node.after.begin(), node.after.end(), [&](Id id) { return nodes_[id].done; });
}

TaskGraph::Node* TaskGraph::next_ready() {
  Node* first = nullptr;
  for (Node& node : nodes_) {
    if (!ready(node)) continue;
    if (node.urgent) return &node;
    if (first == nullptr) first = &node;
  }
  return first;
}

void TaskGraph::run_taken(Node& node, std::unique_lock<std::mutex>& lock) {
  // Set while the lock is still held, so no second thread can claim the node once it is released.
  node.taken = true;
  lock.unlock();
  node.work();
  lock.lock();
  node.done = true;
  ++finished_;
  changed_.notify_all();
}

void TaskGraph::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (Node* node = next_ready()) {
      run_taken(*node, lock);
    } else if (finished_ == nodes_.size()) {
      return;  // nothing runs, so nothing more can be added
    } else {
      changed_.wait(lock);
    }
  }
}

void TaskGraph::run(unsigned threads) {
  std::vector<std::thread> pool;
  // Counts from 1 because the caller is a worker too: 4 starts three threads, 0 or 1 none.
  for (unsigned t = 1; t < std::max(threads, 1u); ++t) pool.emplace_back([this] { worker(); });
  worker();
  for (auto& t : pool) t.join();
}

void TaskGraph::run_batch(std::span<const std::function<void()>> tasks) {
  std::unique_lock<std::mutex> lock(mutex_);
  const Id first = nodes_.size();
  for (const auto& task : tasks) {
    Node& node = nodes_.emplace_back(Node{[&task] { task(); }, {}});
    node.urgent = true;
  }
  const Id end = nodes_.size();
  changed_.notify_all();
  // This thread works only on its own batch: a long task of the graph taken
  // here would hold up the task that is waiting for the batch.
  for (;;) {
    Id id = first;
    while (id < end && nodes_[id].taken) ++id;
    if (id < end) {
      run_taken(nodes_[id], lock);
      continue;
    }
    // Taken is not enough: another thread may still be running a task through the caller's
    // function. An empty batch returns here at once.
    const bool all_done = std::all_of(nodes_.begin() + static_cast<std::ptrdiff_t>(first),
                                      nodes_.begin() + static_cast<std::ptrdiff_t>(end),
                                      [](const Node& n) { return n.done; });
    if (all_done) return;
    changed_.wait(lock);
  }
}

TaskRunner TaskGraph::helpers() {
  return [this](std::span<const std::function<void()>> tasks) { run_batch(tasks); };
}

}  // namespace quaverly::cli
