#pragma once
// What the compare and batch commands share: the jobs on a thread pool and
// the shipped reference set.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "quaverly/matching/cohort.hpp"
#include "quaverly/comparison/compare.hpp"
#include "quaverly/comparison/jobs.hpp"
#include "quaverly/comparison/report.hpp"
#include "quaverly/result.hpp"

namespace quaverly::cli {

struct JobsAndClips {
  std::vector<HelperJobResult> results;  // in job order
  // Empty when they could not be asked for: a passage job's result was
  // missing or of the wrong kind, which the finish reports anyway.
  OverlapClips clips;
  std::vector<double> job_ms;            // each job's wall time, in job order
  double clips_ms = 0.0;
};

// A plan's jobs over `threads` workers, and the clips of the peak window as
// soon as the passage jobs they need are in, while the other jobs run (the
// three transposed clips only with `transpositions`: only a host that writes
// or plays the clips needs them). Results come in job order whatever order
// the jobs finish in, so the report is the same with any number of threads.
// One progress record per finished job.
JobsAndClips run_jobs_and_clips(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                unsigned threads, const ProgressSink& progress, bool transpositions);

// Calls work(i) for every i below count on `threads` workers (this thread
// one of them), each taking the next index when it is free.
void parallel_for(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work);

// Runs a step's independent pieces (the plan's key shifts) on up to `threads`
// workers.
TaskRunner task_runner(unsigned threads);

// What a job does, in a few words, for timing tables.
std::string job_description(const HelperJob& job);

// Milliseconds since `start` on the steady clock.
double ms_since(std::chrono::steady_clock::time_point start);

// The reference set compiled into the program, or null (with a message on
// standard error) when it is damaged: the comparison then goes on without it.
const ReferenceSet* shipped_reference_set();

}  // namespace quaverly::cli
