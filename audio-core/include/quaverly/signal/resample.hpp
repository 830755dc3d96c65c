#pragma once
// The system's own 33-tap windowed-sinc resampler towards 22,050 Hz.
#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace quaverly {

inline constexpr int kResampleHalfTaps = 16;
inline constexpr int kResampleTaps = 2 * kResampleHalfTaps + 1;

struct ResampleKernel {
  std::array<float, kResampleTaps> weights{};
  float sum = 0.0f;
};

// Kernel for fractional phase phi (0 <= phi < 1) and cutoff in cycles per
// input sample: a Blackman-windowed sinc, weights for taps -16..16.
ResampleKernel make_resample_kernel(float phi, float cutoff);

// Cutoff for ratio = output rate / input rate.
float resample_cutoff(double ratio);

// Computes output samples of a band-limited interpolation at a fixed ratio,
// caching one kernel per distinct phase.
class Interpolator {
 public:
  explicit Interpolator(double ratio);

  // Output sample j from the input samples that are held in `held`, whose
  // first element is input sample `held_base`; `received` is the count of
  // input samples that exist.
  float at(std::span<const float> held, uint64_t held_base, uint64_t j, uint64_t received);

  double ratio() const { return ratio_; }
  float cutoff() const { return cutoff_; }
  std::size_t cached_kernels() const { return cache_.size(); }

  // The kernel of phase phi, made once and cached.
  const ResampleKernel& kernel_for(float phi);

 private:

  double ratio_;
  float cutoff_;
  std::unordered_map<uint32_t, ResampleKernel> cache_;
  // Most inputs repeat one phase or cycle through few; skip the map then.
  uint32_t last_key_ = 0;
  const ResampleKernel* last_kernel_ = nullptr;
};

// One-shot output sample j of `input` resampled by `ratio` (own cache).
float interpolate(std::span<const float> input, uint64_t j, uint64_t received, double ratio);

class StreamResampler {
 public:
  // expected_output_len pre-sizes the output (0 when unknown); callers bound
  // it by what the input could hold, as a header may lie.
  StreamResampler(uint32_t input_rate, std::size_t expected_output_len);

  void push(std::span<const float> samples);
  std::vector<float> finish();

  double ratio() const { return interp_.ratio(); }
  float cutoff() const { return interp_.cutoff(); }
  std::size_t held_input() const { return buffer_.size(); }
  std::size_t cached_kernels() const { return interp_.cached_kernels(); }

 private:
  uint64_t first_input_needed() const;

  Interpolator interp_;
  bool pass_through_;
  bool half_rate_;  // 44.1 kHz: output j sits exactly on input 2j
  std::vector<float> buffer_;
  uint64_t buffer_base_ = 0;
  uint64_t received_ = 0;
  uint64_t next_output_ = 0;
  std::vector<float> output_;
  std::vector<float> even_, odd_;  // scratch of the 44.1 kHz path
};

}  // namespace quaverly

namespace quaverly {

// Moves a signal by `semitones` (up when positive) at unchanged length: a
// time stretch by 2^(semitones / 12) resampled back with the kernel above,
// then padded or cut to the input's length. Below 0.001 semitones, a copy.
std::vector<float> pitch_shift(std::span<const float> samples, double semitones);

}  // namespace quaverly
