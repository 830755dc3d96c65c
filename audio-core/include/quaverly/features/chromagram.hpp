#pragma once
// Tuned, smoothed pitch-class profiles on the analysis frame grid, from a
// long (8192-point) transform centred on each spectral frame.
#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/signal/fft_batch.hpp"

namespace quaverly {

inline constexpr std::size_t kChromaFftSize = 8192;
// Window of frame k starts at 512k - 3072, so it is centred on sample
// 512k + 1024, the centre of spectral frame k.
inline constexpr std::ptrdiff_t kChromaLead = 3072;
inline constexpr std::size_t kChromaTopBin = 1857;            // floor(5000 * 8192 / 22050)
inline constexpr std::size_t kChromaMagnitudes = kChromaTopBin + 2;  // bins 0..1858
inline constexpr std::size_t kChromaLowPeakBin = 20;
inline constexpr std::size_t kChromaHighPeakBin = 1856;
inline constexpr float kChromaBinHz = 22050.0f / 8192.0f;  // 2.691650390625, exact

// Tuned pitch-class split of each transform bin 0..1857.
struct PitchClassMap {
  std::array<uint8_t, kChromaTopBin + 1> lower{};
  std::array<uint8_t, kChromaTopBin + 1> upper{};
  std::array<float, kChromaTopBin + 1> fraction{};
  // Consecutive peak bins (20..1856) sharing one lower class, so a frame
  // sums each stretch before touching the 12 classes.
  struct Run {
    uint16_t first_bin;
    uint16_t end_bin;  // exclusive
  };
  std::vector<Run> runs;
};

// Windowed 8192-point magnitudes of one track's frames. Holds the plan,
// the window and the buffers so every frame reuses them.
class ChromaSpectra {
 public:
  explicit ChromaSpectra(std::span<const float> samples);

  static constexpr std::size_t kBatch = RealFftBatch::kWidth;

  std::size_t frame_count() const { return n_frames_; }
  // Magnitudes of bins 0..1858 of frame k; valid until the next call.
  std::span<const float> frame_spectrum(std::size_t k);
  // The same for up to kBatch frames at once, which is cheaper where the
  // transforms run side by side: spectrum(j) then holds frames[j]'s, until
  // the next call.
  void frame_spectra(std::span<const std::size_t> frames);
  std::span<const float> spectrum(std::size_t j) const;

 private:
  std::span<const float> samples_;
  std::size_t n_frames_;
  RealFftBatch fft_;
  std::vector<float> window_;
  std::vector<std::complex<float>> bins_;  // kBatch frames' bins, one after another
  std::vector<float> magnitudes_;         // the same for their magnitudes
  bool huge_samples_ = false;  // squared magnitudes could overflow
};

// Tuning offset in semitones, in [-0.5, 0.5]: the magnitude-weighted
// circular mean of spectral peaks' deviations from the 440 Hz grid, read
// from every eighth frame. 0 when there are no peaks.
float estimate_tuning(ChromaSpectra& spectra);
float estimate_tuning(std::span<const float> samples);

PitchClassMap pitch_class_map(float tuning);

// One unsmoothed frame: unit length, or all zero when the frame is silent
// within bins 20..1856.
ChromaFrame raw_chroma(ChromaSpectra& spectra, std::size_t k, const PitchClassMap& map);

// Centred five-frame moving average, each result scaled to unit length.
std::vector<ChromaFrame> smooth_chroma(std::span<const ChromaFrame> frames);

// The smoothed chromagram of a mono 22,050 Hz signal, one frame per
// spectral frame. Never fails.
std::vector<ChromaFrame> compute_chromagram(std::span<const float> samples);

}  // namespace quaverly
