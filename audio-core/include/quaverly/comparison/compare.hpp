#pragma once
// The pair comparison in three calls, so any host can schedule the middle
// one: plan_comparison (light steps and the job list), run_job for each job
// (jobs.hpp; anywhere, in any order), finish_comparison (results in job
// order -> report and listening clips).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/features/chords.hpp"
#include "quaverly/comparison/clips.hpp"
#include "quaverly/matching/cohort.hpp"
#include "quaverly/features/features.hpp"
#include "quaverly/comparison/jobs.hpp"
#include "quaverly/comparison/report.hpp"
#include "quaverly/result.hpp"
#include "quaverly/tasks.hpp"

namespace quaverly {

// One analysis frame in seconds (512 / 22050).
inline constexpr float kFrameSecs = 512.0f / 22050.0f;
inline constexpr std::size_t kComparisonJobs = 11;
inline constexpr const char* kIncompleteAnalysis = "The analysis didn't complete. Please try again.";
extern const char* const kLegalDisclaimer;

// Every section of A against every section of B.
struct SectionPairing {
  std::size_t sections_a = 0;
  std::size_t sections_b = 0;
  std::vector<float> scores;                // 0..100, row i (A) by column j (B)
  std::vector<int32_t> shifts;              // 0..11, the shift used for each pair
  std::vector<TimestampWindow> windows;     // the pair's alignment, times inside the sections
  std::size_t best_a = 0;                   // i*
  std::size_t best_b = 0;                   // j*

  float score(std::size_t i, std::size_t j) const { return scores[i * sections_b + j]; }
};

struct ComparisonPlan {
  std::string name_a;
  std::string name_b;
  SectionPairing pairing;
  KeyEstimate key_a;  // of the compared sections
  KeyEstimate key_b;
  ChordReading chords_a;
  ChordReading chords_b;
  int32_t shift = 0;  // k, -5..6: B moved by k matches A
  TimestampWindow alignment_window;  // times in the whole tracks
  TimbreAnalysis timbre;
  RhythmAnalysis rhythm;  // pattern_match_pct filled in by finish_comparison
  std::vector<SongSegment> segments_a;
  std::vector<SongSegment> segments_b;
  std::vector<float> speeds;
  std::vector<HelperJob> jobs;  // kComparisonJobs, in their fixed order
};

// Separated vocals of each track: the bytes of a WAV file, when there are any.
struct VocalStems {
  std::optional<std::vector<uint8_t>> a;
  std::optional<std::vector<uint8_t>> b;
};

struct ComparisonOutput {
  SimilarityReport report;
  OverlapClips clips;  // of the peak overlap window
};

struct Calibration {
  float score_pct = 0.0f;
  std::string verdict_label;
  std::string explanation;
};

// Pairs up the sections, works out keys, chords, shift, sound and rhythm of
// the compared sections, the speed list and the jobs. Posts 60, 70 and 75.
// `tasks` may try the key shifts at once; the plan is the same.
ComparisonPlan plan_comparison(std::string_view name_a, const TrackFeatures& a, std::string_view name_b,
                               const TrackFeatures& b, const ProgressSink& progress, const TaskRunner& tasks = {});

// Combines the jobs' results (one per job, in job order) into the report and
// the clips of its peak window. `cohort` may be null. Posts 93 and 100.
// Fails with kIncompleteAnalysis when a result is missing or of the wrong kind.
// Without `with_clips` (a folder check keeps no audio) the clips stay empty,
// has_overlap_audio is false and sync_alignment_ms 0.
// `tasks` may run the cover match and the clips at the same time; without
// it they run one after the other. The report is the same either way.
Result<ComparisonOutput> finish_comparison(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                           std::span<const HelperJobResult> results, const VocalStems& stems,
                                           const ReferenceSet* cohort, const ProgressSink& progress,
                                           bool with_clips = true, const TaskRunner& tasks = {});

// What the listening clips of the peak window need. It depends only on the
// results of the passage jobs (PassagesJob), so a host may make the clips
// while the other jobs still run and hand them to finish_comparison.
struct ClipRequest {
  TimestampWindow window;  // its times only
  int32_t shift = 0;  // semitones moving B's key onto A's
  float tempo_a_bpm = 0.0f;
  float tempo_b_bpm = 0.0f;
  // The three transposed clips too; the report needs only the synced pair.
  bool transpositions = true;
};

// The request from the results so far (job order; empty for a job still
// running). Null while a passage job's result is missing or of the wrong kind.
std::optional<ClipRequest> clip_request(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                        std::span<const std::optional<HelperJobResult>> results);

// The clips of a request, from the two tracks' samples.
OverlapClips make_clips(const TrackFeatures& a, const TrackFeatures& b, const ClipRequest& request,
                        const TaskRunner& tasks = {});

// finish_comparison with the clips of clip_request made beforehand: the same
// report as making them here.
Result<ComparisonOutput> finish_comparison(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                           std::span<const HelperJobResult> results, const VocalStems& stems,
                                           const ReferenceSet* cohort, const ProgressSink& progress,
                                           OverlapClips clips);

// Runs a plan's jobs and answers one result per job, in job order.
using JobRunner = std::function<std::vector<HelperJobResult>(std::span<const HelperJob> jobs, const TrackFeatures& a,
                                                             const TrackFeatures& b)>;

// The three calls in a row; without a runner the jobs run in order in the
// calling thread.
Result<ComparisonOutput> compare_tracks(std::string_view name_a, const TrackFeatures& a, std::string_view name_b,
                                        const TrackFeatures& b, const VocalStems& stems, const ReferenceSet* cohort,
                                        const ProgressSink& progress, const JobRunner& runner = {},
                                        bool with_clips = true);

// The pieces with formulas of their own, exposed for tests and hosts.

// [1.0], plus 1 / ratio when B's tempo differs from A's by more than 2 %
// after folding by 2.
std::vector<float> speed_list(float tempo_a_bpm, float tempo_b_bpm);

// Shown score, verdict and explanation for a raw score.
Calibration calibrate_score(float raw_pct);

// The verdict and explanation of a shown score.
Calibration verdict_for(float shown_pct);

// 0.25 x clamp((min(voiced) - 10) / 20, 0, 1); 0 when both shares are NaN.
float melody_weight(float voiced_pct_a, float voiced_pct_b);

// The four sub-scores' weights in the raw score: sound and rhythm fixed,
// melody by how much of both tracks is voiced, harmony the rest of 0.80.
struct ScoreWeights {
  float harmony = 0.0f;
  float melody = 0.0f;
  float sound = 0.0f;
  float rhythm = 0.0f;
};
ScoreWeights score_weights(float voiced_pct_a, float voiced_pct_b);

// The raw score a shared recording lifts the score to.
float sample_floor(float confidence_pct, float b_span_secs);

// "Same key" / "Track B is N semitone(s) higher|lower (key A to key B)", from A to B.
std::string transposition_description(int32_t shift, std::string_view key_a, std::string_view key_b);

// A shift taken into -5..6.
int32_t signed_shift(int64_t shift);

// Chart data from both tracks' chroma, the compared sections' timbre and k.
VisualData visual_data(const TrackFeatures& a, const TrackFeatures& b, const TimbreProfile& timbre_a,
                       const TimbreProfile& timbre_b, int32_t shift);

}  // namespace quaverly
