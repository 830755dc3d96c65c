#pragma once
// Pulse and groove: onset envelopes, tempo, drum pattern on the beat grid
// and the comparison of two tracks' rhythm.
#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

// 60 * 22050 / 512: analysis frames per minute.
inline constexpr float kFramesPerMinute = 2583.984375f;

using DrumPattern = std::array<float, 48>;  // 3 bands x 16 sixteenth steps

// The report's rhythm block.
struct RhythmAnalysis {
  float bpm_track_a = 0.0f;
  float bpm_track_b = 0.0f;
  float apparent_bpm_track_a = 0.0f;
  float apparent_bpm_track_b = 0.0f;
  float bpm_ratio = 0.0f;
  float tempo_alignment_pct = 0.0f;
  float perceptual_tactus_match_pct = 0.0f;
  std::string metric_relationship_label;
  std::string apparent_beat_explanation;
  float groove_similarity_pct = 0.0f;
  float pattern_match_pct = 0.0f;  // set by the caller from pattern_similarity
};

// The tempo one would tap along at: 120 for 0, negative or non-finite
// tempos, otherwise doubled or halved into [75, 150].
float apparent_tempo(float bpm);

// Profile of frames [start, end). A range beyond the frame count is clamped.
RhythmProfile analyse_rhythm(const Spectrogram& spec, std::size_t start, std::size_t end);

// Bass, middle and top onset envelopes, each peaking at 1; none under 8 frames.
std::vector<std::vector<float>> band_onset_envelopes(const Spectrogram& spec);

// One bar of the three bands folded over the whole track at the given tempo.
DrumPattern drum_pattern(std::span<const std::vector<float>> envelopes, std::size_t frame_count, float tempo_bpm);

// Best cosine of the two patterns over shifts by whole beats, in [0, 1].
float pattern_similarity(const DrumPattern& a, const DrumPattern& b);

// Everything but pattern_match_pct, which the caller fills in.
RhythmAnalysis compare_rhythm(const RhythmProfile& a, const RhythmProfile& b);

}  // namespace quaverly
