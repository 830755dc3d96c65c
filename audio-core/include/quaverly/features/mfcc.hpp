#pragma once
// How a stretch of a track sounds: MFCC statistics, spectral centroid and
// roll-off, a brightness line and a histogram of timbre words.
#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "quaverly/features/features.hpp"
#include "quaverly/signal/stft.hpp"
#include "quaverly/features/timbre_tables.hpp"

namespace quaverly {

using MfccVector = std::array<float, kMfccCoefficients>;

struct FrameTimbre {
  MfccVector mfcc{};
  float centroid_hz = 0.0f;
  float rolloff_hz = 0.0f;
};

// The report's timbre block: two section profiles compared.
struct TimbreAnalysis {
  float mfcc_similarity = 0.0f;
  float spectral_centroid_delta_hz = 0.0f;
  float spectral_rolloff_delta_hz = 0.0f;
  float texture_match_pct = 0.0f;
  std::string warmth_vs_brightness_contrast;
};

FrameTimbre frame_mfcc(std::span<const float> frame, const MelFilterBank& bank, uint32_t n_fft, uint32_t sample_rate);

// Histogram of the nearest reference timbre of each 8-frame block.
std::array<float, kTimbreWords> timbre_words(std::span<const MfccVector> frames);

std::string describe_brightness(float centroid_hz);

// Profile of frames [start, end). A range beyond the frame count is clamped.
TimbreProfile analyse_timbre(const Spectrogram& spec, std::size_t start, std::size_t end);

TimbreAnalysis compare_timbre(const TimbreProfile& a, const TimbreProfile& b);

}  // namespace quaverly
