#include "comparison_host.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include "quaverly/narrative.hpp"
#include "shipped_cohort.hpp"

namespace quaverly::cli {

// The jobs over `threads` workers; results in job order whatever order the
// jobs finish in, so the report is the same with any number of threads.
std::vector<HelperJobResult> run_jobs(std::span<const HelperJob> jobs, const TrackFeatures& a, const TrackFeatures& b,
                                      unsigned threads, const ProgressSink& progress) {
  std::vector<std::optional<HelperJobResult>> slots(jobs.size());
  std::atomic<std::size_t> next{0};
  std::mutex done_mutex;
  std::size_t done = 0;
  const auto work = [&] {
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      slots[i] = run_job(jobs[i], a, b);
      const std::lock_guard<std::mutex> lock(done_mutex);
      ++done;
      if (progress) progress(progress_job_finished(done, jobs.size()));
    }
  };
  const unsigned workers = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
  std::vector<std::thread> pool;
  for (unsigned w = 1; w < workers; ++w) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  std::vector<HelperJobResult> results;
  results.reserve(slots.size());
  for (auto& s : slots) results.push_back(std::move(*s));
  return results;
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
