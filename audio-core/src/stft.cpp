/*
 * Turns samples into a magnitude spectrogram: overlapping windowed frames of kFftSize samples,
 * each transformed and stored as one row of kBins magnitudes.
 */
#include "quaverly/stft.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "quaverly/fft.hpp"

namespace quaverly {

Spectrogram spectrogram(std::span<const float> samples) {
  std::vector<float> padded;
  // Short input is zero-padded to exactly one frame; padded lives outside the block because
  // samples then views it.
  if (samples.size() < kFftSize) {
    padded.assign(kFftSize, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    samples = padded;
  }

  std::vector<float> window(kFftSize);
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // Symmetric Hann window: dividing by kFftSize - 1 makes both end weights 0.
    window[i] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFftSize - 1))));
  }

  Spectrogram spec;
  spec.n_frames = frame_count_for(samples.size());
  spec.frames.resize(spec.n_frames * kBins);

  RealFft fft(kFftSize);
  std::vector<float> frame(kFftSize);
  std::vector<std::complex<float>> bins(kBins);
  for (std::size_t t = 0; t < spec.n_frames; ++t) {
    // No bounds check here: frame_count_for must keep t * kHop + kFftSize within the input.
    const float* src = samples.data() + t * kHop;
    for (std::size_t i = 0; i < kFftSize; ++i) frame[i] = src[i] * window[i];
    fft.forward(frame.data(), bins.data());
    float* mag = spec.frames.data() + t * kBins;
    for (std::size_t k = 0; k < kBins; ++k) {
      const float re = bins[k].real();
      const float im = bins[k].imag();
      mag[k] = std::sqrt(re * re + im * im);
    }
  }
  return spec;
}

}  // namespace quaverly
