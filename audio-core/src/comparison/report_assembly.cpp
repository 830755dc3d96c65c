/*
 * Turns a comparison plan and the results of its helper jobs into the finished report, along with
 * the listening clips. Both finish_comparison overloads lead to finish, which checks the results
 * against the plan's jobs, picks the passages, runs the cover match and clip making, and then
 * fills in the melody, scores and track facts. The narrative comes last because it is written from
 * the filled report. clip_request repeats the passage selection from results that may still be
 * partial, so that clips can be made early and handed to the second overload.
 */
#include "quaverly/comparison/compare.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

#include "comparison/section_pairing.hpp"
#include "quaverly/comparison/narrative.hpp"
#include "quaverly/features/melody.hpp"
#include "quaverly/features/rhythm.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"
#include "quaverly/matching/passages.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

const char* const kLegalDisclaimer =
    "Quaverly measures how alike two recordings are (harmony, melody, sound, rhythm and reused audio), analysed on "
    "your device. A high score is not a finding of copyright infringement: that depends on what is protected, "
    "whether the earlier work was heard, and the law where you are. For a dispute, consult a music lawyer or a "
    "forensic musicologist.";

using internal::clamp_nan;
using internal::post;
using internal::rhythm_of;
using internal::timbre_of;

namespace {

// A passage's bounds as a report window.
TimestampWindow candidate_window(const Passage& p, float chance, float duration_a, float duration_b) {
  TimestampWindow w;
  const float a0 = static_cast<float>(p.a_start_frame) * kFrameSecs;
  const float a1 = static_cast<float>(p.a_end_frame) * kFrameSecs;
  const float b0 = static_cast<float>(p.b_start_frame) * kFrameSecs;
  const float b1 = static_cast<float>(p.b_end_frame) * kFrameSecs;
  w.track_a_start_sec = a0;
  // A passage is counted in whole frames, so its end is capped at the track's duration.
  w.track_a_end_sec = std::min(a1, duration_a);
  w.track_b_start_sec = b0;
  w.track_b_end_sec = std::min(b1, duration_b);
  w.formatted_range = window_range_text(a0, a1, b0, b1);
  w.semitone_shift = signed_shift(p.semitone_shift);
  // The similarity is measured as a share of the room above chance, so that a passage no better
  // than chance gets 0. With similarity 0.8 and chance 0.6 the excess is 0.2 / 0.4 = 0.5, and its
  // square root gives 70.7 percent. The 0.001 floor keeps the divisor positive when chance reaches
  // 1.
  const float excess = clamp_nan((p.mean_similarity - chance) / std::max(1.0f - chance, 0.001f), 0.0f, 1.0f);
  float pct = std::sqrt(excess) * 100.0f;
  pct = std::isnan(pct) ? 100.0f : std::min(pct, 100.0f);
  w.window_similarity_pct = pct;
  w.similarity = pct / 100.0f;
  return w;
}

// The melody line of a separated vocal stem, cut or padded to the mix's frames.
std::optional<MelodyLine> stem_line(const std::vector<uint8_t>& wav, uint32_t frame_count) {
  auto decoded = decode_to_mono(wav, "");
  if (!decoded) return std::nullopt;
  MelodyLine line = melody_line(spectrogram(decoded->samples));
  // choose_melody compares this line using the mix's beats, so it must cover the same frames as
  // the mix. Added frames hold no note.
  line.resize(frame_count, std::nullopt);
  return line;
}

// The stems can only raise the melody result. The mix's analysis is returned unless both stems are
// present, both decode, both lines are voiced enough and the stem comparison scores strictly
// higher.
MelodyAnalysis choose_melody(MelodyAnalysis mix, const ComparisonPlan& plan, const TrackFeatures& a,
                             const TrackFeatures& b, const VocalStems& stems) {
  if (!stems.a || !stems.b) return mix;
  const auto line_a = stem_line(*stems.a, a.frame_count);
  if (!line_a) return mix;
  const auto line_b = stem_line(*stems.b, b.frame_count);
  if (!line_b) return mix;
  float va = voiced_pct(*line_a);
  float vb = voiced_pct(*line_b);
  // A NaN share takes the other track's value, so one usable figure decides for both.
  if (std::isnan(va)) va = vb;
  if (std::isnan(vb)) vb = va;
  // Written as a negated test so that two NaN shares also fall back to the mix.
  if (!(std::min(va, vb) >= 50.0f)) return mix;
  MelodyAnalysis stem = compare_melody(*line_a, *line_b, a.beats, b.beats, plan.shift, plan.speeds);
  return stem.melody_match_pct > mix.melody_match_pct ? stem : mix;
}

// Scores B, moved by k semitones, against A, and judges that score against a control: the same
// search with B moved a further six semitones. The control shows how long a path these two tracks
// give in a key where they are not expected to agree.
HarmonicAnalysis cover_match(const TrackFeatures& a, const TrackFeatures& b, int32_t k, const ReferenceSet* cohort) {
  HarmonicAnalysis h;
  const auto ba = beat_synchronous_chroma(a.chroma, a.beats);
  const auto bk = beat_synchronous_chroma(transpose_frames(b.chroma, k), b.beats);
  // The sum is formed in 64 bits, since k + 6 could overflow a 32-bit int.
  const auto bt = beat_synchronous_chroma(transpose_frames(b.chroma, static_cast<int>(int64_t{k} + 6)), b.beats);
  const QmaxMatch real = qmax_match(ba, bk);
  const QmaxMatch chance = qmax_match(ba, bt);
  h.cover_path_beats = real.score;
  h.cover_chance_beats = chance.score;
  h.cover_match_pct = cover_score(real.score, chance.score);
  h.beats_a = static_cast<uint32_t>(ba.size());
  // n beats bound n - 1 intervals. The empty case is split off because size() - 1 would wrap round
  // to a huge unsigned value.
  h.beats_b = b.beats.empty() ? 0 : static_cast<uint32_t>(b.beats.size() - 1);
  // The reference set is consulted only for a cover match of at least 30 percent, so
  // common_progression otherwise stays unset.
  if (h.cover_match_pct >= 30.0f) {
    // Forces start <= end <= size, which subspan requires, even if the matched range runs past A's
    // beat chroma.
    const std::size_t s = std::min<std::size_t>(real.a_start, ba.size());
    const std::size_t e = std::clamp<std::size_t>(real.a_end, s, ba.size());
    h.common_progression = cohort_lookup(cohort, std::span<const ChromaFrame>(ba).subspan(s, e - s), real.score);
    if (h.common_progression) {
      const float r = std::round(real.score);
      h.common_progression->shared_beats = r > 0.0f ? static_cast<uint32_t>(std::min(r, 4294967295.0f)) : 0;
    }
  }
  return h;
}

// detected_bpm is the tempo of the rhythm profile passed in, which finish takes from the
// best-paired section. apparent_bpm and its label come from the caller instead, so the two tempos
// may differ.
AudioMetadata metadata(const std::string& name, const TrackFeatures& f, const KeyEstimate& key,
                       const RhythmProfile& rhythm, const TimbreProfile& timbre, const ChordReading& chords,
                       float apparent_bpm, std::string beat_label) {
  AudioMetadata m;
  m.filename = name;
  m.duration_secs = f.duration_secs;
  m.sample_rate = f.sample_rate;
  m.channels = f.channels;
  m.detected_key = key.name;
  m.detected_bpm = rhythm.tempo_bpm;
  m.apparent_bpm = apparent_bpm;
  m.apparent_beat_label = std::move(beat_label);
  m.spectral_centroid_hz = timbre.centroid_hz;
  m.spectral_rolloff_hz = timbre.rolloff_hz;
  m.brightness_profile = timbre.description;
  m.detected_chords = chords.chord_names;
  m.roman_progression = chords.progression;
  m.sha256_hex = f.sha256_hex;
  return m;
}

// The clips' request for the candidate windows: the first one's, or the
// alignment window's when there are none. Window times and shifts do not
// depend on the chance level.
ClipRequest request_for(const ComparisonPlan& plan, std::span<const TimestampWindow> candidates) {
  const TimestampWindow& peak = candidates.empty() ? plan.alignment_window : candidates[0];
  // Window and shift come from the same source, either the first candidate or the plan. The
  // transpositions that make_clips reads are not set here.
  return {peak,
          candidates.empty() ? plan.shift : candidates[0].semitone_shift, plan.rhythm.bpm_track_a,
          plan.rhythm.bpm_track_b};
}

// `made`: clips made beforehand; otherwise they are made here when
// `with_clips` says so.
Result<ComparisonOutput> finish(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                std::span<const HelperJobResult> results, const VocalStems& stems,
                                const ReferenceSet* cohort, const ProgressSink& progress, std::optional<OverlapClips> made,
                                bool with_clips, const TaskRunner& tasks) {
  // Results are matched to jobs by position alone, so there must be exactly one per job, in the
  // plan's order.
  if (results.size() != plan.jobs.size()) return Failure{kIncompleteAnalysis};
  std::vector<Passage> reversed, forward;
  std::optional<AlignmentMeasures> measures;
  std::optional<MelodyAnalysis> mix_melody;
  std::optional<SampleMatch> shared;
  for (std::size_t n = 0; n < results.size(); ++n) {
    const HelperJob& job = plan.jobs[n];
    const HelperJobResult& result = results[n];
    // This check has to precede the std::get calls below, which throw when the result holds
    // another type than the job calls for.
    if (!answers(job, result)) return Failure{kIncompleteAnalysis};
    if (std::holds_alternative<ChancePassagesJob>(job) || std::holds_alternative<PassagesJob>(job)) {
      const auto& list = std::get<PassageList>(result).passages;
      auto& into = std::holds_alternative<ChancePassagesJob>(job) ? reversed : forward;
      // Passage lists from several jobs are joined in job order. clip_request does the same, so
      // both hand select_passages the same sequence.
      into.insert(into.end(), list.begin(), list.end());
    } else if (std::holds_alternative<AlignmentJob>(job)) {
      // If several jobs of this kind exist, the first result counts and later ones are ignored.
      // The melody and shared-recording results follow the same rule.
      if (!measures) measures = std::get<AlignmentMeasures>(result);
    } else if (std::holds_alternative<MelodyJob>(job)) {
      if (!mix_melody) mix_melody = std::get<MelodyAnalysis>(result);
    } else if (!shared) {
      shared = std::get<SampleMatch>(result);
    }
  }
  // A plan without one of these three job kinds also ends here. Missing passages are no failure:
  // they leave the lists empty.
  if (!measures || !mix_melody || !shared) return Failure{kIncompleteAnalysis};

  ComparisonOutput out;
  SimilarityReport& r = out.report;
  const int32_t k = plan.shift;

  // Chance level and candidate windows.
  const auto chance_passages = select_passages(reversed, 1);
  const auto passages = select_passages(forward, 3);
  // With no reversed passages chance is 0, and a window's percentage becomes the square root of
  // its plain similarity: 0.64 shows as 80.
  float chance = chance_passages.empty() ? 0.0f : chance_passages[0].mean_similarity;
  // The negated comparison sends NaN to 0 as well as negative values.
  if (!(chance >= 0.0f)) chance = 0.0f;
  post(progress, progress_jobs_done());
  for (const Passage& p : passages) {
    r.candidate_windows.push_back(candidate_window(p, chance, a.duration_secs, b.duration_secs));
  }
  r.peak_overlap_window = r.candidate_windows.empty() ? plan.alignment_window : r.candidate_windows[0];

  // The cover match (with its reference-set lookup) and the listening clips
  // of the peak window are the two long pieces, independent of each other.
  HarmonicAnalysis& h = r.harmonic;
  // Clips handed in by the caller take precedence, and nothing is rendered again.
  const bool make_clips_here = with_clips && !made;
  if (made) out.clips = std::move(*made);
  const ClipRequest clip = request_for(plan, r.candidate_windows);
  // The order matters: the count passed to run_tasks is 1 when no clips are to be made, which
  // drops the second piece. The two pieces write to separate objects, r.harmonic and out.clips, so
  // they can run at once. The code below reads both and relies on them being finished when
  // run_tasks returns.
  const std::function<void()> pieces[] = {
      [&] { h = cover_match(a, b, k, cohort); },
      [&] { out.clips = make_clips(a, b, clip, tasks); },
  };
  run_tasks(std::span<const std::function<void()>>(pieces, make_clips_here ? 2 : 1), tasks);

  // Harmony.
  h.key_track_a = plan.key_a.name;
  h.key_track_b = plan.key_b.name;
  h.relative_semitone_shift = k;
  h.transposition_description = transposition_description(k, h.key_track_a, h.key_track_b);
  h.chroma_cosine_similarity = measures->diagonal;
  h.dtw_harmonic_score = plan.alignment_window.similarity;
  h.shared_roman_cadence = plan.chords_a.loop_pattern == plan.chords_b.loop_pattern
                               ? "Exact Match: " + plan.chords_a.loop_pattern
                               : "Track A [" + plan.chords_a.loop_pattern + "] vs Track B [" +
                                     plan.chords_b.loop_pattern + "]";

  r.melody = choose_melody(*mix_melody, plan, a, b, stems);

  // Sub-scores.
  const float gain = clamp_nan((measures->dtw_at_shift - measures->dtw_at_tritone) /
                                   std::fmax(1.0f - measures->dtw_at_tritone, 0.001f),
                               0.0f, 1.0f);
  const float h0 = clamp_nan(std::sqrt(std::fmax(measures->centred, gain)) * 100.0f, 0.0f, 100.0f);
  // Harmony is the strongest of three readings rather than their average: the alignment, the cover
  // match and, below, the best passage. fmax ignores a NaN on one side, so a single unusable
  // reading does not spoil the others.
  float harmony = std::fmax(h0, h.cover_match_pct);
  if (!r.candidate_windows.empty()) {
    const TimestampWindow& w = r.candidate_windows[0];
    float len_b = w.track_b_end_sec - w.track_b_start_sec;
    float len_a = w.track_a_end_sec - w.track_a_start_sec;
    if (std::isnan(len_b)) len_b = len_a;
    if (std::isnan(len_a)) len_a = len_b;
    const float span = std::min(len_b, len_a);
    const float sim = w.window_similarity_pct / 100.0f;
    // Length scales the passage's weight: up to 6 seconds it counts for nothing, from 18 seconds
    // it counts in full. A 12-second passage at 80 percent gives sqrt(0.64 * 0.5) = 0.566, so
    // 56.6.
    const float ps = std::sqrt(sim * sim * clamp_nan((span - 6.0f) / 12.0f, 0.0f, 1.0f)) * 100.0f;
    harmony = std::fmax(harmony, ps);
  }
  h.harmonic_match_pct = harmony;

  r.timbre = plan.timbre;
  r.rhythm = plan.rhythm;
  const TimbreProfile timbre_a = timbre_of(a, plan.pairing.best_a);
  const TimbreProfile timbre_b = timbre_of(b, plan.pairing.best_b);
  const float sound = r.timbre.texture_match_pct;
  const float groove =
      100.0f * pattern_similarity(drum_pattern(a.band_onsets, a.frame_count, r.rhythm.apparent_bpm_track_a),
                                  drum_pattern(b.band_onsets, b.frame_count, r.rhythm.apparent_bpm_track_b));
  // Set after the plan's rhythm has been copied in, since that copy would overwrite it.
  r.rhythm.pattern_match_pct = groove;
  const ScoreWeights weights = score_weights(r.melody.voiced_pct_a, r.melody.voiced_pct_b);
  // The weights add up to 1, so the blend stays within 0 to 100 as long as its parts do.
  float raw = weights.sound * sound + weights.rhythm * groove + weights.melody * r.melody.melody_match_pct +
              weights.harmony * harmony;

  // Shared recording.
  SampleAnalysis& s = r.sample;
  s.detected = shared->detected;
  s.matching_landmarks = shared->landmarks;
  s.speed = shared->speed;
  s.semitones = shared->semitones;
  if (shared->detected) {
    // A ratio of 0.5 already gives full confidence; 0.3 gives 60 percent.
    const float conf = std::min(2.0f * shared->ratio, 1.0f) * 100.0f;
    s.confidence_pct = std::isnan(conf) ? 100.0f : conf;
    TimestampWindow sw;
    sw.track_a_start_sec = static_cast<float>(shared->a_start_frame) * kFrameSecs;
    sw.track_a_end_sec = static_cast<float>(shared->a_end_frame) * kFrameSecs;
    sw.track_b_start_sec = static_cast<float>(shared->b_start_frame) * kFrameSecs;
    sw.track_b_end_sec = static_cast<float>(shared->b_end_frame) * kFrameSecs;
    sw.window_similarity_pct = 100.0f;
    sw.similarity = 1.0f;
    sw.formatted_range =
        window_range_text(sw.track_a_start_sec, sw.track_a_end_sec, sw.track_b_start_sec, sw.track_b_end_sec);
    const float rounded = std::round(shared->semitones);
    // Rounds to whole semitones and flips the sign, so 2.4 becomes -2. The clamp keeps the cast
    // within int32_t, and a non-finite value gives 0.
    sw.semitone_shift = std::isfinite(rounded) ? -static_cast<int32_t>(std::clamp(rounded, -1e6f, 1e6f)) : 0;
    // A detected shared recording can lift the blended score but never lower it.
    raw = std::fmax(raw, sample_floor(s.confidence_pct, sw.track_b_end_sec - sw.track_b_start_sec));
    s.window = std::move(sw);
  }

  // Headline.
  r.overall_similarity_pct = std::isnan(raw) ? 0.0f : std::clamp(raw, 0.0f, 100.0f);
  Calibration cal = calibrate_score(r.overall_similarity_pct);
  r.quaverly_score_pct = cal.score_pct;
  r.quaverly_verdict_label = std::move(cal.verdict_label);
  r.quaverly_explanation = std::move(cal.explanation);

  // Per-track facts.
  const std::size_t i = plan.pairing.best_a;
  const std::size_t j = plan.pairing.best_b;
  r.track_a_meta = metadata(plan.name_a, a, plan.key_a, rhythm_of(a, i), timbre_a, plan.chords_a,
                            r.rhythm.apparent_bpm_track_a, fixed_text(r.rhythm.apparent_bpm_track_a, 1) + " BPM");
  r.track_b_meta = metadata(plan.name_b, b, plan.key_b, rhythm_of(b, j), timbre_b, plan.chords_b,
                            r.rhythm.apparent_bpm_track_b,
                            fixed_text(r.rhythm.apparent_bpm_track_b, 1) + " BPM (" +
                                r.rhythm.metric_relationship_label + ")");
  r.visual = visual_data(a, b, timbre_a, timbre_b, k);
  r.segments_track_a = plan.segments_a;
  r.segments_track_b = plan.segments_b;
  r.semitone_shift = k;

  // Both sides must hold audio; a clip for one track alone does not count.
  r.has_overlap_audio = !out.clips.a.empty() && !out.clips.b.empty();
  r.sync_alignment_ms = out.clips.sync_alignment_ms;

  r.legal_disclaimer = kLegalDisclaimer;
  // Reads the report itself, so every field the text may draw on has to be set before this call.
  r.musicological_summary = join_narrative(narrative_paragraphs(r));
  // Posted on the successful path only; the failure returns above leave without it.
  post(progress, progress_completed(r.quaverly_score_pct));
  return out;
}

}  // namespace

// Read from A to B, as every shift the user sees: `shift` is what moves B
// onto A, so B sits -shift semitones from A.
std::string transposition_description(int32_t shift, std::string_view key_a, std::string_view key_b) {
  // A shift of 3 reads "3 semitones lower" and -1 reads "1 semitone higher". Widening to 64 bits
  // before negating keeps the lowest int32_t value from overflowing.
  if (shift == 0) return "Same key";
  const int64_t steps = shift > 0 ? int64_t{shift} : -int64_t{shift};
  return "Track B is " + std::to_string(steps) + (steps == 1 ? " semitone " : " semitones ") +
         (shift < 0 ? "higher" : "lower") + " (" + std::string(key_a) + " to " + std::string(key_b) + ")";
}

// Works before all jobs are done: only the passage jobs must have valid answers, and other empty
// slots are skipped. An empty return means that the clips cannot be chosen yet or that the list
// does not fit the plan.
std::optional<ClipRequest> clip_request(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                        std::span<const std::optional<HelperJobResult>> results) {
  if (results.size() != plan.jobs.size()) return std::nullopt;
  // Gathered as the finish gathers them: in job order.
  std::vector<Passage> forward;
  for (std::size_t n = 0; n < results.size(); ++n) {
    if (!std::holds_alternative<PassagesJob>(plan.jobs[n])) continue;
    if (!results[n] || !answers(plan.jobs[n], *results[n])) return std::nullopt;
    const auto& list = std::get<PassageList>(*results[n]).passages;
    forward.insert(forward.end(), list.begin(), list.end());
  }
  // Must be the same selection as in finish, or clips made early could show another passage than
  // the report's peak window.
  const auto passages = select_passages(forward, 3);
  std::vector<TimestampWindow> candidates;
  if (!passages.empty()) candidates.push_back(candidate_window(passages[0], 0.0f, a.duration_secs, b.duration_secs));
  return request_for(plan, candidates);
}

OverlapClips make_clips(const TrackFeatures& a, const TrackFeatures& b, const ClipRequest& request,
                        const TaskRunner& tasks) {
  return make_overlap_clips(a.samples, b.samples, request.window, request.shift, request.tempo_a_bpm,
                            request.tempo_b_bpm, tasks, request.transpositions);
}

Result<ComparisonOutput> finish_comparison(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                           std::span<const HelperJobResult> results, const VocalStems& stems,
                                           const ReferenceSet* cohort, const ProgressSink& progress,
                                           bool with_clips, const TaskRunner& tasks) {
  return finish(plan, a, b, results, stems, cohort, progress, std::nullopt, with_clips, tasks);
}

Result<ComparisonOutput> finish_comparison(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                           std::span<const HelperJobResult> results, const VocalStems& stems,
                                           const ReferenceSet* cohort, const ProgressSink& progress,
                                           OverlapClips clips) {
  // With clips supplied the `true` has no effect, since finish makes clips only when none were
  // passed. The empty runner is what the cover match then gets.
  return finish(plan, a, b, results, stems, cohort, progress, std::move(clips), true, {});
}

}  // namespace quaverly
