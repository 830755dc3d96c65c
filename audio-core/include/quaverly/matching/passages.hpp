#pragma once
// Borrowed passages: stretches of at least six seconds over which one track
// follows the other, in several keys and at several playback speeds; the
// harmony passage search, its reversed-B chance control, and the melody
// comparison built on the same search.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/timestamp_window.hpp"

namespace quaverly {

// Analysis frames summed into one pooled frame.
inline constexpr std::size_t kPoolFrames = 4;
// Shortest passage, in pooled frames (about six seconds).
inline constexpr std::size_t kMinPassagePooled = 65;
// A per-shift list longer than this is cut to its best kPassageListKeep.
inline constexpr std::size_t kPassageListCap = 8192;
inline constexpr std::size_t kPassageListKeep = 4096;
// Passage jobs search at most this many shifts (one octave).
inline constexpr std::size_t kMaxPassageShifts = 12;

struct Passage {
  uint32_t a_start_frame = 0;  // analysis frames, end exclusive
  uint32_t a_end_frame = 0;
  uint32_t b_start_frame = 0;
  uint32_t b_end_frame = 0;
  float mean_similarity = 0.0f;  // mean pooled-frame cosine along the stretch
  float score = 0.0f;            // accumulated excess over the 0.25 baseline
  int32_t semitone_shift = 0;    // shift applied to B
};

bool operator==(const Passage& x, const Passage& y);

// The melody comparison's result.
struct MelodyAnalysis {
  float melody_match_pct = 0.0f;
  float voiced_pct_a = 0.0f;
  float voiced_pct_b = 0.0f;
  std::optional<TimestampWindow> matching_passage;
  float melody_cover_pct = 0.0f;
};

// Sums of 4 consecutive frames (the last group may hold fewer), mean-centred,
// each scaled to unit length when its norm exceeds 1e-9.
std::vector<ChromaFrame> pool_frames(std::span<const ChromaFrame> frames);

// One 12-value frame per melody frame: zeros where unvoiced, otherwise a
// Gaussian bump around the pitch class (circular distance). A pitch that is
// not a finite number counts as unvoiced.
std::vector<ChromaFrame> melody_pitch_classes(const MelodyLine& line);

// Voiced frames / all frames x 100 (0 for an empty line). Frames whose pitch
// is not finite count as unvoiced, as in melody_pitch_classes.
float voiced_pct(const MelodyLine& line);

// Passages of a against b transposed by each shift, at each speed in
// [0.5, 2.0] (others are skipped). One list per shift, in shift order; each
// list in the order found (by speed, line, then position along the line);
// whenever a list grows past 8192 after a line it is cut to its 4096
// highest scores (stably sorted, so highest first from then on).
std::vector<std::vector<Passage>> find_passages(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                                                std::span<const int32_t> shifts, std::span<const float> speeds);

// At most k passages, highest score first (stable), skipping any that an
// already kept one overlaps by more than half in A and in B.
std::vector<Passage> select_passages(std::span<const Passage> list, std::size_t k);

// The harmony passage job: shifts first .. end - 1 (at most 12 of them), B
// reversed in time for the chance control; keeps 2 per shift when reversed,
// 6 otherwise, concatenated in shift order.
std::vector<Passage> harmony_passages(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                                      bool reverse_b, std::span<const float> speeds, int32_t first_shift,
                                      int32_t end_shift);

// The melody comparison of two melody lines (a track's own, or a separated
// vocal line) with the two tracks' beats, B transposed by `shift`.
MelodyAnalysis compare_melody(const MelodyLine& a, const MelodyLine& b, std::span<const uint32_t> beats_a,
                              std::span<const uint32_t> beats_b, int32_t shift, std::span<const float> speeds);

namespace detail {

// find_passages; allow_avx2 false keeps to the portable code path even where
// the processor has AVX2 (both give the same bits).
std::vector<std::vector<Passage>> find_passages(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                                                std::span<const int32_t> shifts, std::span<const float> speeds,
                                                bool allow_avx2);

}  // namespace detail

}  // namespace quaverly
