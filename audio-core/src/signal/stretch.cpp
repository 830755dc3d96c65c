#include "quaverly/signal/stretch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>

#include "quaverly/signal/fft.hpp"
#include "avx2_clones.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

constexpr std::size_t kN = 2048;
constexpr std::size_t kHalf = kN / 2;
constexpr std::size_t kBinCount = kN / 2 + 1;
constexpr std::size_t kSynthesisHop = 512;
constexpr std::size_t kPeakReach = 2;
constexpr std::size_t kRegionPad = 8;
constexpr float kPowerFloor = 0.001f;
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kInvTwoPi = 1.0 / kTwoPi;

int64_t round_half_away(double x) { return static_cast<int64_t>(std::llround(x)); }

// Nearest integer, halves away from zero, without a library call; for the
// small magnitudes of phase turns.
// (trunc rather than a cast to an integer, so that it vectorises; adding 0
// turns the -0 of trunc(-0.3) into the +0 the integer gave.)
double round_small(double x) { return std::trunc(x + (x < 0.0 ? -0.5 : 0.5)) + 0.0; }

// The angle reduced to about (-pi, pi]: phases are only ever used through cos
// and sin, and keeping them small keeps 32-bit values precise over long
// signals.
double wrap_phase(double a) { return a - kTwoPi * round_small(a * kInvTwoPi); }

// The squared windows of frames 0 .. frames - 1 (frame j starting at
// j * 512) summed at sample t, in frame order, as overlap-adding them would.
float window_power_sum(const std::vector<float>& window_power, std::size_t t, std::size_t frames) {
  const std::size_t last = std::min(t / kSynthesisHop, frames - 1);
  const std::size_t first = t >= kN ? (t - kN) / kSynthesisHop + 1 : 0;
  float sum = 0.0f;
  for (std::size_t j = first; j <= last; ++j) sum += window_power[t - j * kSynthesisHop];
  return sum;
}

float phase_of(std::complex<float> z) { return std::atan2(z.imag(), z.real()); }

}  // namespace

QUAVERLY_AVX2_CLONES std::vector<float> time_stretch(std::span<const float> samples, double ratio) {
  const std::size_t n = samples.size();
  const double out_len = ratio * static_cast<double>(n);
  if (n == 0 || !(out_len >= 0.5)) return {};
  // Beyond this the accumulators could not be held anyway.
  if (out_len > static_cast<double>(std::numeric_limits<int32_t>::max())) return {};
  if (std::fabs(ratio - 1.0) < 1e-6) return {samples.begin(), samples.end()};
  const auto length = static_cast<std::size_t>(round_half_away(out_len));

  const std::size_t frames = (length + kSynthesisHop - 1) / kSynthesisHop + 2 + 1;  // j = 0..G
  const std::size_t acc_len = (frames - 1 + 5) * kSynthesisHop;

  std::vector<float> window(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    window[i] = 0.5f * (1.0f - std::cos(static_cast<float>(kTwoPi * static_cast<double>(i) / kN)));
  }
  // w / 2048 is exact (a power of two), so y * (w / 2048) equals y * w / 2048.
  std::vector<float> scaled_window(kN), window_power(kN);
  for (std::size_t i = 0; i < kN; ++i) {
    scaled_window[i] = window[i] / static_cast<float>(kN);
    window_power[i] = window[i] * window[i];
  }
  // Bin k advances by omega_k * 512 = k * pi / 2 per synthesis hop.
  std::vector<double> omega(kBinCount);
  for (std::size_t k = 0; k < kBinCount; ++k) omega[k] = kTwoPi * static_cast<double>(k) / kN;
  omega[kBinCount - 1] = std::numbers::pi;

  RealFft fft(kN);
  std::vector<float> frame(kN);
  std::vector<float> synth(kN);
  std::vector<std::complex<float>> spec(kBinCount), prev_spec(kBinCount), out_spec(kBinCount);
  std::vector<float> mag(kBinCount + 2 * kPeakReach, -1.0f);  // padded on both sides
  std::vector<uint8_t> is_peak(kBinCount);

  // Synthesis phase = rotation + analysis phase for every bin; bins locked to
  // one peak share its rotation, so only peaks need angles.
  // Padded so that a region's whole-vector stores may run past the last bin.
  std::vector<float> rot(kBinCount + kRegionPad, 0.0f), prev_rot(kBinCount + kRegionPad, 0.0f);
  std::vector<std::complex<float>> turn(kBinCount + kRegionPad);
  std::vector<std::size_t> peaks;
  peaks.reserve(kBinCount);
  std::vector<float> peak_rot(kBinCount), peak_prev_rot(kBinCount);
  // Padded to whole vectors of eight.
  std::vector<float> peak_zr(kBinCount + 8, 0.0f), peak_zi(kBinCount + 8, 0.0f), peak_angle(kBinCount + 8);
  std::vector<double> peak_advance(kBinCount), peak_omega(kBinCount);
  std::vector<float> out(acc_len, 0.0f);

  const auto in_len = static_cast<int64_t>(n);
  int64_t prev_pos = 0;
  for (std::size_t j = 0; j < frames; ++j) {
    const int64_t pos = round_half_away(static_cast<double>(j) * kSynthesisHop / ratio);
    // Frame samples [lo, hi) exist in the input; the rest read as zero.
    const int64_t first = pos - static_cast<int64_t>(kHalf);
    const auto lo = static_cast<std::size_t>(std::clamp<int64_t>(-first, 0, kN));
    const auto hi = static_cast<std::size_t>(std::clamp<int64_t>(in_len - first, 0, kN));
    std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(lo), 0.0f);
    if (lo < hi) {
      // Plain pointers, so that the product vectorises.
      const float* src = samples.data() + (first + static_cast<int64_t>(lo));
      const float* win = window.data() + lo;
      float* dst = frame.data() + lo;
      for (std::size_t i = 0; i < hi - lo; ++i) dst[i] = src[i] * win[i];
    }
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(std::max(lo, hi)), frame.end(), 0.0f);
    fft.forward(frame.data(), spec.data());
    for (std::size_t k = 0; k < kBinCount; ++k) {
      const float re = spec[k].real(), im = spec[k].imag();
      mag[k + kPeakReach] = std::sqrt(re * re + im * im);
    }

    if (j == 0) {
      std::fill(rot.begin(), rot.end(), 0.0f);
      std::fill(turn.begin(), turn.end(), std::complex<float>(1.0f, 0.0f));
    } else {
      const double hop = static_cast<double>(std::max<int64_t>(pos - prev_pos, 1));
      const double inv_hop = 1.0 / hop;
      // A peak is louder than both neighbours on each side; the padding
      // (-1, below any magnitude) stands in for bins past either end.
      const float* m = mag.data() + kPeakReach;
      for (std::size_t k = 0; k < kBinCount; ++k) {
        is_peak[k] = static_cast<uint8_t>((m[k] > m[k - 1]) & (m[k] > m[k - 2]) & (m[k] > m[k + 1]) & (m[k] > m[k + 2]));
      }
      // Compacted without a branch: peaks fall at unpredictable bins.
      peaks.resize(kBinCount);
      std::size_t peak_count = 0;
      for (std::size_t k = 0; k < kBinCount; ++k) {
        peaks[peak_count] = k;
        peak_count += is_peak[k];
      }
      peaks.resize(peak_count);
      if (peaks.empty()) {
        for (std::size_t k = 0; k < kBinCount; ++k) {
          const double prev_psi = static_cast<double>(prev_rot[k]) + phase_of(prev_spec[k]);
          const double psi = prev_psi + omega[k] * kSynthesisHop;
          rot[k] = static_cast<float>(wrap_phase(psi - phase_of(spec[k])));
          turn[k] = {std::cos(rot[k]), std::sin(rot[k])};
        }
      } else {
        // Each peak: its previous synthesis phase advanced by its measured
        // frequency over the synthesis hop. The measured advance phi - phi'
        // comes from one angle, that of X conj(X'); whole turns do not
        // matter once the deviation is wrapped.
        // The products peak by peak, their angles eight at a time, then the
        // phase arithmetic over all peaks at once, which vectorises.
        for (std::size_t i = 0; i < peaks.size(); ++i) {
          const std::size_t k = peaks[i];
          const float a = spec[k].real(), b = spec[k].imag();
          const float c = prev_spec[k].real(), d = prev_spec[k].imag();
          peak_zr[i] = a * c + b * d;
          peak_zi[i] = b * c - a * d;
          peak_omega[i] = omega[k];
          peak_prev_rot[i] = prev_rot[k];
        }
        for (std::size_t i = 0; i < peaks.size(); i += 8) {
          vec::store(peak_angle.data() + i, vec::atan2<vec::f32x8, vec::i32x8>(vec::load<vec::f32x8>(peak_zi.data() + i),
                                                                              vec::load<vec::f32x8>(peak_zr.data() + i)));
        }
        for (std::size_t i = 0; i < peaks.size(); ++i) {
          const std::size_t k = peaks[i];
          peak_advance[i] = std::fabs(peak_zr[i]) + std::fabs(peak_zi[i]) > 1e-30f
                                ? static_cast<double>(peak_angle[i])
                                : static_cast<double>(phase_of(spec[k])) - phase_of(prev_spec[k]);
        }
        for (std::size_t i = 0; i < peaks.size(); ++i) {
          const double advance = peak_advance[i];
          const double dev = advance - peak_omega[i] * hop;
          const double dev_wrapped = dev - kTwoPi * round_small(dev * kInvTwoPi);
          // psi - phi = (psi' - phi') - (phi - phi') + (omega + dev / hop) * 512
          peak_rot[i] = static_cast<float>(wrap_phase(static_cast<double>(peak_prev_rot[i]) - advance +
                                                      (peak_omega[i] + dev_wrapped * inv_hop) * kSynthesisHop));
        }
        // Every bin follows its nearest peak, the lower one on a tie: peak i
        // owns the bins up to the midpoint between it and peak i + 1. Regions
        // are short, so each is written in whole vectors; what runs past its
        // end is written over by the next region (or lands in the padding).
        std::size_t from = 0;
        for (std::size_t i = 0; i < peaks.size(); ++i) {
          const std::size_t to = i + 1 < peaks.size() ? (peaks[i] + peaks[i + 1]) / 2 + 1 : kBinCount;
          const float r = peak_rot[i];
          const vec::f32x8 r8 = vec::broadcast<vec::f32x8>(r);
          const float c = std::cos(r), sn = std::sin(r);
          const vec::f32x8 t4 = {c, sn, c, sn, c, sn, c, sn};
          for (std::size_t k = from; k < to; k += 8) vec::store(rot.data() + k, r8);
          float* turn_floats = reinterpret_cast<float*>(turn.data());
          for (std::size_t k = from; k < to; k += 4) vec::store(turn_floats + 2 * k, t4);
          from = to;
        }
      }
    }

    for (std::size_t k = 0; k < kBinCount; ++k) {
      // Written out: std::complex's operator* carries a slow NaN-recovery path.
      const float a = spec[k].real(), b = spec[k].imag(), c = turn[k].real(), d = turn[k].imag();
      out_spec[k] = {a * c - b * d, a * d + b * c};
    }
    out_spec[0] = {out_spec[0].real(), 0.0f};
    out_spec[kBinCount - 1] = {out_spec[kBinCount - 1].real(), 0.0f};
    fft.inverse(out_spec.data(), synth.data());

    float* o = out.data() + j * kSynthesisHop;
    for (std::size_t i = 0; i < kN; ++i) o[i] += synth[i] * scaled_window[i];

    std::swap(spec, prev_spec);
    std::swap(rot, prev_rot);

    prev_pos = pos;
  }

  // Where all four overlapping frames exist (from sample 3 * 512 up to the
  // last frame's start), the window powers repeat every 512 samples: the same
  // four terms in the same order.
  constexpr std::size_t kOverlap = kN / kSynthesisHop;
  std::array<float, kSynthesisHop> periodic{};
  for (std::size_t r = 0; r < kSynthesisHop; ++r) {
    periodic[r] = window_power_sum(window_power, (kOverlap - 1) * kSynthesisHop + r, kOverlap);
  }
  const std::size_t full_from = (kOverlap - 1) * kSynthesisHop, full_to = frames * kSynthesisHop;
  // Normalised in place: sample t reads the accumulator kHalf further on,
  // which no earlier step has overwritten.
  const auto normalise = [&](std::size_t t, float pw) { out[t] = pw > kPowerFloor ? out[t + kHalf] / pw : 0.0f; };
  const std::size_t mid_from = std::min(length, full_from > kHalf ? full_from - kHalf : 0);
  const std::size_t mid_to = std::max(mid_from, std::min(length, full_to > kHalf ? full_to - kHalf : 0));
  for (std::size_t t = 0; t < mid_from; ++t) normalise(t, window_power_sum(window_power, t + kHalf, frames));
  // The periodic stretch one period at a time; the division is made for every
  // sample (a vector of them) and dropped where the power is too low.
  for (std::size_t t = mid_from; t < mid_to;) {
    const std::size_t r0 = (t + kHalf) % kSynthesisHop;
    const std::size_t count = std::min(kSynthesisHop - r0, mid_to - t);
    float* dst = out.data() + t;
    const float* src = dst + kHalf;
    const float* pw = periodic.data() + r0;
    for (std::size_t i = 0; i < count; ++i) {
      const float q = src[i] / pw[i];
      dst[i] = pw[i] > kPowerFloor ? q : 0.0f;
    }
    t += count;
  }
  for (std::size_t t = mid_to; t < length; ++t) normalise(t, window_power_sum(window_power, t + kHalf, frames));
  out.resize(length);
  return out;
}

}  // namespace quaverly
