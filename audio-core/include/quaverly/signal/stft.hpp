#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/features/grid.hpp"

namespace quaverly {

// Magnitude spectrogram on the analysis grid, frames stored contiguously.
struct Spectrogram {
  std::vector<float> frames;  // n_frames x 1025 magnitudes, frame after frame
  std::size_t n_frames = 0;
  uint32_t hop = kHop;
  uint32_t n_fft = kFftSize;
  uint32_t sample_rate = kAnalysisRate;

  std::span<const float> frame(std::size_t t) const { return {frames.data() + t * kBins, kBins}; }
};

// Hann-windowed 2048-point magnitudes every 512 samples. Never fails; a
// signal shorter than 2048 samples is zero-padded to one frame.
Spectrogram spectrogram(std::span<const float> samples);

}  // namespace quaverly
