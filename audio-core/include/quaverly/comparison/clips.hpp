#pragma once
// The five listening clips of one matching passage: A's passage, B's passage
// brought to A's tempo and lined up with it, B in A's key, and both moved
// half-way towards each other's key. 22,050 Hz mono.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/tasks.hpp"
#include "quaverly/timestamp_window.hpp"

namespace quaverly {

struct OverlapClips {
  std::vector<float> a;
  std::vector<float> b;
  std::vector<float> b_transposed;
  std::vector<float> a_mid;
  std::vector<float> b_mid;
  int64_t sync_offset = 0;  // samples B was moved by to line up with A
  float sync_alignment_ms = 0.0f;
};

// The five clips' names, in the order hosts hand them on: the worker's
// "audio" message members, the command line's file names (with ".wav").
inline constexpr std::array<const char*, 5> kClipNames = {"a", "b", "b_transposed", "a_mid", "b_mid"};

// The five clips' samples, in kClipNames order.
inline std::array<const std::vector<float>*, 5> clip_samples(const OverlapClips& clips) {
  return {&clips.a, &clips.b, &clips.b_transposed, &clips.a_mid, &clips.b_mid};
}

// A window longer than 30 s in A is cut to its first 30 s of A and the same
// share of its B part.
TimestampWindow capped_window(const TimestampWindow& window);

// One value per 64-sample block (the last block may be shorter): how much the
// block's energy rose over the previous block's, 0 for the first block.
std::vector<float> energy_flux(std::span<const float> signal);

struct SyncedClips {
  std::vector<float> a;
  std::vector<float> b;
  int64_t offset = 0;  // samples; positive when B's start was cut
};

// Cuts both clips so their onsets line up (a search of about +-1.5 s over
// the first 20 s) and they have equal length. An empty clip returns both
// unchanged with offset 0.
SyncedClips sync_clips(std::span<const float> a, std::span<const float> b);

// The factor that brings B's tempo to A's: tB/tA, 2tB/tA or tB/(2tA),
// whichever lies in [0.8, 1.25] and is nearest 1; 1 when none does or a tempo
// is not positive.
double tempo_ratio(float tempo_a_bpm, float tempo_b_bpm);

// Only the window's four times are read. `shift` maps B's key onto A's
// (semitones). Never fails; missing audio gives
// empty clips. `tasks` may make the three transpositions at once. Without
// `transpositions` only the two synced clips and their alignment are made
// (all that the report reads), the transposed ones left empty.
OverlapClips make_overlap_clips(std::span<const float> signal_a, std::span<const float> signal_b,
                                const TimestampWindow& window, int32_t shift, float tempo_a_bpm, float tempo_b_bpm,
                                const TaskRunner& tasks = {}, bool transpositions = true);

}  // namespace quaverly
