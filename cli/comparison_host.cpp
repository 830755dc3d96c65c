#include "comparison_host.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "quaverly/comparison/narrative.hpp"
#include "shipped_cohort.hpp"
#include "task_graph.hpp"

namespace quaverly::cli {

JobsAndClips run_jobs_and_clips(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                unsigned threads, const ProgressSink& progress, bool transpositions) {
  const std::size_t count = plan.jobs.size();
  std::vector<std::optional<HelperJobResult>> slots(count);
  JobsAndClips out;
  out.job_ms.assign(count, 0.0);
  std::mutex done_mutex;
  std::size_t done = 0;
  TaskGraph graph;
  const auto add_job = [&](std::size_t i) {
    return graph.add([&, i] {
      const auto start = std::chrono::steady_clock::now();
      slots[i] = run_job(plan.jobs[i], a, b);
      out.job_ms[i] = ms_since(start);
      const std::lock_guard<std::mutex> lock(done_mutex);
      ++done;
      if (progress) progress(progress_job_finished(done, count));
    });
  };
  // The passage jobs first, since the clips wait for them; then the clips,
  // taken by the first thread free after them; then the other jobs.
  std::vector<TaskGraph::Id> passage_jobs;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::holds_alternative<PassagesJob>(plan.jobs[i])) passage_jobs.push_back(add_job(i));
  }
  const TaskRunner helpers = graph.helpers();
  graph.add(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        if (auto request = clip_request(plan, a, b, slots)) {
          request->transpositions = transpositions;
          out.clips = make_clips(a, b, *request, helpers);
        }
        out.clips_ms = ms_since(start);
      },
      passage_jobs);
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::holds_alternative<PassagesJob>(plan.jobs[i])) add_job(i);
  }
  graph.run(threads);
  out.results.reserve(count);
  for (auto& s : slots) out.results.push_back(std::move(*s));
  return out;
}

void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const auto workers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), std::max<std::size_t>(count, 1)));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

TaskRunner task_runner(unsigned threads) {
  return [threads](std::span<const std::function<void()>> tasks) {
    parallel_for(tasks.size(), threads, [&](std::size_t i) { tasks[i](); });
  };
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string job_description(const HelperJob& job) {
  static const auto shifts = [](int32_t first, int32_t end) {
    return std::to_string(first) + ".." + std::to_string(end - 1);
  };
  struct Describe {
    std::string operator()(const ChancePassagesJob& j) const {
      return "harmony passages against reversed B, shifts " + shifts(j.first_shift, j.end_shift);
    }
    std::string operator()(const PassagesJob& j) const {
      return "harmony passages, shifts " + shifts(j.first_shift, j.end_shift);
    }
    std::string operator()(const AlignmentJob&) const { return "alignment measures"; }
    std::string operator()(const MelodyJob&) const { return "melody comparison"; }
    std::string operator()(const SharedRecordingJob&) const { return "shared recording"; }
  };
  return std::visit(Describe{}, job);
}

const ReferenceSet* shipped_reference_set() {
  static const Result<ReferenceSet> set = load_cohort(shipped_cohort_bytes());
  if (!set.ok()) {
    std::fprintf(stderr, "%s\n", set.error().c_str());
    return nullptr;
  }
  return &set.value();
}

}  // namespace quaverly::cli
