/*
 * Turns one channel of samples into a magnitude spectrogram. Overlapping or adjacent stretches,
 * kHop samples apart, are multiplied by a Hann window, transformed in batches and reduced to
 * absolute values, so the phase is lost. The frames lie one after another in spec.frames, kBins
 * values each.
 */
#include "quaverly/signal/stft.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "quaverly/signal/fft_batch.hpp"

namespace quaverly {

Spectrogram spectrogram(std::span<const float> samples) {
  std::vector<float> padded;
  // A signal shorter than one window gets zeros at its end. The padded buffer is declared outside
  // the branch because samples then points into it.
  if (samples.size() < kFftSize) {
    padded.assign(kFftSize, 0.0f);
    std::copy(samples.begin(), samples.end(), padded.begin());
    samples = padded;
  }

  std::vector<float> window(kFftSize);
  for (std::size_t i = 0; i < kFftSize; ++i) {
    // Dividing by kFftSize - 1 brings the window to zero at both ends.
    window[i] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kFftSize - 1))));
  }

  Spectrogram spec;
  spec.n_frames = frame_count_for(samples.size());
  spec.frames.resize(spec.n_frames * kBins);

  // Four frames at a time: side by side where the transforms run so.
  RealFftBatch fft(kFftSize);
  constexpr std::size_t kBatch = RealFftBatch::kWidth;
  std::vector<std::complex<float>> bins(kBatch * kBins);
  std::complex<float>* outs[kBatch];
  for (std::size_t j = 0; j < kBatch; ++j) outs[j] = bins.data() + j * kBins;
  for (std::size_t first = 0; first < spec.n_frames; first += kBatch) {
    // The last batch may be partly filled: ten frames at a width of four run as 4, 4 and 2.
    const std::size_t used = std::min(kBatch, spec.n_frames - first);
    for (std::size_t j = 0; j < used; ++j) {
      const float* src = samples.data() + (first + j) * kHop;
      float* frame = fft.input(j);
      for (std::size_t i = 0; i < kFftSize; ++i) frame[i] = src[i] * window[i];
    }
    fft.forward_inputs(used, outs, kBins);
    for (std::size_t j = 0; j < used; ++j) {
      const std::complex<float>* frame_bins = outs[j];
      float* mag = spec.frames.data() + (first + j) * kBins;
      for (std::size_t k = 0; k < kBins; ++k) {
        const float re = frame_bins[k].real();
        const float im = frame_bins[k].imag();
        mag[k] = std::sqrt(re * re + im * im);
      }
    }
  }
  return spec;
}

}  // namespace quaverly
