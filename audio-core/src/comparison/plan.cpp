/*
 * Decides what to compare between two tracks and then drives the comparison to its output.
 * Planning pairs the sections of both tracks, takes the best pair, and derives keys, chords, key
 * shift, alignment window and candidate speeds from it; these fill a list of independent jobs. The
 * jobs go to the caller's runner, or run here one after another when there is none. The plan and
 * the results then go together to the finishing step.
 */
#include "quaverly/comparison/compare.hpp"

#include <cmath>
#include <limits>

#include "comparison/section_pairing.hpp"
#include "quaverly/comparison/narrative.hpp"
#include "quaverly/features/chords.hpp"
#include "quaverly/features/mfcc.hpp"
#include "quaverly/features/rhythm.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"

namespace quaverly {

using internal::chroma_slice;
using internal::post;
using internal::rhythm_of;
using internal::section_beats;
using internal::sections_of;
using internal::timbre_of;

namespace {

// The remainder of a negative number is negative or zero in C++, so 12 is added before the second
// remainder: -1 gives -1, then 11.
int32_t wrap12(int64_t shift) { return static_cast<int32_t>(((shift % 12) + 12) % 12); }

}  // namespace

// Folds a shift into -5 to 6, the shortest way round the octave: 7 becomes -5, while 6 stays 6.
int32_t signed_shift(int64_t shift) {
  const int32_t s = wrap12(shift);
  return s > 6 ? s - 12 : s;
}

std::vector<float> speed_list(float tempo_a_bpm, float tempo_b_bpm) {
  std::vector<float> speeds{1.0f};
  // Written as a negation so that a NaN tempo also ends here, along with zero and negative ones.
  if (!(tempo_a_bpm > 0.0f && tempo_b_bpm > 0.0f)) return speeds;
  const float r = tempo_b_bpm / tempo_a_bpm;
  // Covers a tempo read at half or double time. For 70 and 144 BPM, r is 2.06 and r / 2 is 1.03,
  // so the latter is taken. The accepted range spans a factor of about 1.56 and the candidates lie
  // at least a factor of two apart, so at most one passes.
  const float candidates[] = {r, 2.0f * r, r / 2.0f};
  float ratio = 1.0f;
  float best_distance = std::numeric_limits<float>::infinity();
  for (float c : candidates) {
    if (!(c >= 0.8f && c <= 1.25f)) continue;
    const float d = std::fabs(c - 1.0f);
    if (d < best_distance) {
      best_distance = d;
      ratio = c;
    }
  }
  // The ratio is B's tempo over A's, and the speed added is its inverse: 1.03 gives about 0.97.
  // When no candidate fits, the ratio is still 1 and normal speed stands alone.
  if (std::fabs(ratio - 1.0f) > 0.02f) speeds.push_back(1.0f / ratio);
  return speeds;
}

ComparisonPlan plan_comparison(std::string_view name_a, const TrackFeatures& a, std::string_view name_b,
                               const TrackFeatures& b, const ProgressSink& progress, const TaskRunner& tasks) {
  post(progress, progress_pairing_sections());
  ComparisonPlan plan;
  plan.name_a = std::string(name_a);
  plan.name_b = std::string(name_b);
  const auto sections_a = sections_of(a);
  const auto sections_b = sections_of(b);
  plan.pairing = internal::pair_sections(a, sections_a, b, sections_b, tasks);
  const std::size_t i = plan.pairing.best_a;
  const std::size_t j = plan.pairing.best_b;
  const Section& sec_a = sections_a[i];
  const Section& sec_b = sections_b[j];
  const auto best_a = chroma_slice(a, sec_a);
  const auto best_b = chroma_slice(b, sec_b);

  plan.key_a = estimate_key(best_a);
  plan.key_b = estimate_key(best_b);
  plan.chords_a = decode_chords(best_a, plan.key_a);
  plan.chords_b = decode_chords(best_b, plan.key_b);
  plan.segments_a = internal::segments(a, sections_a, plan.pairing, true);
  plan.segments_b = internal::segments(b, sections_b, plan.pairing, false);
  post(progress, progress_lining_up_keys(plan.key_a.name, plan.key_b.name));

  // The pairing chose its shift frame by frame, which misleads when the
  // tempos differ; the report's shift is decided again beat by beat. The
  // pairing's alignment of B is reused when the two agree.
  const std::size_t cell = i * plan.pairing.sections_b + j;
  const int k = choose_key_shift(best_a, best_b, static_cast<int>(plan.key_a.tonic), static_cast<int>(plan.key_b.tonic),
                                 section_beats(a, sec_a), section_beats(b, sec_b),
                                 TrackProfiles{mean_chroma(a.chroma), mean_chroma(b.chroma)}, tasks);
  plan.shift = signed_shift(k);
  const TimestampWindow window = k == plan.pairing.shifts[cell] ? plan.pairing.windows[cell]
                                                                : dtw_window(best_a, transpose_frames(best_b, k));
  // The window's times count from the start of each section; adding the section starts makes them
  // times within the whole tracks.
  plan.alignment_window = offset_window(window, sec_a.start_sec, sec_b.start_sec);
  plan.alignment_window.semitone_shift = 0;

  plan.timbre = compare_timbre(timbre_of(a, i), timbre_of(b, j));
  plan.rhythm = compare_rhythm(rhythm_of(a, i), rhythm_of(b, j));
  plan.speeds = speed_list(plan.rhythm.bpm_track_a, plan.rhythm.bpm_track_b);
  post(progress, progress_jobs_started());

  const auto& sp = plan.speeds;
  plan.jobs.reserve(kComparisonJobs);
  plan.jobs.push_back(MelodyJob{plan.shift, sp});
  // Four steps of three split the twelve key shifts into 0-2, 3-5, 6-8 and 9-11, with the end
  // shift exclusive. Both passage searches get the same split, giving eight jobs that can run
  // separately; with melody, shared recording and alignment the list has eleven.
  for (int32_t first = 0; first < 12; first += 3) {
    plan.jobs.push_back(ChancePassagesJob{sp, first, first + 3});
    plan.jobs.push_back(PassagesJob{sp, first, first + 3});
  }
  plan.jobs.push_back(SharedRecordingJob{});
  plan.jobs.push_back(AlignmentJob{sec_a.start_frame, sec_a.end_frame, sec_b.start_frame, sec_b.end_frame, plan.shift});
  return plan;
}

Result<ComparisonOutput> compare_tracks(std::string_view name_a, const TrackFeatures& a, std::string_view name_b,
                                        const TrackFeatures& b, const VocalStems& stems, const ReferenceSet* cohort,
                                        const ProgressSink& progress, const JobRunner& runner, bool with_clips) {
  const ComparisonPlan plan = plan_comparison(name_a, a, name_b, b, progress);
  std::vector<HelperJobResult> results;
  if (runner) {
    results = runner(plan.jobs, a, b);
  } else {
    results.reserve(plan.jobs.size());
    // Results are added in plan order, so each one sits at the same index as its job.
    for (const HelperJob& job : plan.jobs) results.push_back(run_job(job, a, b));
  }
  return finish_comparison(plan, a, b, results, stems, cohort, progress, with_clips);
}

}  // namespace quaverly
