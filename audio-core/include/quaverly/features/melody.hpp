#pragma once
// Predominant pitch per spectral frame by harmonic summation on a 20-cent
// grid, voicing by peak-to-median salience, Viterbi through voiced runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quaverly/features/features.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

inline constexpr std::size_t kPitchCandidates = 256;  // note 45 + 0.2 c, c = 0..255
inline constexpr std::size_t kMaxFrameCandidates = 5;

using PitchSaliences = std::array<float, kPitchCandidates>;

struct PitchCandidate {
  float pitch = 0.0f;     // MIDI note number
  float strength = 0.0f;  // ln(salience / frame's largest salience), <= 0
};

// Up to five candidates, strongest first.
struct FrameCandidates {
  std::array<PitchCandidate, kMaxFrameCandidates> items{};
  std::size_t count = 0;
};

// Saliences of one magnitude frame; none when the frame is silent.
std::optional<PitchSaliences> pitch_salience(std::span<const float> frame, uint32_t n_fft, uint32_t sample_rate);

// Voicing and the strongest local maxima; count 0 when unvoiced.
FrameCandidates frame_candidates(const PitchSaliences& saliences);

namespace detail {

// The 129th smallest of the saliences in the NaN-last order (-0 and +0 as
// equals, so either may come back), and the largest: a NaN if any is.
struct SalienceLevels {
  float median = 0.0f, peak = 0.0f;
};
SalienceLevels salience_levels(const PitchSaliences& saliences);

// The largest of +0 and a magnitude frame's values, NaNs passed over (what
// std::max folded from 0 gives): the frame's scale for its saliences.
float frame_peak(std::span<const float> frame);

}  // namespace detail

// Smoothest strong path through each run of frames that have candidates.
MelodyLine track_runs(std::span<const FrameCandidates> frames);

// One entry per frame of the spectrogram. Never fails.
MelodyLine melody_line(const Spectrogram& spec);

}  // namespace quaverly
