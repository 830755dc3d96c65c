/*
 * Compares two analysed tracks in two stages and builds the report from them. plan_comparison
 * pairs the tracks' sections, settles the key shift, chords, rhythm and speeds from the best pair,
 * and lists independent jobs. The caller runs those jobs and hands the results back in the same
 * order, since finish matches job and result by index. finish then merges the passages, weighs the
 * sub-scores into one raw score, raises it when a shared recording is found, and maps it to the
 * shown score and verdict. clip_request and make_clips let the listening clips be prepared between
 * the stages, and compare_tracks runs the whole path in one call.
 */
#include "quaverly/comparison/compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quaverly/matching/cover.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/matching/dtw.hpp"
#include "quaverly/features/melody.hpp"
#include "quaverly/features/mfcc.hpp"
#include "quaverly/comparison/narrative.hpp"
#include "quaverly/matching/passages.hpp"
#include "quaverly/features/rhythm.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

const char* const kLegalDisclaimer =
    "Quaverly measures how alike two recordings are (harmony, melody, sound, rhythm and reused audio), analysed on "
    "your device. A high score is not a finding of copyright infringement: that depends on what is protected, "
    "whether the earlier work was heard, and the law where you are. For a dispute, consult a music lawyer or a "
    "forensic musicologist.";

namespace {

// Up to the verdict's lower bound, in shown-score order.
struct Verdict {
  // Inclusive lower bound on the shown score, not on the raw one.
  float from;
  const char* label;
  const char* explanation;
};

// Must stay sorted from the highest bound down, because verdict_for takes the first row whose
// bound is reached: 70 is "Very strong similarity", 69.9 is "Strong similarity". The last bound is
// minus infinity so that every number finds a row.
constexpr Verdict kVerdicts[] = {
    {85.0f, "Near-identical or shared recording",
     "Consistent with the same recording being reused (a sample) or a faithful cover or re-recording."},
    {70.0f, "Very strong similarity", "Most of the music lines up, about as much as between a song and a cover of it."},
    {50.0f, "Strong similarity",
     "Long stretches line up in harmony, melody or groove, more than in almost any unrelated pair we tested. Covers "
     "and borrowings score here, but so can a coincidence: check which parts line up and listen to them."},
    {30.0f, "Some shared material",
     "More in common than almost all unrelated pairs. Listen to the matching passages: this can be a shared style or "
     "stock chord progression, or a borrowed section."},
    {15.0f, "Little in common",
     "Some general likeness, such as a key, a tempo or a common chord, of the kind unrelated songs often share."},
    {-std::numeric_limits<float>::infinity(), "Unrelated",
     "These tracks have no more in common than unrelated songs usually do."},
};

// Raw score -> shown score.
constexpr float kCalibration[][2] = {{0, 0},   {25, 2},  {33, 5},  {43, 12}, {51, 22}, {59, 40},
                                     {68, 62}, {75, 75}, {85, 88}, {92, 94}, {100, 100}};

// "clamp" that passes NaN through, unlike std::clamp's unspecified result.
float clamp_nan(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Both ends are held inside the chroma, so a section that reaches past the last frame is
// shortened: with 100 frames, 90 to 120 gives the ten frames 90 to 99. The span points into f,
// which must outlive it.
std::span<const ChromaFrame> chroma_slice(const TrackFeatures& f, const Section& s) {
  const std::size_t b = std::min<std::size_t>(s.start_frame, f.chroma.size());
  const std::size_t e = std::clamp<std::size_t>(s.end_frame, b, f.chroma.size());
  return std::span<const ChromaFrame>(f.chroma).subspan(b, e - b);
}

// The track's beats inside a section, as frame indices of its chroma slice.
std::vector<uint32_t> section_beats(const TrackFeatures& f, const Section& s) {
  // The same bounds as in chroma_slice, so that each index fits that slice. For a section of
  // frames 40 to 80, beats at 38, 40, 79 and 80 give 0 and 39: the end frame is not part of the
  // section.
  const std::size_t b = std::min<std::size_t>(s.start_frame, f.chroma.size());
  const std::size_t e = std::clamp<std::size_t>(s.end_frame, b, f.chroma.size());
  std::vector<uint32_t> out;
  for (const uint32_t beat : f.beats) {
    if (beat >= b && beat < e) out.push_back(static_cast<uint32_t>(beat - b));
  }
  return out;
}

// Every track has a section; a record without one is treated as one section
// over all its frames.
std::vector<Section> sections_of(const TrackFeatures& f) {
  if (!f.sections.empty()) return f.sections;
  Section s;
  s.end_frame = static_cast<uint32_t>(f.chroma.size());
  s.end_sec = f.duration_secs;
  s.duration_secs = f.duration_secs;
  return {s};
}

// A section without a stored profile gets a default one. This also covers the single section that
// sections_of makes up for a record that has none.
RhythmProfile rhythm_of(const TrackFeatures& f, std::size_t i) {
  return i < f.section_rhythm.size() ? f.section_rhythm[i] : RhythmProfile{};
}

TimbreProfile timbre_of(const TrackFeatures& f, std::size_t i) {
  return i < f.section_timbre.size() ? f.section_timbre[i] : TimbreProfile{};
}

// An empty sink means that nobody listens; the test keeps it from being called.
void post(const ProgressSink& progress, const PipelineProgress& record) {
  if (progress) progress(record);
}

std::string section_label(uint32_t index, const Section& s) {
  return "Section #" + std::to_string(index) + " [" + clock_text(s.start_sec) + " - " + clock_text(s.end_sec) + "]";
}

// Each section is scored against the other track's best section: for A that is column best_b of
// the pairing table, for B it is row best_a. The best section of either list therefore shows the
// same score, the one in the winning cell.
std::vector<SongSegment> segments(const TrackFeatures& f, const std::vector<Section>& sections,
                                  const SectionPairing& pairing, bool track_a) {
  std::vector<SongSegment> out;
  out.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    SongSegment seg;
    // Shown numbers start at 1, while the pairing's indices start at 0.
    seg.segment_index = static_cast<uint32_t>(i + 1);
    seg.start_sec = s.start_sec;
    seg.end_sec = s.end_sec;
    seg.duration_secs = s.duration_secs;
    seg.detected_key = estimate_key(chroma_slice(f, s)).name;
    seg.detected_bpm = rhythm_of(f, i).tempo_bpm;
    seg.similarity_to_query_pct = track_a ? pairing.score(i, pairing.best_b) : pairing.score(pairing.best_a, i);
    seg.is_best_match = i == (track_a ? pairing.best_a : pairing.best_b);
    seg.label = section_label(seg.segment_index, s);
    out.push_back(std::move(seg));
  }
  return out;
}

// Tries each section of A against each section of B and keeps score, shift and window for every
// pair, because segments reads more than the best cell and plan_comparison may reuse the best
// window. B is moved by the chosen shift before the two are aligned. The windows count time from
// the start of the two sections, not of the tracks.
SectionPairing pair_sections(const TrackFeatures& a, const std::vector<Section>& sa, const TrackFeatures& b,
                             const std::vector<Section>& sb, const TaskRunner& tasks) {
  SectionPairing p;
  p.sections_a = sa.size();
  p.sections_b = sb.size();
  p.scores.resize(sa.size() * sb.size());
  p.shifts.resize(p.scores.size());
  p.windows.resize(p.scores.size());
  // B's side does not depend on i.
  std::vector<uint32_t> tonic_b(sb.size());
  std::vector<ChromaFrame> mean_b(sb.size());
  for (std::size_t j = 0; j < sb.size(); ++j) {
    const auto slice = chroma_slice(b, sb[j]);
    tonic_b[j] = estimate_key(slice).tonic;
    mean_b[j] = mean_chroma(slice);
  }
  // Scores are clamped to 0 or more, so starting below 0 lets even a pair that scores 0 become the
  // best. On a tie the earlier pair stays, as only a strictly higher score replaces it.
  float best = -1.0f;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    const auto sa_slice = chroma_slice(a, sa[i]);
    const int tonic_a = static_cast<int>(estimate_key(sa_slice).tonic);
    const ChromaFrame mean_a = mean_chroma(sa_slice);
    for (std::size_t j = 0; j < sb.size(); ++j) {
      const auto sb_slice = chroma_slice(b, sb[j]);
      const int s = choose_key_shift(sa_slice, sb_slice, tonic_a, static_cast<int>(tonic_b[j]), tasks);
      const auto moved = transpose_frames(sb_slice, s);
      TimestampWindow w = dtw_window(sa_slice, moved);
      const float c = profile_cosine(mean_a, transpose_chroma(mean_b[j], s));
      // Overall pitch content counts 35 percent and the frame alignment 65 percent: a cosine of
      // 0.8 and a similarity of 0.6 give 0.28 + 0.39, shown as 67.
      const float score = clamp_nan(0.35f * c + 0.65f * w.similarity, 0.0f, 1.0f) * 100.0f;
      // Row by row, with A's section choosing the row: with three sections in B, pair (2, 1) lies
      // in cell 7. plan_comparison works out the same index to find the best cell again.
      const std::size_t cell = i * sb.size() + j;
      p.scores[cell] = score;
      p.shifts[cell] = s;
      p.windows[cell] = std::move(w);
      if (score > best) {
        best = score;
        p.best_a = i;
        p.best_b = j;
      }
    }
  }
  return p;
}

// The remainder of a negative number is negative in C++, hence the added 12: -1 gives -1, then 11,
// and 11 is the result.
int32_t wrap12(int64_t shift) { return static_cast<int32_t>(((shift % 12) + 12) % 12); }

// A passage's bounds as a report window.
TimestampWindow candidate_window(const Passage& p, float chance, float duration_a, float duration_b) {
  TimestampWindow w;
  const float a0 = static_cast<float>(p.a_start_frame) * kFrameSecs;
  const float a1 = static_cast<float>(p.a_end_frame) * kFrameSecs;
  const float b0 = static_cast<float>(p.b_start_frame) * kFrameSecs;
  const float b1 = static_cast<float>(p.b_end_frame) * kFrameSecs;
  w.track_a_start_sec = a0;
  // The last frame can reach past the end of the track, so the end time is cut to the duration.
  w.track_a_end_sec = std::min(a1, duration_a);
  w.track_b_start_sec = b0;
  w.track_b_end_sec = std::min(b1, duration_b);
  w.formatted_range = window_range_text(a0, a1, b0, b1);
  w.semitone_shift = signed_shift(p.semitone_shift);
  // How far the similarity rises above chance, as a share of the room above chance. With a mean of
  // 0.75 and a chance level of 0.5 that is half, and the square root below makes it 70.7 percent.
  // The floor of 0.001 avoids a division by zero when chance reaches 1.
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
  // The line must be as long as the mix's, because it is compared using beats found in the mix.
  // Added frames hold no pitch and count as unvoiced.
  line.resize(frame_count, std::nullopt);
  return line;
}

// The separated vocals replace the mix only when both stems are there, both decode, both are
// voiced for at least half of their frames, and their match is strictly higher. In every other
// case the mix's result is returned unchanged.
MelodyAnalysis choose_melody(MelodyAnalysis mix, const ComparisonPlan& plan, const TrackFeatures& a,
                             const TrackFeatures& b, const VocalStems& stems) {
  if (!stems.a || !stems.b) return mix;
  const auto line_a = stem_line(*stems.a, a.frame_count);
  if (!line_a) return mix;
  const auto line_b = stem_line(*stems.b, b.frame_count);
  if (!line_b) return mix;
  float va = voiced_pct(*line_a);
  float vb = voiced_pct(*line_b);
  // A share that is NaN takes the other track's value. If both are NaN, the negated comparison
  // below holds and the mix is kept.
  if (std::isnan(va)) va = vb;
  if (std::isnan(vb)) vb = va;
  if (!(std::min(va, vb) >= 50.0f)) return mix;
  // Shift and speeds are those of the plan's melody job, so the two match percentages can be
  // compared.
  MelodyAnalysis stem = compare_melody(*line_a, *line_b, a.beats, b.beats, plan.shift, plan.speeds);
  return stem.melody_match_pct > mix.melody_match_pct ? stem : mix;
}

// Aligns the tracks beat by beat twice: with B moved by k, and with B moved a further six
// semitones, as far from the right key as possible. The second score shows how long a path this
// music yields by chance, and cover_score sets the first against it.
HarmonicAnalysis cover_match(const TrackFeatures& a, const TrackFeatures& b, int32_t k, const ReferenceSet* cohort) {
  HarmonicAnalysis h;
  const auto ba = beat_synchronous_chroma(a.chroma, a.beats);
  const auto bk = beat_synchronous_chroma(transpose_frames(b.chroma, k), b.beats);
  // Widened to 64 bits so that adding 6 cannot overflow.
  const auto bt = beat_synchronous_chroma(transpose_frames(b.chroma, static_cast<int>(int64_t{k} + 6)), b.beats);
  const QmaxMatch real = qmax_match(ba, bk);
  const QmaxMatch chance = qmax_match(ba, bt);
  h.cover_path_beats = real.score;
  h.cover_chance_beats = chance.score;
  h.cover_match_pct = cover_score(real.score, chance.score);
  h.beats_a = static_cast<uint32_t>(ba.size());
  // Counts the gaps between beats, so five beats give 4. The test for an empty list keeps the
  // unsigned subtraction from wrapping round.
  h.beats_b = b.beats.empty() ? 0 : static_cast<uint32_t>(b.beats.size() - 1);
  // The reference set is searched only for a cover match of 30 percent or more, and only with the
  // beats of A that the path covers. Both ends are clamped first, since subspan does not check its
  // bounds.
  if (h.cover_match_pct >= 30.0f) {
    const std::size_t s = std::min<std::size_t>(real.a_start, ba.size());
    const std::size_t e = std::clamp<std::size_t>(real.a_end, s, ba.size());
    h.common_progression = cohort_lookup(cohort, std::span<const ChromaFrame>(ba).subspan(s, e - s), real.score);
    if (h.common_progression) {
      // The number of shared beats is set here from the path's score, rounded: 11.6 gives 12. A
      // score that is NaN or not above zero gives 0.
      const float r = std::round(real.score);
      h.common_progression->shared_beats = r > 0.0f ? static_cast<uint32_t>(std::min(r, 4294967295.0f)) : 0;
    }
  }
  return h;
}

// Key, tempo, timbre and chords are passed in and belong to the best-matching section; duration,
// sample rate, channels and hash come from the record of the whole track.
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

// The track's chroma in at most 160 columns, mean-centred, unit length.
std::vector<ChromaFrame> map_columns(const std::vector<ChromaFrame>& chroma, int32_t shift) {
  const std::size_t n = chroma.size();
  // At least 1, so that an empty track still gives one column of zeros and the divisions by m
  // below are valid.
  const std::size_t big_n = std::max<std::size_t>(n, 1);
  const std::size_t m = std::min<std::size_t>(big_n, 160);
  std::vector<ChromaFrame> cols(m, ChromaFrame{});
  for (std::size_t c = 0; c < m; ++c) {
    // Columns share the frames as evenly as whole numbers allow: 400 frames in 160 columns put
    // frames 0 and 1 in the first column and 2 to 4 in the second. Up to 160 frames, each frame
    // has its own column.
    const std::size_t start = c * big_n / m;
    const std::size_t lo = std::min(big_n - 1, start);
    const std::size_t hi = std::min(big_n, std::max(start + 1, (c + 1) * big_n / m));
    for (std::size_t t = lo; t < hi && t < n; ++t) {
      const ChromaFrame frame = shift == 0 ? chroma[t] : transpose_chroma(chroma[t], shift);
      for (std::size_t p = 0; p < 12; ++p) cols[c][p] += frame[p];
    }
  }
  cols = mean_centre(cols);
  for (auto& col : cols) {
    const float norm = chroma_norm(col);
    // A column that is almost zero stays as it is, as dividing by its length would blow up
    // rounding noise.
    if (norm > 1e-9f) {
      for (float& v : col) v /= norm;
    }
  }
  return cols;
}

std::vector<float> mean_share(const std::vector<ChromaFrame>& chroma) {
  const ChromaFrame mean = mean_chroma(chroma);
  float sum = 0.0f;
  for (float v : mean) sum += v;
  // Written as a negated comparison so that NaN is caught as well. For a silent track the floor
  // turns a division by zero into shares of 0.
  if (!(sum >= 1e-9f)) sum = 1e-9f;
  std::vector<float> out(12);
  for (std::size_t p = 0; p < 12; ++p) out[p] = mean[p] / sum;
  return out;
}

}  // namespace

// Brings a shift into the range -5 to 6, the shortest way round the octave: 7 becomes -5, 6 stays
// 6, and -6 becomes 6.
int32_t signed_shift(int64_t shift) {
  const int32_t s = wrap12(shift);
  return s > 6 ? s - 12 : s;
}

// The playing speeds at which the tracks are compared: always 1, and a second one when the tempos
// differ. Doubled and halved ratios are tried too, since a tempo may be read at twice or half its
// pace. With A at 120 and B at 66 BPM the ratios are 0.55, 1.1 and 0.275; 1.1 is the one in range,
// so 1 / 1.1, about 0.91, is added.
std::vector<float> speed_list(float tempo_a_bpm, float tempo_b_bpm) {
  std::vector<float> speeds{1.0f};
  // Zero, negative and NaN tempos all fail this test and leave the single speed 1.
  if (!(tempo_a_bpm > 0.0f && tempo_b_bpm > 0.0f)) return speeds;
  const float r = tempo_b_bpm / tempo_a_bpm;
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
  // A difference of 2 percent or less is not worth a second pass.
  if (std::fabs(ratio - 1.0f) > 0.02f) speeds.push_back(1.0f / ratio);
  return speeds;
}

// Draws straight lines between the points of kCalibration. A raw 47 lies halfway between 43 and
// 51, whose shown scores are 12 and 22, so it is shown as 17 and falls under "Little in common".
// NaN counts as 0.
Calibration calibrate_score(float raw_pct) {
  float raw = std::isnan(raw_pct) ? 0.0f : std::clamp(raw_pct, 0.0f, 100.0f);
  float shown = 0.0f;
  for (std::size_t s = 0; s + 1 < std::size(kCalibration); ++s) {
    const float x0 = kCalibration[s][0], y0 = kCalibration[s][1];
    const float x1 = kCalibration[s + 1][0], y1 = kCalibration[s + 1][1];
    // Both ends belong to the segment. A raw score on a shared point is taken by the lower
    // segment, and the upper one would give the same value.
    if (raw >= x0 && raw <= x1) {
      shown = y0 + (y1 - y0) * (raw - x0) / (x1 - x0);
      break;
    }
  }
  return verdict_for(std::clamp(shown, 0.0f, 100.0f));
}

Calibration verdict_for(float shown_pct) {
  for (const Verdict& v : kVerdicts) {
    if (shown_pct >= v.from) return Calibration{shown_pct, v.label, v.explanation};
  }
  // NaN fails every comparison, even the one with minus infinity, and so leaves the loop without a
  // verdict.
  const Verdict& last = kVerdicts[std::size(kVerdicts) - 1];  // NaN
  return Calibration{shown_pct, last.label, last.explanation};
}

// Melody takes its weight out of the 0.80 it shares with harmony, so the four weights add up to 1
// whatever the voicing. Changing one constant means changing another to match.
ScoreWeights score_weights(float voiced_pct_a, float voiced_pct_b) {
  const float w = melody_weight(voiced_pct_a, voiced_pct_b);
  return ScoreWeights{0.80f - w, w, 0.15f, 0.05f};
}

// The less voiced track decides, since a melody can be compared only where both have one. The
// weight is 0 up to 10 percent voiced, rises evenly, and stays at 0.25 from 30 percent on: 20
// percent gives 0.125.
float melody_weight(float voiced_pct_a, float voiced_pct_b) {
  // fmin ignores a single NaN, so the result is NaN only when both shares are.
  const float m = std::fmin(voiced_pct_a, voiced_pct_b);
  if (std::isnan(m)) return 0.0f;
  return 0.25f * std::clamp((m - 10.0f) / 20.0f, 0.0f, 1.0f);
}

// The least raw score for a shared recording: 90, plus up to 10 for a sure match that lasts 15
// seconds or more. Five seconds at 80 percent confidence give 90 + 10 * 0.8 * 0.33, about 92.7.
// Calibration shows a raw 90 as about 92.3, so any such match lands in the top verdict.
float sample_floor(float confidence_pct, float b_span_secs) {
  float cover = std::min(b_span_secs / 15.0f, 1.0f);
  if (std::isnan(cover)) cover = 1.0f;
  float confidence = confidence_pct / 100.0f;
  if (std::isnan(confidence)) confidence = 1.0f;
  return 90.0f + 10.0f * confidence * cover;
}

// Read from A to B, as every shift the user sees: `shift` is what moves B
// onto A, so B sits -shift semitones from A.
std::string transposition_description(int32_t shift, std::string_view key_a, std::string_view key_b) {
  if (shift == 0) return "Same key";
  // Widened before the sign changes, since the lowest 32-bit value has no positive counterpart. A
  // shift of -2 reads "Track B is 2 semitones higher".
  const int64_t steps = shift > 0 ? int64_t{shift} : -int64_t{shift};
  return "Track B is " + std::to_string(steps) + (steps == 1 ? " semitone " : " semitones ") +
         (shift < 0 ? "higher" : "lower") + " (" + std::string(key_a) + " to " + std::string(key_b) + ")";
}

VisualData visual_data(const TrackFeatures& a, const TrackFeatures& b, const TimbreProfile& timbre_a,
                       const TimbreProfile& timbre_b, int32_t shift) {
  VisualData v;
  v.chroma_mean_a = mean_share(a.chroma);
  v.chroma_mean_b = mean_share(b.chroma);
  // The first coefficient is left out of both lists, so mfcc_mean must hold at least one value.
  v.mfcc_mean_a.assign(timbre_a.mfcc_mean.begin() + 1, timbre_a.mfcc_mean.end());
  v.mfcc_mean_b.assign(timbre_b.mfcc_mean.begin() + 1, timbre_b.mfcc_mean.end());
  const auto cols_a = map_columns(a.chroma, 0);
  const auto cols_b = map_columns(b.chroma, shift);
  const std::size_t nc = cols_a.size();
  const std::size_t nr = cols_b.size();
  v.map_cols = static_cast<uint32_t>(nc);
  v.map_rows = static_cast<uint32_t>(nr);
  // One row per column of B and one column per column of A. The columns have unit length, so each
  // product is a cosine, apart from the near-silent ones left unscaled.
  std::vector<float> dots(nr * nc);
  for (std::size_t r = 0; r < nr; ++r) {
    for (std::size_t c = 0; c < nc; ++c) {
      float d = 0.0f;
      for (std::size_t p = 0; p < 12; ++p) d += cols_b[r][p] * cols_a[c][p];
      dots[r * nc + c] = d;
    }
  }
  v.map.resize(nr * nc);
  for (std::size_t r = 0; r < nr; ++r) {
    for (std::size_t c = 0; c < nc; ++c) {
      float sum = 0.0f;
      int count = 0;
      // Averages five cells along the diagonal, where both tracks move on together, so that
      // matching stretches stand out and lone hits fade. Cells outside the map are skipped and not
      // counted: the corner of a large map averages three. The cell itself is always inside, so
      // count is at least 1.
      for (int t = -2; t <= 2; ++t) {
        const auto rr = static_cast<std::ptrdiff_t>(r) + t;
        const auto cc = static_cast<std::ptrdiff_t>(c) + t;
        if (rr < 0 || cc < 0 || rr >= static_cast<std::ptrdiff_t>(nr) || cc >= static_cast<std::ptrdiff_t>(nc)) continue;
        sum += dots[static_cast<std::size_t>(rr) * nc + static_cast<std::size_t>(cc)];
        ++count;
      }
      const float avg = sum / static_cast<float>(count);
      // NaN must be caught before the cast, which would be undefined for it. Negative likeness
      // shows as 0, and 0.5 becomes 127.
      v.map[r * nc + c] = std::isnan(avg) ? 0 : static_cast<uint8_t>(std::clamp(avg, 0.0f, 1.0f) * 255.0f);
    }
  }
  v.map_secs_a = static_cast<float>(a.chroma.size()) * kFrameSecs;
  v.map_secs_b = static_cast<float>(b.chroma.size()) * kFrameSecs;
  return v;
}

// Does the work that the jobs depend on. The best pair of sections comes first, because keys,
// chords, timbre, rhythm, the shift and the alignment job are all taken from that pair.
ComparisonPlan plan_comparison(std::string_view name_a, const TrackFeatures& a, std::string_view name_b,
                               const TrackFeatures& b, const ProgressSink& progress, const TaskRunner& tasks) {
  post(progress, progress_pairing_sections());
  ComparisonPlan plan;
  plan.name_a = std::string(name_a);
  plan.name_b = std::string(name_b);
  const auto sections_a = sections_of(a);
  const auto sections_b = sections_of(b);
  plan.pairing = pair_sections(a, sections_a, b, sections_b, tasks);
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
  plan.segments_a = segments(a, sections_a, plan.pairing, true);
  plan.segments_b = segments(b, sections_b, plan.pairing, false);
  post(progress, progress_lining_up_keys(plan.key_a.name, plan.key_b.name));

  // The pairing chose its shift frame by frame, which misleads when the
  // tempos differ; the report's shift is decided again beat by beat. The
  // pairing's alignment of B is reused when the two agree.
  const std::size_t cell = i * plan.pairing.sections_b + j;
  const int k = choose_key_shift(best_a, best_b, static_cast<int>(plan.key_a.tonic), static_cast<int>(plan.key_b.tonic),
                                 section_beats(a, sec_a), section_beats(b, sec_b),
                                 TrackProfiles{mean_chroma(a.chroma), mean_chroma(b.chroma)}, tasks);
  // The plan stores the shift as -5 to 6, but the test below uses k itself, since the pairing's
  // shifts also come straight from choose_key_shift.
  plan.shift = signed_shift(k);
  const TimestampWindow window = k == plan.pairing.shifts[cell] ? plan.pairing.windows[cell]
                                                                : dtw_window(best_a, transpose_frames(best_b, k));
  // The window counts from the start of the two sections; adding their start times turns it into
  // track time.
  plan.alignment_window = offset_window(window, sec_a.start_sec, sec_b.start_sec);
  // Not the shift to use for this window: request_for takes plan.shift when it falls back on it.
  plan.alignment_window.semitone_shift = 0;

  plan.timbre = compare_timbre(timbre_of(a, i), timbre_of(b, j));
  plan.rhythm = compare_rhythm(rhythm_of(a, i), rhythm_of(b, j));
  // Needs the tempos that compare_rhythm has just filled in.
  plan.speeds = speed_list(plan.rhythm.bpm_track_a, plan.rhythm.bpm_track_b);
  post(progress, progress_jobs_started());

  const auto& sp = plan.speeds;
  plan.jobs.reserve(kComparisonJobs);
  plan.jobs.push_back(MelodyJob{plan.shift, sp});
  // The range 0 to 12 is cut into four parts of three, each searched by one chance job and one
  // forward job, so that a runner can spread the work.
  for (int32_t first = 0; first < 12; first += 3) {
    plan.jobs.push_back(ChancePassagesJob{sp, first, first + 3});
    plan.jobs.push_back(PassagesJob{sp, first, first + 3});
  }
  plan.jobs.push_back(SharedRecordingJob{});
  plan.jobs.push_back(AlignmentJob{sec_a.start_frame, sec_a.end_frame, sec_b.start_frame, sec_b.end_frame, plan.shift});
  return plan;
}

namespace {

// The clips' request for the candidate windows: the first one's, or the
// alignment window's when there are none. Window times and shifts do not
// depend on the chance level.
ClipRequest request_for(const ComparisonPlan& plan, std::span<const TimestampWindow> candidates) {
  const TimestampWindow& peak = candidates.empty() ? plan.alignment_window : candidates[0];
  return {ClipWindow{peak.track_a_start_sec, peak.track_a_end_sec, peak.track_b_start_sec, peak.track_b_end_sec},
          candidates.empty() ? plan.shift : candidates[0].semitone_shift, plan.rhythm.bpm_track_a,
          plan.rhythm.bpm_track_b};
}

// `made`: clips made beforehand; otherwise they are made here when
// `with_clips` says so.
Result<ComparisonOutput> finish(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                std::span<const HelperJobResult> results, const VocalStems& stems,
                                const ReferenceSet* cohort, const ProgressSink& progress, std::optional<OverlapClips> made,
                                bool with_clips, const TaskRunner& tasks) {
  // The loop below indexes both lists with the same n, so their lengths must agree.
  if (results.size() != plan.jobs.size()) return Failure{kIncompleteAnalysis};
  std::vector<Passage> reversed, forward;
  std::optional<AlignmentMeasures> measures;
  std::optional<MelodyAnalysis> mix_melody;
  std::optional<SampleMatch> shared;
  for (std::size_t n = 0; n < results.size(); ++n) {
    const HelperJob& job = plan.jobs[n];
    const HelperJobResult& result = results[n];
    // Checked before the std::get calls, which throw when the result is of another kind.
    if (!answers(job, result)) return Failure{kIncompleteAnalysis};
    if (std::holds_alternative<ChancePassagesJob>(job) || std::holds_alternative<PassagesJob>(job)) {
      const auto& list = std::get<PassageList>(result).passages;
      auto& into = std::holds_alternative<ChancePassagesJob>(job) ? reversed : forward;
      // Lists are joined in job order, not in the order in which jobs ended, so the outcome does
      // not depend on timing.
      into.insert(into.end(), list.begin(), list.end());
    } else if (std::holds_alternative<AlignmentJob>(job)) {
      if (!measures) measures = std::get<AlignmentMeasures>(result);
    } else if (std::holds_alternative<MelodyJob>(job)) {
      if (!mix_melody) mix_melody = std::get<MelodyAnalysis>(result);
    } else if (!shared) {
      shared = std::get<SampleMatch>(result);
    }
  }
  // Empty passage lists are fine, as two tracks may have no matching passage, but each of these
  // three must have been answered.
  if (!measures || !mix_melody || !shared) return Failure{kIncompleteAnalysis};

  ComparisonOutput out;
  SimilarityReport& r = out.report;
  const int32_t k = plan.shift;

  // Chance level and candidate windows.
  const auto chance_passages = select_passages(reversed, 1);
  const auto passages = select_passages(forward, 3);
  float chance = chance_passages.empty() ? 0.0f : chance_passages[0].mean_similarity;
  // Also catches NaN, which would otherwise pass through clamp_nan in candidate_window and come
  // out as a 100 percent match.
  if (!(chance >= 0.0f)) chance = 0.0f;
  post(progress, progress_jobs_done());
  for (const Passage& p : passages) {
    r.candidate_windows.push_back(candidate_window(p, chance, a.duration_secs, b.duration_secs));
  }
  // The windows follow the order of select_passages, and the first one stands for the whole
  // comparison: it sets the peak, the clips and the passage part of the harmony score.
  r.peak_overlap_window = r.candidate_windows.empty() ? plan.alignment_window : r.candidate_windows[0];

  // The cover match (with its reference-set lookup) and the listening clips
  // of the peak window are the two long pieces, independent of each other.
  HarmonicAnalysis& h = r.harmonic;
  // Clips handed in by the caller take precedence over making them, whatever with_clips says.
  const bool make_clips_here = with_clips && !made;
  if (made) out.clips = std::move(*made);
  const ClipRequest clip = request_for(plan, r.candidate_windows);
  const std::function<void()> pieces[] = {
      [&] { h = cover_match(a, b, k, cohort); },
      [&] { out.clips = make_clips(a, b, clip, tasks); },
  };
  // A count of 1 leaves the clips out. The two pieces write to different objects, h and out.clips.
  // cover_match replaces all of h, so the other harmony fields are set after this call.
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
  // The gain is the share of the room above the tritone's alignment that the right key wins: 0.8
  // against 0.6 gives 0.2 / 0.4, or 0.5, and so 70.7 if the centred measure is lower. fmax takes
  // the stronger sign and ignores a single NaN.
  const float h0 = clamp_nan(std::sqrt(std::fmax(measures->centred, gain)) * 100.0f, 0.0f, 100.0f);
  // Harmony is the strongest of its signs, not their average: the section measure, the cover match
  // and, below, the best passage.
  float harmony = std::fmax(h0, h.cover_match_pct);
  if (!r.candidate_windows.empty()) {
    const TimestampWindow& w = r.candidate_windows[0];
    float len_b = w.track_b_end_sec - w.track_b_start_sec;
    float len_a = w.track_a_end_sec - w.track_a_start_sec;
    // A length that is NaN takes the other track's length.
    if (std::isnan(len_b)) len_b = len_a;
    if (std::isnan(len_a)) len_a = len_b;
    const float span = std::min(len_b, len_a);
    const float sim = w.window_similarity_pct / 100.0f;
    // A passage counts by its length as well: nothing up to 6 seconds, in full from 18. At 80
    // percent similarity and 12 seconds this is the root of 0.64 * 0.5, about 56.6.
    const float ps = std::sqrt(sim * sim * clamp_nan((span - 6.0f) / 12.0f, 0.0f, 1.0f)) * 100.0f;
    harmony = std::fmax(harmony, ps);
  }
  h.harmonic_match_pct = harmony;

  r.timbre = plan.timbre;
  r.rhythm = plan.rhythm;
  const TimbreProfile timbre_a = timbre_of(a, plan.pairing.best_a);
  const TimbreProfile timbre_b = timbre_of(b, plan.pairing.best_b);
  const float sound = r.timbre.texture_match_pct;
  // Compares the drum patterns of the whole tracks, each at its apparent tempo, and replaces the
  // pattern match that came with the plan.
  const float groove =
      100.0f * pattern_similarity(drum_pattern(a.band_onsets, a.frame_count, r.rhythm.apparent_bpm_track_a),
                                  drum_pattern(b.band_onsets, b.frame_count, r.rhythm.apparent_bpm_track_b));
  r.rhythm.pattern_match_pct = groove;
  // The voiced shares are those of the melody that choose_melody kept, stems or mix, so this has
  // to follow it.
  const ScoreWeights weights = score_weights(r.melody.voiced_pct_a, r.melody.voiced_pct_b);
  float raw = weights.sound * sound + weights.rhythm * groove + weights.melody * r.melody.melody_match_pct +
              weights.harmony * harmony;

  // Shared recording.
  SampleAnalysis& s = r.sample;
  // These four are copied even when nothing was detected; confidence and window are set only for a
  // detected match.
  s.detected = shared->detected;
  s.matching_landmarks = shared->landmarks;
  s.speed = shared->speed;
  s.semitones = shared->semitones;
  if (shared->detected) {
    // A ratio of 0.5 already means full confidence; 0.3 gives 60 percent.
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
    // A window's shift has the opposite sign to the match's semitones: +2 is stored as -2. The
    // clamp keeps the value within what an int32_t can hold, and NaN or infinity becomes 0.
    sw.semitone_shift = std::isfinite(rounded) ? -static_cast<int32_t>(std::clamp(rounded, -1e6f, 1e6f)) : 0;
    // Can only raise the score: a raw 40 with 60 percent confidence over 15 seconds becomes 96,
    // while a raw 98 stays.
    raw = std::fmax(raw, sample_floor(s.confidence_pct, sw.track_b_end_sec - sw.track_b_start_sec));
    s.window = std::move(sw);
  }

  // Headline.
  r.overall_similarity_pct = std::isnan(raw) ? 0.0f : std::clamp(raw, 0.0f, 100.0f);
  // The report keeps both numbers, the raw one in overall_similarity_pct and the calibrated one as
  // the headline score.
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

  // Needs both clips, so it is false when none were made.
  r.has_overlap_audio = !out.clips.a.empty() && !out.clips.b.empty();
  r.sync_alignment_ms = out.clips.sync_alignment_ms;

  r.legal_disclaimer = kLegalDisclaimer;
  // Comes last because the text is written from the report itself; a field filled after this line
  // would be missing from it.
  r.musicological_summary = join_narrative(narrative_paragraphs(r));
  post(progress, progress_completed(r.quaverly_score_pct));
  return out;
}

}  // namespace

// Works out which clips finish will want as soon as the forward passages are known, so that they
// can be made while other jobs still run. Results of other kinds may be absent and are not looked
// at.
std::optional<ClipRequest> clip_request(const ComparisonPlan& plan, const TrackFeatures& a, const TrackFeatures& b,
                                        std::span<const std::optional<HelperJobResult>> results) {
  if (results.size() != plan.jobs.size()) return std::nullopt;
  // Gathered as the finish gathers them: in job order.
  std::vector<Passage> forward;
  for (std::size_t n = 0; n < results.size(); ++n) {
    if (!std::holds_alternative<PassagesJob>(plan.jobs[n])) continue;
    // Without every forward list the first passage could still change, so there is no request yet.
    if (!results[n] || !answers(plan.jobs[n], *results[n])) return std::nullopt;
    const auto& list = std::get<PassageList>(*results[n]).passages;
    forward.insert(forward.end(), list.begin(), list.end());
  }
  // The same limit as in finish, so that both arrive at the same first passage.
  const auto passages = select_passages(forward, 3);
  std::vector<TimestampWindow> candidates;
  // A chance level of 0 will do, because the request takes only times and shift from the window,
  // not its similarity.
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
  // The clips are moved in, so finish makes none of its own. The empty task runner is all the
  // remaining work gets.
  return finish(plan, a, b, results, stems, cohort, progress, std::move(clips), true, {});
}

// Runs plan, jobs and finish in turn. Without a runner the jobs run one after another on the
// calling thread.
Result<ComparisonOutput> compare_tracks(std::string_view name_a, const TrackFeatures& a, std::string_view name_b,
                                        const TrackFeatures& b, const VocalStems& stems, const ReferenceSet* cohort,
                                        const ProgressSink& progress, const JobRunner& runner, bool with_clips) {
  const ComparisonPlan plan = plan_comparison(name_a, a, name_b, b, progress);
  std::vector<HelperJobResult> results;
  if (runner) {
    // The runner must return one result per job, in the order of plan.jobs. A wrong count or a
    // result of the wrong kind makes finish_comparison fail with kIncompleteAnalysis.
    results = runner(plan.jobs, a, b);
  } else {
    results.reserve(plan.jobs.size());
    for (const HelperJob& job : plan.jobs) results.push_back(run_job(job, a, b));
  }
  return finish_comparison(plan, a, b, results, stems, cohort, progress, with_clips);
}

}  // namespace quaverly
