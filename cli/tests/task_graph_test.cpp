#include "task_graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quaverly::cli {
namespace {

// Every task runs once, none before the tasks it waits for, and a batch
// handed out by a running task is finished when its call returns; with one
// thread and with several.
TEST(TaskGraph, RunsEveryTaskAfterItsDependenciesAndBatchesInside) {
  for (unsigned threads : {1u, 2u, 4u}) {
    TaskGraph graph;
    std::mutex m;
    std::vector<int> order;
    const auto note = [&](int id) {
      const std::lock_guard<std::mutex> lock(m);
      order.push_back(id);
    };
    const auto slow = [&](int id) {
      return [&, id] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        note(id);
      };
    };
    const auto a = graph.add(slow(0));
    const auto b = graph.add(slow(1));
    std::atomic<int> batch_done{0};
    bool batch_complete_on_return = false;
    const TaskRunner helpers = graph.helpers();
    graph.add(
        [&] {
          note(2);
          std::vector<std::function<void()>> batch;
          for (int k = 0; k < 5; ++k) batch.emplace_back([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            ++batch_done;
          });
          helpers(batch);
          batch_complete_on_return = batch_done == 5;
        },
        {a, b});
    for (int id = 3; id < 8; ++id) graph.add(slow(id));
    graph.run(threads);

    ASSERT_EQ(order.size(), 8u) << threads;
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    const auto at = [&](int id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    EXPECT_GT(at(2), at(0)) << threads;
    EXPECT_GT(at(2), at(1)) << threads;
    EXPECT_TRUE(batch_complete_on_return) << threads;
  }
}

}  // namespace
}  // namespace quaverly::cli
