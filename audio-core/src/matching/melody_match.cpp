/*
 * Scores how closely two melody lines match once B is transposed by a given shift. Both lines
 * become soft 12-class frames, which then feed a local passage search, a whole-line diagonal
 * comparison and a beat-synchronous cover score. Each measure is also taken against an altered B,
 * so that a likeness any two lines would show is discounted. The highest resulting percentage
 * wins, and the best passage is reported as a time window.
 */
#include "quaverly/matching/passages.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"
#include "matching/passage_search.hpp"

namespace quaverly {
namespace {

constexpr float kFrameSecs = 512.0f / 22050.0f;

// A NaN fails both tests and comes back unchanged.
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Largest of v and floor, a NaN v giving floor.
float floor_at(float v, float floor) { return v > floor ? v : floor; }

bool voiced(const std::optional<float>& pitch) { return pitch.has_value() && std::isfinite(*pitch); }

}  // namespace

std::vector<ChromaFrame> melody_pitch_classes(const MelodyLine& line) {
  std::vector<ChromaFrame> out(line.size(), ChromaFrame{});
  for (std::size_t t = 0; t < line.size(); ++t) {
    if (!voiced(line[t])) continue;
    float q = std::fmod(*line[t], 12.0f);
    // fmod keeps the sign of its input, so a pitch of -1 gives -1 and is moved up to class 11.
    if (q < 0.0f) q += 12.0f;
    for (int c = 0; c < 12; ++c) {
      const float diff = std::fabs(q - static_cast<float>(c));
      // Distance around the octave circle: q = 11.5 is 0.5 from class 0, not 11.5. The weight
      // below is then about 0.36, against 1 for an exact hit.
      const float d = std::min(diff, 12.0f - diff);
      out[t][static_cast<std::size_t>(c)] = std::exp(-(d * d) / 0.245f);
    }
  }
  return out;
}

float voiced_pct(const MelodyLine& line) {
  if (line.empty()) return 0.0f;
  const auto count = std::count_if(line.begin(), line.end(), voiced);
  return static_cast<float>(count) / static_cast<float>(line.size()) * 100.0f;
}

MelodyAnalysis compare_melody(const MelodyLine& a, const MelodyLine& b, std::span<const uint32_t> beats_a,
                              std::span<const uint32_t> beats_b, int32_t shift, std::span<const float> speeds) {
  const auto pa = melody_pitch_classes(a);
  const auto pb = melody_pitch_classes(b);
  const auto pbk = transpose_frames(pb, shift);
  const auto pbt = transpose_frames(pb, shift + 6);
  const std::vector<ChromaFrame> pbr(pbk.rbegin(), pbk.rend());

  // Chance: the best passage against B a tritone away and against B
  // reversed; then the real one.
  const std::span<const ChromaFrame> versions[] = {pbt, pbr, pbk};
  // The results keep the order of versions, so 0 and 1 are the chance cases and 2 is the real one.
  // All three have B's length, as the search expects.
  const auto best = detail::best_passages(pa, versions, speeds);
  float chance = 0.0f;
  for (std::size_t v = 0; v < 2; ++v) {
    if (best[v]) chance = std::max(chance, floor_at(best[v]->mean_similarity, 0.0f));
  }
  const auto& real = best[2];
  float excess = 0.0f;
  // The share of the room above chance that is used: 0.8 against a chance of 0.5 gives 0.6. The
  // floor keeps the divisor positive when chance is near 1.
  if (real) excess = clamp01((real->mean_similarity - chance) / floor_at(1.0f - chance, 0.001f));

  const float d_real = centred_diagonal_similarity(pa, pbk);
  const float d_chance = centred_diagonal_similarity(pa, pbt);
  const float diagonal = clamp01((d_real - d_chance) / floor_at(1.0f - d_chance, 0.001f));

  float span = 0.0f;
  if (real) {
    const float a_secs = static_cast<float>(real->a_end_frame - real->a_start_frame) * kFrameSecs;
    const float b_secs = static_cast<float>(real->b_end_frame - real->b_start_frame) * kFrameSecs;
    // The shorter side decides: 6 s or less counts nothing, 12 s half, 18 s or more fully.
    span = clamp01((std::min(a_secs, b_secs) - 6.0f) / 12.0f);
  }
  float match = std::min(100.0f, std::sqrt(clamp01(std::max(diagonal, excess * span))) * 100.0f);
  if (std::isnan(match)) match = 100.0f;

  const auto ba = beat_synchronous_chroma(pa, beats_a);
  const float r_score = qmax_match(ba, beat_synchronous_chroma(pbk, beats_b)).score;
  const float c_score = qmax_match(ba, beat_synchronous_chroma(pbt, beats_b)).score;
  const float cover = cover_score(r_score, c_score);

  MelodyAnalysis out;
  out.melody_match_pct = std::isnan(cover) ? match : std::max(match, cover);
  out.voiced_pct_a = voiced_pct(a);
  out.voiced_pct_b = voiced_pct(b);
  if (real) {
    TimestampWindow w;
    w.track_a_start_sec = static_cast<float>(real->a_start_frame) * kFrameSecs;
    w.track_a_end_sec = static_cast<float>(real->a_end_frame) * kFrameSecs;
    w.track_b_start_sec = static_cast<float>(real->b_start_frame) * kFrameSecs;
    w.track_b_end_sec = static_cast<float>(real->b_end_frame) * kFrameSecs;
    // Span is left out here, so a short passage can show a high similarity yet add little to the
    // match.
    w.similarity = std::sqrt(excess);
    w.window_similarity_pct = w.similarity * 100.0f;
    w.formatted_range = window_range_text(w.track_a_start_sec, w.track_a_end_sec, w.track_b_start_sec, w.track_b_end_sec);
    w.semitone_shift = shift;
    out.matching_passage = std::move(w);
  }
  out.melody_cover_pct = cover;
  return out;
}

}  // namespace quaverly
