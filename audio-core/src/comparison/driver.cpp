/*
 * Runs the comparison of two tracks as a fixed list of steps: measure both, plan, run the plan's
 * jobs, cut clips, finish. The constructor lays out the list with the steps each one waits for;
 * run executes one step and keeps its result in the driver for later ones. run_steps walks the
 * list in order, while set_track and set_job_result let results made elsewhere take the place of a
 * step's own work. After a failed track the later steps return without work, and finish turns the
 * error into the output. start comes first, since the timings count from it.
 */
#include "quaverly/comparison/driver.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include "quaverly/comparison/narrative.hpp"
#include "quaverly/signal/decode.hpp"

namespace quaverly {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is changed, so durations stay meaningful.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void post(const ProgressSink& progress, const PipelineProgress& record) {
  if (progress) progress(record);
}

// The kinds of the plan's jobs, in order (plan_comparison builds exactly
// these): the steps are laid out before the plan exists.
std::vector<bool> passage_jobs() {
  std::vector<bool> out{false};  // melody
  for (int n = 0; n < 4; ++n) {
    out.push_back(false);  // against reversed B
    out.push_back(true);   // harmony passages
  }
  out.push_back(false);  // shared recording
  out.push_back(false);  // alignment measures
  return out;
}

}  // namespace

ComparisonDriver::ComparisonDriver(ComparisonInput input, bool parallel, DriverCallbacks callbacks)
    : input_(std::move(input)), parallel_(parallel), callbacks_(std::move(callbacks)) {
  using Kind = DriverStep::Kind;
  steps_.push_back({Kind::measure_a, 0, {}});
  steps_.push_back({Kind::measure_b, 0, {}});
  const std::size_t plan = steps_.size();
  steps_.push_back({Kind::plan, 0, {0, 1}});
  // The passage jobs first, since the clips wait for them; then the clips;
  // then the other jobs; the finish after all of them.
  const std::vector<bool> passages = passage_jobs();
  // Jobs 2, 4, 6 and 8 are the passage jobs and become steps 3 to 6. With clips, step 7 cuts them,
  // the other seven jobs are steps 8 to 14 and finish is step 15; without clips those jobs start
  // at step 7.
  std::vector<std::size_t> passage_steps, all;
  for (std::size_t n = 0; n < passages.size(); ++n) {
    if (!passages[n]) continue;
    passage_steps.push_back(steps_.size());
    all.push_back(steps_.size());
    steps_.push_back({Kind::job, n, {plan}});
  }
  if (input_.clips != ClipMode::none) {
    all.push_back(steps_.size());
    steps_.push_back({Kind::clips, 0, passage_steps});
  }
  for (std::size_t n = 0; n < passages.size(); ++n) {
    if (passages[n]) continue;
    all.push_back(steps_.size());
    steps_.push_back({Kind::job, n, {plan}});
  }
  steps_.push_back({Kind::finish, 0, all});
  // One slot per job, sized before anything runs, so jobs running at the same time write to
  // separate elements and need no lock for them.
  results_.resize(passages.size());
}

// The lock keeps timings from parallel steps apart. The callback runs while it is held, so it must
// not call back into set_track or set_job_result, which take the same mutex.
void ComparisonDriver::time(std::string stage, double ms) const {
  if (!callbacks_.timing) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.timing(StageTime{std::move(stage), ms});
}

void ComparisonDriver::start() {
  started_ = Clock::now();
  // After a track A measured before, B alone is measured, wherever it runs.
  if (input_.a.measured != nullptr) {
    if (input_.b.measured == nullptr) post(callbacks_.progress, progress_measuring_track_b());
    return;
  }
  post(callbacks_.progress, parallel_ ? progress_measuring_both() : progress_measuring_track_a());
}

// A track that is not measured yet does not count as failed, so the plan step also tests that both
// are present.
bool ComparisonDriver::failed() const {
  return (track_a_ && !track_a_->ok()) || (track_b_ && !track_b_->ok()) || (output_ && !output_->ok());
}

void ComparisonDriver::measure(TrackInput& input, std::optional<Result<TrackFeatures>>& out, const char* label,
                               const TaskRunner& tasks) {
  if (input.measured != nullptr) {
    out.emplace(TrackFeatures{});  // an empty stand-in: the record stays the host's
    return;
  }
  // Bytes are loaded as late as possible, and measuring moves them out of the input. A second
  // measurement is prevented by the caller's check that the track is already set.
  if (input.bytes.empty() && input.load) input.bytes = input.load();
  MeasureTimes times;
  auto measured = input.source ? measure_track(*input.source, extension_hint(input.name), label, tasks, &times)
                               : measure_track(std::move(input.bytes), extension_hint(input.name), label, tasks,
                                               input.sha256_hex, &times);
  time(std::string("decode ") + label, times.decode_ms);
  time(std::string("measure ") + label, times.measure_ms);
  if (measured.ok()) {
    out.emplace(std::move(measured.value().features));
  } else {
    out.emplace(Failure{measured.error()});
  }
}

// Runs one step. The caller must have finished the steps it waits for; a step whose inputs are
// absent returns quietly, and finish reports the gap. An index past the list throws from at().
void ComparisonDriver::run(std::size_t i, const TaskRunner& tasks) {
  const DriverStep& step = steps_.at(i);
  switch (step.kind) {
    case DriverStep::Kind::measure_a:
      // The track may already have been supplied through set_track.
      if (track_a_) return;
      measure(input_.a, track_a_, "A", tasks);
      measured(true);
      return;
    case DriverStep::Kind::measure_b: {
      if (track_b_) return;
      // One after the other, B waits for A and is not started when A failed.
      if (!parallel_ && track_a_ && !track_a_->ok()) return;
      // When A was measured beforehand, start has already announced B.
      if (!parallel_ && input_.a.measured == nullptr && input_.b.measured == nullptr) {
        post(callbacks_.progress, progress_measuring_track_b());
      }
      measure(input_.b, track_b_, "B", tasks);
      measured(false);
      return;
    }
    case DriverStep::Kind::plan: {
      if (!track_a_ || !track_b_ || failed()) return;
      // These point either at the host's record or into track_a_ and track_b_, so neither may be
      // replaced or moved out until finish has run.
      features_a_ = input_.a.measured != nullptr ? input_.a.measured : &track_a_->value();
      features_b_ = input_.b.measured != nullptr ? input_.b.measured : &track_b_->value();
      time("both tracks, start to end", std::chrono::duration<double, std::milli>(tracks_end_ - started_).count());
      const auto begin = Clock::now();
      plan_.emplace(plan_comparison(input_.a.name, *features_a_, input_.b.name, *features_b_, callbacks_.progress,
                                    tasks));
      // The steps were laid out for a fixed number of jobs. If the plan holds another number, job
      // indices would no longer match, so the failure set here makes failed() stop all later jobs
      // and clips.
      if (plan_->jobs.size() != results_.size()) output_.emplace(Failure{kIncompleteAnalysis});
      time("plan", ms_since(begin));
      jobs_start_ = Clock::now();
      return;
    }
    case DriverStep::Kind::job:
      if (!plan_ || failed()) return;
      run_job(step.job);
      return;
    case DriverStep::Kind::clips: {
      if (!plan_ || failed()) return;
      const auto begin = Clock::now();
      // Only the passage jobs are sure to be done here; slots of other jobs may still be empty.
      // Without a request clips_ stays unset, and finish passes on empty clips.
      if (auto request = clip_request(*plan_, *features_a_, *features_b_, results_)) {
        request->transpositions = input_.clips == ClipMode::all;
        clips_ = make_clips(*features_a_, *features_b_, *request, tasks);
      }
      time("clips (beside the jobs after the passage jobs)", ms_since(begin));
      return;
    }
    case DriverStep::Kind::finish: {
      // A track's own error replaces whatever output was set before, and A's error wins when both
      // failed.
      if (track_a_ && !track_a_->ok()) {
        output_.emplace(Failure{track_a_->error()});
      } else if (track_b_ && !track_b_->ok()) {
        output_.emplace(Failure{track_b_->error()});
      }
      // This also ends a repeated finish, whose results and clips have already been moved out.
      if (!plan_ || output_) {
        if (!output_) output_.emplace(Failure{kIncompleteAnalysis});
        return;
      }
      time("all jobs and the clips, start to end", ms_since(jobs_start_));
      const auto begin = Clock::now();
      std::vector<HelperJobResult> results;
      results.reserve(results_.size());
      for (auto& r : results_) {
        // A single job without a result fails the whole comparison rather than giving a partial
        // answer.
        if (!r) {
          output_.emplace(Failure{kIncompleteAnalysis});
          return;
        }
        results.push_back(std::move(*r));
      }
      if (input_.clips == ClipMode::none) {
        output_.emplace(finish_comparison(*plan_, *features_a_, *features_b_, results, input_.stems, input_.cohort,
                                          callbacks_.progress, false));
      } else {
        output_.emplace(finish_comparison(*plan_, *features_a_, *features_b_, results, input_.stems, input_.cohort,
                                          callbacks_.progress, clips_ ? std::move(*clips_) : OverlapClips{}));
      }
      time("finish", ms_since(begin));
      time("total", ms_since(started_));
      return;
    }
  }
}

// Called after a track is stored, since it looks into track_a_. Both tracks may end at the same
// time, so the later end time is kept under the lock.
void ComparisonDriver::measured(bool a) {
  // "finishing track B" only when A is in fact measured.
  if (a && parallel_ && input_.a.measured == nullptr && track_a_->ok()) {
    post(callbacks_.progress, progress_track_a_measured());
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  tracks_end_ = std::max(tracks_end_, Clock::now());
}

const TrackFeatures* ComparisonDriver::track(bool a) const {
  const TrackInput& input = a ? input_.a : input_.b;
  if (input.measured != nullptr) return input.measured;
  const auto& track = a ? track_a_ : track_b_;
  return track && track->ok() ? &track->value() : nullptr;
}

// Stores a track measured elsewhere, as the measure step would; that step then finds it set and
// does nothing.
void ComparisonDriver::set_track(bool a, Result<TrackFeatures> track) {
  (a ? track_a_ : track_b_).emplace(std::move(track));
  measured(a);
}

void ComparisonDriver::run_job(std::size_t n) {
  // A result handed in through set_job_result is kept and the job is not run again.
  if (results_.at(n)) return;
  const auto begin = Clock::now();
  // The qualified name is needed: inside the class, run_job alone finds the member.
  HelperJobResult result = quaverly::run_job(plan_->jobs[n], *features_a_, *features_b_);
  time("job " + std::to_string(n) + ": " + job_description(plan_->jobs[n]), ms_since(begin));
  set_job_result(n, std::move(result));
}

void ComparisonDriver::set_job_result(std::size_t n, HelperJobResult result) {
  results_.at(n) = std::move(result);
  // Counting and announcing under one lock makes the reported counts rise one by one, even when
  // jobs end together.
  const std::lock_guard<std::mutex> lock(mutex_);
  ++jobs_done_;
  // Each finished part is announced only when parts run at once.
  if (parallel_) post(callbacks_.progress, progress_job_finished(jobs_done_, results_.size()));
}

// Moves the features out, so call it after finish, which still reads them. A host's own record is
// not handed back; the result is then empty, as for a failed track.
TrackFeatures ComparisonDriver::take_track(bool a) {
  auto& track = a ? track_a_ : track_b_;
  const TrackInput& input = a ? input_.a : input_.b;
  if (!track || !track->ok() || input.measured != nullptr) return {};
  return std::move(track->value());
}

// Before finish this refers to a shared failure that is not updated later, so ask again once the
// steps are done.
const Result<ComparisonOutput>& ComparisonDriver::output() const {
  static const Result<ComparisonOutput> not_finished = Failure{kIncompleteAnalysis};
  return output_ ? *output_ : not_finished;
}

void run_steps(ComparisonDriver& driver, const TaskRunner& tasks) {
  const auto steps = driver.steps();
  driver.start();
  for (std::size_t i = 0; i < steps.size();) {
    // A run of job steps goes out as one batch.
    std::size_t end = i;
    while (end < steps.size() && steps[end].kind == DriverStep::Kind::job) ++end;
    // Not a job: it runs alone and may spread its own work over the tasks. List order already puts
    // each step after those it waits for.
    if (end == i) {
      driver.run(i++, tasks);
      continue;
    }
    std::vector<std::function<void()>> batch;
    // Each job is one task and gets no task runner of its own. The step after the batch relies on
    // run_tasks returning only when all of them are done.
    for (std::size_t s = i; s < end; ++s) batch.emplace_back([&driver, s] { driver.run(s); });
    run_tasks(batch, tasks);
    i = end;
  }
}

Result<ComparisonOutput> run_comparison(ComparisonInput input, const DriverCallbacks& callbacks,
                                        const TaskRunner& tasks) {
  // Not parallel: B is measured after A and skipped if A fails, and finished jobs are not
  // announced one by one.
  ComparisonDriver driver(std::move(input), false, callbacks);
  run_steps(driver, tasks);
  return driver.output();
}

std::string job_description(const HelperJob& job) {
  // Static, because the member functions of a local struct cannot use the enclosing function's
  // automatic variables.
  static const auto shifts = [](int32_t first, int32_t end) {
    // The end is exclusive: first 0 and end 3 give "0..2".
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

}  // namespace quaverly
