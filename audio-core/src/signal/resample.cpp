#include "quaverly/signal/resample.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <numbers>

#include "quaverly/signal/stretch.hpp"
#include "avx2_clones.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr std::size_t kMaxCachedKernels = 65536;

// The cache key: the phase's exact bit pattern (std::bit_cast is missing
// from the WebAssembly build's C++ library).
uint32_t phase_key(float phi) {
  uint32_t key;
  std::memcpy(&key, &phi, sizeof key);
  return key;
}

float tap_weight(int t, float phi, float cutoff) {
  const float d = static_cast<float>(t) - phi;
  const float arg = 2.0f * cutoff * d;
  float s = 1.0f;
  if (std::fabs(arg) >= 1e-6f) {
    const float x = kPi * arg;
    s = std::sin(x) / x;
  }
  const float u = d / static_cast<float>(kResampleHalfTaps);
  if (std::fabs(u) > 1.0f) return 0.0f;
  const float v = (u + 1.0f) / 2.0f;
  const float window = 0.42f - 0.5f * std::cos(2.0f * kPi * v) + 0.08f * std::cos(4.0f * kPi * v);
  return s * window;
}

// A weighted sum divided by its weights' sum; nothing where the weights
// (nearly) cancel. Also lane by lane, for a vector of sums with one total.
template <class V>
V normalised(V weighted, float weights) {
  return std::fabs(weights) > 1e-6f ? weighted / weights : V{};
}

// ((l0 + l4) + (l1 + l5)) + ((l2 + l6) + (l3 + l7)): the lane order of
// every 33-tap sum here (the 33rd term comes last), in three vector
// additions.
QUAVERLY_VEC_INLINE float lanes_sum(vec::f32x8 l) {
  using f32x4 = vec::f32x4;
  const f32x4 h = __builtin_shufflevector(l, l, 0, 1, 2, 3) + __builtin_shufflevector(l, l, 4, 5, 6, 7);
  const f32x4 p = __builtin_shufflevector(h, h, 0, 2, 0, 2) + __builtin_shufflevector(h, h, 1, 3, 1, 3);
  return p[0] + p[1];
}

// 33-tap dot product in eight fixed lanes (the lane order is part of the
// result, identical in every build); inlined, so it takes the instruction
// set of its caller.
QUAVERLY_VEC_INLINE float dot33(const float* w, const float* x) {
  using vec::f32x8;
  f32x8 lane{};
  for (int base = 0; base < 32; base += 8) lane += vec::load<f32x8>(w + base) * vec::load<f32x8>(x + base);
  return lanes_sum(lane) + w[32] * x[32];
}

// out[m] = normalised(dot33(k.weights, src + 2 m), k.sum) for m < count, a
// block of outputs at a time (a vector's lanes) with every output's terms
// added in dot33's order. The samples are split into even and odd ones
// first, so that each tap reads the block's samples as one contiguous
// vector. Eight outputs a block natively; four in WebAssembly, where eight
// rows of eight-lane sums would need all sixteen 128-bit registers and more.
#if defined(__wasm_simd128__)
using HalfRateBlock = vec::f32x4;
#else
using HalfRateBlock = vec::f32x8;
#endif

QUAVERLY_AVX2_CLONES void half_rate_outputs(const ResampleKernel& k, const float* src, std::size_t count, float* out,
                                            std::vector<float>& even, std::vector<float>& odd) {
  using V = HalfRateBlock;
  constexpr std::size_t kWidth = sizeof(V) / sizeof(float);
  const float* w = k.weights.data();
  const std::size_t blocks = count / kWidth;
  if (blocks > 0) {
    // Output m reads src[2m .. 2m + 32]: even samples up to kWidth blocks
    // + 15, odd ones up to kWidth blocks + 14.
    even.resize(kWidth * blocks + kResampleHalfTaps);
    odd.resize(kWidth * blocks + kResampleHalfTaps - 1);
    for (std::size_t j = 0; j < even.size(); ++j) even[j] = src[2 * j];
    for (std::size_t j = 0; j < odd.size(); ++j) odd[j] = src[2 * j + 1];
    const auto tap = [&](std::size_t b, int t) {
      return vec::load<V>((t % 2 == 0 ? even.data() : odd.data()) + kWidth * b + t / 2);
    };
    // The weights spread over whole vectors once, outside the block loop;
    // the tap loops unrolled so the eight sums stay in registers.
    V weights[kResampleTaps];
    for (int t = 0; t < kResampleTaps; ++t) weights[t] = vec::broadcast<V>(w[t]);
    for (std::size_t b = 0; b < blocks; ++b) {
      V lane[8];
#pragma GCC unroll 8
      for (int l = 0; l < 8; ++l) lane[l] = V{} + weights[l] * tap(b, l);
#pragma GCC unroll 3
      for (int base = 8; base < 32; base += 8) {
#pragma GCC unroll 8
        for (int l = 0; l < 8; ++l) lane[l] += weights[base + l] * tap(b, base + l);
      }
      const V y = (((lane[0] + lane[4]) + (lane[1] + lane[5])) + ((lane[2] + lane[6]) + (lane[3] + lane[7]))) +
                  weights[32] * tap(b, 32);
      vec::store(out + kWidth * b, normalised(y, k.sum));
    }
  }
  for (std::size_t m = kWidth * blocks; m < count; ++m) out[m] = normalised(dot33(w, src + 2 * m), k.sum);
}

}  // namespace

ResampleKernel make_resample_kernel(float phi, float cutoff) {
  ResampleKernel k;
  for (int t = -kResampleHalfTaps; t <= kResampleHalfTaps; ++t) {
    const float w = tap_weight(t, phi, cutoff);
    k.weights[static_cast<std::size_t>(t + kResampleHalfTaps)] = w;
    k.sum += w;
  }
  return k;
}

float resample_cutoff(double ratio) {
  return ratio < 1.0 ? static_cast<float>(0.45 * ratio) : 0.45f;
}

Interpolator::Interpolator(double ratio) : ratio_(ratio), cutoff_(resample_cutoff(ratio)) {}

const ResampleKernel& Interpolator::kernel_for(float phi) {
  const uint32_t key = phase_key(phi);
  auto it = cache_.find(key);
  if (it == cache_.end()) {
    if (cache_.size() >= kMaxCachedKernels) {
      // Cache full: compute into a scratch slot that is never looked up.
      static thread_local ResampleKernel scratch;
      scratch = make_resample_kernel(phi, cutoff_);
      last_kernel_ = nullptr;
      return scratch;
    }
    it = cache_.emplace(key, make_resample_kernel(phi, cutoff_)).first;
  }
  // unordered_map never moves its elements, so the pointer stays valid.
  last_key_ = key;
  last_kernel_ = &it->second;
  return it->second;
}

float Interpolator::at(std::span<const float> held, uint64_t held_base, uint64_t j, uint64_t received) {
  const double x = static_cast<double>(j) / ratio_;
  // x is never negative, so truncation is the floor (and one instruction).
  const auto i0 = static_cast<int64_t>(x);
  const float phi = static_cast<float>(x - static_cast<double>(i0));

  float y = 0.0f;
  float weight_sum = 0.0f;
  if (i0 - kResampleHalfTaps >= 0 && i0 + kResampleHalfTaps < static_cast<int64_t>(received)) {
    const bool repeat = last_kernel_ != nullptr && phase_key(phi) == last_key_;
    const ResampleKernel& k = repeat ? *last_kernel_ : kernel_for(phi);
    const float* src = held.data() + (i0 - kResampleHalfTaps - static_cast<int64_t>(held_base));
    y = dot33(k.weights.data(), src);
    weight_sum = k.sum;
  } else {
    for (int t = -kResampleHalfTaps; t <= kResampleHalfTaps; ++t) {
      const int64_t i = i0 + t;
      if (i < 0 || i >= static_cast<int64_t>(received)) continue;
      const float w = tap_weight(t, phi, cutoff_);
      y += w * held[static_cast<std::size_t>(i - static_cast<int64_t>(held_base))];
      weight_sum += w;
    }
  }
  return normalised(y, weight_sum);
}

float interpolate(std::span<const float> input, uint64_t j, uint64_t received, double ratio) {
  Interpolator interp(ratio);
  return interp.at(input, 0, j, received);
}

StreamResampler::StreamResampler(uint32_t input_rate, std::size_t expected_output_len)
    : interp_(22050.0 / static_cast<double>(std::max<uint32_t>(input_rate, 1))),
      pass_through_(input_rate == 22050),
      half_rate_(input_rate == 44100) {
  output_.reserve(expected_output_len);
}

uint64_t StreamResampler::first_input_needed() const {
  const auto centre = static_cast<int64_t>(static_cast<double>(next_output_) / interp_.ratio());
  return static_cast<uint64_t>(std::max<int64_t>(centre - kResampleHalfTaps, 0));
}

void StreamResampler::push(std::span<const float> samples) {
  received_ += samples.size();
  if (pass_through_) {
    output_.insert(output_.end(), samples.begin(), samples.end());
    return;
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  const double ratio = interp_.ratio();
  if (half_rate_) {
    // Every output has phase 0, so away from the start one kernel serves
    // them all: the interpolator's own sum, without its per-sample set-up.
    const ResampleKernel& k = interp_.kernel_for(0.0f);
    while (2 * next_output_ < static_cast<uint64_t>(kResampleHalfTaps) &&
           2 * next_output_ + kResampleHalfTaps < received_) {
      output_.push_back(interp_.at(buffer_, buffer_base_, next_output_, received_));
      ++next_output_;
    }
    // Outputs below `ready` have all their 33 inputs.
    const uint64_t ready = received_ > static_cast<uint64_t>(kResampleHalfTaps)
                               ? (received_ - kResampleHalfTaps + 1) / 2
                               : 0;
    if (2 * next_output_ >= static_cast<uint64_t>(kResampleHalfTaps) && next_output_ < ready) {
      const auto count = static_cast<std::size_t>(ready - next_output_);
      const std::size_t at = output_.size();
      output_.resize(at + count);
      const float* src = buffer_.data() + (2 * next_output_ - kResampleHalfTaps - buffer_base_);
      half_rate_outputs(k, src, count, output_.data() + at, even_, odd_);
      next_output_ = ready;
    }
  }
  while (static_cast<uint64_t>(static_cast<double>(next_output_) / ratio) + kResampleHalfTaps <
         received_) {
    output_.push_back(interp_.at(buffer_, buffer_base_, next_output_, received_));
    ++next_output_;
  }
  // Above 32 x 22,050 Hz one output step spans more than the 33 taps, so the
  // next output may need nothing received yet: then all that is held goes.
  const uint64_t oldest = std::min(first_input_needed(), received_);
  if (oldest > buffer_base_ && oldest - buffer_base_ > buffer_.size() / 2) {
    const auto drop = static_cast<std::ptrdiff_t>(oldest - buffer_base_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
    buffer_base_ = oldest;
  }
}

std::vector<float> StreamResampler::finish() {
  if (!pass_through_) {
    const auto total = static_cast<uint64_t>(std::llround(interp_.ratio() * static_cast<double>(received_)));
    output_.reserve(total);
    while (next_output_ < total) {
      output_.push_back(interp_.at(buffer_, buffer_base_, next_output_, received_));
      ++next_output_;
    }
    output_.resize(total);
  }
  return std::move(output_);
}

}  // namespace quaverly

// Pitch shifting: the time stretch followed by one pass of the kernel above.
// A shift's ratio 2^(s/12) puts nearly every output on its own phase, so a
// kernel cache would miss every time; the kernel is instead built per output
// from per-tap tables and two angle pairs, the same weights as
// make_resample_kernel up to float rounding.
namespace quaverly {
namespace {

constexpr double kPiD = std::numbers::pi;

class KernelBuilder {
 public:
  explicit KernelBuilder(float cutoff) : cutoff_(cutoff) {
    for (int i = 0; i < kResampleTaps; ++i) {
      const int t = i - kResampleHalfTaps;
      tap_[i] = static_cast<float>(t);
      const double a = kPiD * 2.0 * static_cast<double>(cutoff) * t;
      sin_a_[i] = static_cast<float>(std::sin(a));
      cos_a_[i] = static_cast<float>(std::cos(a));
      const double b = kPiD * t / kResampleHalfTaps;
      sin_b_[i] = static_cast<float>(std::sin(b));
      cos_b_[i] = static_cast<float>(std::cos(b));
    }
  }

  // Weights of taps -16..16 for phase phi:
  //   sin(pi 2c (t - phi)) / (pi 2c (t - phi)) by angle subtraction, and the
  //   Blackman window 0.42 - 0.5 cos(2 pi v) + 0.08 cos(4 pi v) with
  //   v = (u + 1) / 2, u = (t - phi) / 16, which is 0.34 + 0.5 C + 0.16 C^2
  //   for C = cos(pi u); eight taps per vector.
  // The caller passes sin and cos of pi 2c phi (sp, cp) and of pi phi / 16
  // (sq, cq).
  QUAVERLY_VEC_INLINE void build(float phi, float sp, float cp, float sq, float cq, std::array<float, kResampleTaps>& w) const {
    for (int base = 0; base < kResampleTaps - 1; base += 8) vec::store(&w[base], weights8(base, phi, sp, cp, sq, cq));
    w[kResampleTaps - 1] = last_weight(phi, sp, cp, sq, cq);
  }

  // sum(w * x) and sum(w) over the 33 samples at x with the weights of
  // build(), in one pass with the weights kept in registers.
  QUAVERLY_VEC_INLINE void weighted_sum(float phi, float sp, float cp, float sq, float cq, const float* x, float& acc,
                                        float& total) const {
    using vec::f32x8;
    f32x8 lane{}, wlane{};
    for (int base = 0; base < kResampleTaps - 1; base += 8) {
      const f32x8 wv = weights8(base, phi, sp, cp, sq, cq);
      lane += wv * vec::load<f32x8>(x + base);
      wlane += wv;
    }
    const int last = kResampleTaps - 1;
    const float w_last = last_weight(phi, sp, cp, sq, cq);
    acc = lanes_sum(lane) + w_last * x[last];
    total = lanes_sum(wlane) + w_last;
  }

 private:
  // Weights of taps base .. base + 7 (base a multiple of 8 below 32).
  QUAVERLY_VEC_INLINE vec::f32x8 weights8(int base, float phi, float sp, float cp, float sq, float cq) const {
    using vec::f32x8;
    using vec::i32x8;
    using vec::load;
    const f32x8 c = load<f32x8>(&cos_b_[base]) * cq + load<f32x8>(&sin_b_[base]) * sq;
    const f32x8 window = 0.34f + 0.5f * c + 0.16f * c * c;
    const f32x8 arg = 2.0f * cutoff_ * (load<f32x8>(&tap_[base]) - phi);
    // At the centre taps this may divide by zero: only taps 0 and 1 (d = -phi,
    // 1 - phi) can come within 1e-6 of d = 0, and there the weight is the
    // window alone.
    const f32x8 sinc =
        (load<f32x8>(&sin_a_[base]) * cp - load<f32x8>(&cos_a_[base]) * sp) / (std::numbers::pi_v<float> * arg);
    const f32x8 magnitude = (f32x8)((i32x8)arg & 0x7fffffff);
    f32x8 w = vec::select(magnitude < 1e-6f, window, sinc * window);
    // u = (-16 - phi) / 16 lies outside the window once phi > 0.
    if (base == 0 && phi > 0.0f) w[0] = 0.0f;
    return w;
  }

  // Weight of tap 16, the last.
  QUAVERLY_VEC_INLINE float last_weight(float phi, float sp, float cp, float sq, float cq) const {
    const int last = kResampleTaps - 1;
    const float c = cos_b_[last] * cq + sin_b_[last] * sq;
    const float window = 0.34f + 0.5f * c + 0.16f * c * c;
    const float sinc = (sin_a_[last] * cp - cos_a_[last] * sp) / (std::numbers::pi_v<float> * (2.0f * cutoff_ * (tap_[last] - phi)));
    return sinc * window;
  }

  float cutoff_;
  std::array<float, kResampleTaps> tap_{}, sin_a_{}, cos_a_{}, sin_b_{}, cos_b_{};
};

}  // namespace

QUAVERLY_AVX2_CLONES std::vector<float> pitch_shift(std::span<const float> samples, double semitones) {
  if (samples.empty()) return {};
  if (!(std::fabs(semitones) >= 0.001)) return {samples.begin(), samples.end()};
  const double p = std::exp2(semitones / 12.0);
  const std::vector<float> y = time_stretch(samples, p);

  std::vector<float> out(samples.size(), 0.0f);
  if (y.empty()) return out;
  const double ratio = 1.0 / p;
  const auto m = static_cast<std::size_t>(std::llround(ratio * static_cast<double>(y.size())));
  const std::size_t keep = std::min(m, out.size());
  const float cutoff = resample_cutoff(ratio);
  const KernelBuilder kernels(cutoff);
  const auto received = static_cast<int64_t>(y.size());
  std::array<float, kResampleTaps> w{};

  // The kernel's two angles, pi 2c phi and pi phi / 16, advance by a fixed
  // step per output (one less when phi wraps past 1): rotate them instead of
  // calling sin and cos for every output, and start afresh every 256 outputs
  // so that rounding cannot build up.
  const double alpha = kPiD * 2.0 * static_cast<double>(cutoff), beta = kPiD / kResampleHalfTaps;
  const double step = 1.0 / ratio;
  const double frac_step = step - std::floor(step);
  struct Turn {
    double c, s;
  };
  const auto turn_of = [](double angle) { return Turn{std::cos(angle), std::sin(angle)}; };
  const Turn a_step = turn_of(alpha * frac_step), a_wrap = turn_of(alpha * (frac_step - 1.0));
  const Turn b_step = turn_of(beta * frac_step), b_wrap = turn_of(beta * (frac_step - 1.0));
  const auto rotate = [](Turn& t, const Turn& by) { t = {t.c * by.c - t.s * by.s, t.s * by.c + t.c * by.s}; };
  Turn ta{1.0, 0.0}, tb{1.0, 0.0};
  double prev_phase = 0.0;

  for (std::size_t k = 0; k < keep; ++k) {
    const double x = static_cast<double>(k) / ratio;
    const double floor_x = std::floor(x);
    const auto i0 = static_cast<int64_t>(floor_x);
    const double phase = x - floor_x;
    const auto phi = static_cast<float>(phase);
    if (k % 256 == 0) {
      ta = turn_of(alpha * phase);
      tb = turn_of(beta * phase);
    } else {
      const bool wrapped = phase - prev_phase < frac_step - 0.5;
      rotate(ta, wrapped ? a_wrap : a_step);
      rotate(tb, wrapped ? b_wrap : b_step);
    }
    prev_phase = phase;
    const auto sp = static_cast<float>(ta.s), cp = static_cast<float>(ta.c);
    const auto sq = static_cast<float>(tb.s), cq = static_cast<float>(tb.c);
    float acc = 0.0f;
    float weight_sum = 0.0f;
    if (i0 - kResampleHalfTaps >= 0 && i0 + kResampleHalfTaps < received) {
      kernels.weighted_sum(phi, sp, cp, sq, cq, y.data() + (i0 - kResampleHalfTaps), acc, weight_sum);
    } else {
      kernels.build(phi, sp, cp, sq, cq, w);
      for (int t = 0; t < kResampleTaps; ++t) {
        const int64_t i = i0 + t - kResampleHalfTaps;
        if (i < 0 || i >= received) continue;
        acc += w[t] * y[static_cast<std::size_t>(i)];
        weight_sum += w[t];
      }
    }
    out[k] = normalised(acc, weight_sum);
  }
  return out;
}

}  // namespace quaverly
