#pragma once
// One comparison from two files (or measured tracks) to the report and its
// clips, in the one order every host follows: measure both tracks, plan,
// the passage jobs, the clips of the peak window as soon as those are in,
// the other jobs, finish. The driver hands its host a list of steps, each
// naming the steps it waits for; the host only decides where each runs (a
// thread pool, helpers, or one after another). Progress and stage times
// come back through callbacks; a failure is the output's error text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/comparison/compare.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/result.hpp"
#include "quaverly/tasks.hpp"

namespace quaverly {

// Which of the listening clips the comparison makes: none (a folder check
// keeps no audio), the synced pair the report reads, or all five.
enum class ClipMode { none, synced_pair, all };

// One track: its file, or a record measured before (the folder check's
// reference, measured once for every file).
struct TrackInput {
  std::string name;
  std::vector<uint8_t> bytes;           // released once decoded and hashed
  std::shared_ptr<const ByteSource> source;  // when set, the file read as needed instead of `bytes`
  std::string sha256_hex;               // the file's digest when the host has it, or empty
  // When set and `bytes` is empty: the file's bytes, asked for only when the
  // track is measured here (a host whose helpers may measure it instead).
  std::function<std::vector<uint8_t>()> load;
  const TrackFeatures* measured = nullptr;  // when set, the bytes are not read
};

struct ComparisonInput {
  TrackInput a;
  TrackInput b;
  VocalStems stems;
  const ReferenceSet* cohort = nullptr;  // may be null
  ClipMode clips = ClipMode::synced_pair;
};

// A named stretch of the work and its wall time, for hosts that print where
// the time went.
struct StageTime {
  std::string stage;  // "decode A", "job 3: melody comparison", "plan", ...
  double ms = 0.0;
};

struct DriverCallbacks {
  ProgressSink progress;                          // may be empty; called from any thread
  std::function<void(const StageTime&)> timing;   // may be empty; called from any thread
};

// One step of the comparison. `run` does it here; a measure or job step may
// instead run elsewhere (set_track; ComparisonDriver::job, set_job_result).
struct DriverStep {
  enum class Kind { measure_a, measure_b, plan, job, clips, finish };
  Kind kind;
  std::size_t job = 0;            // the job's index for Kind::job
  std::vector<std::size_t> after;  // steps that must have finished first
};

class ComparisonDriver {
 public:
  // `parallel`: the host runs steps at once (threads or helpers); only then
  // are both tracks measured together and each finished job announced.
  ComparisonDriver(ComparisonInput input, bool parallel, DriverCallbacks callbacks);

  // The steps in the order a host should start them.
  std::span<const DriverStep> steps() const { return steps_; }

  // Posts the first progress record; call once before any step.
  void start();

  // Runs step `i` here. `tasks` may run its independent pieces at once.
  // Steps whose input failed do nothing.
  void run(std::size_t i, const TaskRunner& tasks = {});

  // The plan's job `n` (after the plan step), and its result from
  // elsewhere; a step of a job with a result already does nothing.
  const HelperJob& job(std::size_t n) const { return plan_->jobs.at(n); }
  void set_job_result(std::size_t n, HelperJobResult result);
  // A track measured elsewhere, or its failure; its measure step then does
  // nothing.
  void set_track(bool a, Result<TrackFeatures> track);
  // A track's record once measured (or given), or null.
  const TrackFeatures* track(bool a) const;
  // A track or the finish failed: the steps left do nothing but the finish,
  // which reports the failure.
  bool failed() const;

  // After the finish step: the report and clips, or the failure text.
  const Result<ComparisonOutput>& output() const;
  // A track's record (samples included) that the driver measured, for
  // hosts that keep it after the finish; empty otherwise.
  TrackFeatures take_track(bool a);

 private:
  void measure(TrackInput& input, std::optional<Result<TrackFeatures>>& out, const char* label,
               const TaskRunner& tasks);
  void run_job(std::size_t n);
  void measured(bool a);
  void time(std::string stage, double ms) const;

  using Clock = std::chrono::steady_clock;

  ComparisonInput input_;
  bool parallel_;
  DriverCallbacks callbacks_;
  std::vector<DriverStep> steps_;
  mutable std::mutex mutex_;  // steps finish on any thread
  Clock::time_point started_, tracks_end_, jobs_start_;
  std::optional<Result<TrackFeatures>> track_a_, track_b_;
  const TrackFeatures* features_a_ = nullptr;
  const TrackFeatures* features_b_ = nullptr;
  std::optional<ComparisonPlan> plan_;
  std::vector<std::optional<HelperJobResult>> results_;
  std::size_t jobs_done_ = 0;
  std::optional<OverlapClips> clips_;
  std::optional<Result<ComparisonOutput>> output_;
};

// Runs every step in list order on this thread, each step's pieces through
// `tasks`; consecutive ready jobs go to `tasks` together. For hosts without
// a scheduler of their own.
void run_steps(ComparisonDriver& driver, const TaskRunner& tasks = {});

// The comparison of two files or records, one step after another (the
// steps' pieces through `tasks`).
Result<ComparisonOutput> run_comparison(ComparisonInput input, const DriverCallbacks& callbacks,
                                        const TaskRunner& tasks = {});

// What a job does, in a few words, for timing tables.
std::string job_description(const HelperJob& job);

}  // namespace quaverly
