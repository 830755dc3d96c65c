/*
 * Runs a comparison's steps in sequence or as a task graph, loads the built-in reference set, and
 * writes the listening clips. The graph takes the steps in the driver's order, each with the steps
 * it waits for, and runs once the driver has started.
 */
#include "comparison_host.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "safe_write.hpp"
#include "shipped_cohort.hpp"
#include "task_graph.hpp"
#include "quaverly/signal/wav.hpp"

namespace quaverly::cli {

void run_on_threads(ComparisonDriver& driver, unsigned threads) {
  if (threads < 2) {
    run_steps(driver);
    return;
  }
  TaskGraph graph;
  const TaskRunner helpers = graph.helpers();
  const auto steps = driver.steps();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // The tasks hold references to driver and helpers, so both must outlive graph.run.
    graph.add([&driver, &helpers, i] { driver.run(i, helpers); }, steps[i].after);
  }
  driver.start();
  graph.run(threads);
}

const ReferenceSet* shipped_reference_set() {
  // Loaded once per process. A failed load is remembered too, so later calls print the message
  // again and return null.
  static const Result<ReferenceSet> set = load_cohort(shipped_cohort_bytes());
  if (!set.ok()) {
    std::fprintf(stderr, "%s\n", set.error().c_str());
    return nullptr;
  }
  return &set.value();
}

std::string clip_path(const std::filesystem::path& dir, const char* name) {
  return (dir / (std::string(name) + ".wav")).string();
}

Result<bool> write_clips(const std::filesystem::path& dir, const OverlapClips& clips) {
  const auto samples = clip_samples(clips);
  std::vector<FileToWrite> out;
  for (std::size_t i = 0; i < kClipNames.size(); ++i) {
    out.push_back({clip_path(dir, kClipNames[i]), wav_s16_mono(*samples[i])});
  }
  return write_files_safely(out, "the clip");
}

}  // namespace quaverly::cli
