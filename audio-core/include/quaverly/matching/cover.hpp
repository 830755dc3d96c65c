#pragma once
// Key-shift choice and the beat-level cover match: beat-synchronous chroma,
// 8-beat embeddings, the cross-recurrence Qmax path and the cover score.
// All functions are pure and total; short input gives the zero results.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/tasks.hpp"

namespace quaverly {

inline constexpr std::size_t kEmbedBeats = 8;
using EmbeddedVector = std::array<float, 12 * kEmbedBeats>;

struct QmaxMatch {
  uint32_t a_start = 0;  // first window of the path in A (beat-synchronous frame)
  uint32_t a_end = 0;    // last window + 8: exclusive end in beat frames
  uint32_t b_start = 0;
  uint32_t b_end = 0;
  float score = 0.0f;  // roughly the beats along the longest shared path
};

// Sum of the frames divided by their count; zero for no frames.
ChromaFrame mean_chroma(std::span<const ChromaFrame> frames);

// Cosine of two profiles: 0 when the norm product is at most 1e-6, clamped to
// [0, 1].
float profile_cosine(const ChromaFrame& a, const ChromaFrame& b);

// Semitones (0..11) to transpose B up by to match A, starting from the key
// hint (tonic_a - tonic_b) and trying the three best mean-profile rotations.
// `tasks` may try the candidates at once; the choice is the same.
int choose_key_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b,
                     const TaskRunner& tasks = {});

// Both whole tracks' mean chroma: evidence of the shift that needs no beats,
// whichever stretches of the tracks are compared.
struct TrackProfiles {
  ChromaFrame a{};
  ChromaFrame b{};
};

// The same choice decided on beat-synchronous chroma (beats are frame
// indices of a and b), so that it holds when the two tempos differ; the
// frame-rate choice above when either side has fewer than
// kMinKeyShiftBeats beat frames. `profiles`, when given, stand for the
// tracks' profiles in place of the means of a and b (the best rotation of
// them joins the candidates).
inline constexpr std::size_t kMinKeyShiftBeats = 16;
int choose_key_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b,
                     std::span<const uint32_t> beats_a, std::span<const uint32_t> beats_b,
                     const std::optional<TrackProfiles>& profiles = std::nullopt, const TaskRunner& tasks = {});

// One unit-length frame per pair of consecutive beats (frames b_k..b_k+1-1).
std::vector<ChromaFrame> beat_synchronous_chroma(std::span<const ChromaFrame> chroma, std::span<const uint32_t> beats);

// Vectors of 8 consecutive frames, unit length; n - 7 of them (none under 8).
std::vector<EmbeddedVector> embed_frames(std::span<const ChromaFrame> frames);

// Longest shared path of two beat-synchronous sequences (cross recurrence of
// the mutual nearest tenth, Qmax recurrence, traceback).
QmaxMatch qmax_match(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b);

// Cover score 0..100 from the real (R) and chance (C) Qmax scores.
float cover_score(float real, float chance);

// Many matches of one query: the query's layout and every working buffer are
// made once and reused (the cohort lookup runs hundreds of matches).
class QmaxMatcher {
 public:
  explicit QmaxMatcher(std::span<const ChromaFrame> query);
  QmaxMatch match(std::span<const ChromaFrame> b);

 private:
  std::vector<ChromaFrame> query_;
  std::vector<float> query_scale_;  // 1 / norm of each query window
  bool query_finite_ = true;
  std::vector<float> b_by_class_, b_scale_;
  std::vector<uint8_t> bins_, bins_t_;
  std::vector<float> products_, sim_, row_thr_, col_thr_, select_, q_, gap_;
};

namespace detail {

// Key-shift candidates: the hint, then the first three rotations by mean
// profile score (highest first, smaller shift first on ties), without repeats.
std::vector<int> key_shift_candidates(const ChromaFrame& mean_a, const ChromaFrame& mean_b, int hint);

// Shifts 0..11 by how well B's mean profile moved up by each matches A's,
// best first (smaller shift first on ties).
std::array<int, 12> profile_order(const ChromaFrame& mean_a, const ChromaFrame& mean_b);

// A later candidate replaces the running best only by a clear margin.
bool clearly_better(float value, float best);

// How far the measure's best must stand above the better of the key hint
// and the best profile rotation to overrule both. Leads of other shifts
// between unrelated tracks, or under beats that drift across the chords,
// stay below it; the true shift lined up beat by beat leads by more.
inline constexpr float kDecisiveShiftMargin = 0.02f;

// The shift chosen from the candidates' measured values (in candidate
// order, the hint first): the clearly best one when the key hint or the best
// profile rotation is it, or when it beats the better of those two by more
// than kDecisiveShiftMargin; otherwise that better one.
int settle_key_shift(std::span<const int> candidates, std::span<const float> values, int hint, int profile);

// Best mean cosine (each clamped to [0, 1]) along a diagonal of two
// beat-synchronous sequences, over the diagonals that overlap at least half
// the shorter one; 0 when either is empty.
float beat_diagonal_similarity(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b);

}  // namespace detail

}  // namespace quaverly
