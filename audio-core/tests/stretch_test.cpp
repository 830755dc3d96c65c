// Time stretching and pitch shifting: lengths, pitch, and agreement with the
// shared resampling kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

#include "quaverly/signal/fft.hpp"
#include "quaverly/signal/resample.hpp"
#include "quaverly/signal/stretch.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::pitch_shift;
using quaverly::time_stretch;
using quaverly::test::sine;

constexpr uint32_t kRate = 22050;

// Level over the half-open range [from, to); to must be greater than from, or the mean divides by
// zero.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0.0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

TEST(TimeStretch, RatiosWithinOneMillionthReturnTheInput) {
  const auto x = sine(330.0, 0.5, kRate);
  // The last two ratios are 5e-7 away from 1. The comparison is exact, so the samples must come
  // back unchanged, not merely close.
  for (const double r : {1.0, 1.0000005, 0.9999995}) {
    EXPECT_EQ(time_stretch(x, r), x) << r;
  }
}

TEST(TimeStretch, LengthFollowsTheRatioAndASineKeepsItsPitch) {
  const auto x = sine(440.0, 2.0, kRate, 0.5f);
  struct Case {
    double ratio;
    std::size_t length;
  };
  // The input has 44100 samples, so 1.25 gives 44100 * 1.25 = 55125.
  for (const Case c : {Case{2.0, 88200}, Case{0.5, 22050}, Case{1.25, 55125}, Case{0.8, 35280}}) {
    const auto y = time_stretch(x, c.ratio);
    ASSERT_EQ(y.size(), c.length) << c.ratio;
    EXPECT_NEAR(quaverly::test::zero_crossing_hz(y, kRate), 440.0, 2.0) << c.ratio;
    // The window-power normalisation keeps the level of a steady tone.
    EXPECT_NEAR(rms(y, y.size() / 4, 3 * y.size() / 4), 0.5 / std::sqrt(2.0), 0.02) << c.ratio;
  }
}

TEST(TimeStretch, AnOnsetMovesWithTheRatio) {
  // A tone that starts at 1 s starts at ratio seconds after stretching.
  std::vector<float> x(2 * kRate, 0.0f);
  const auto tone = sine(600.0, 1.0, kRate, 0.5f);
  std::copy(tone.begin(), tone.end(), x.begin() + kRate);
  for (const double r : {1.5, 0.8}) {
    const auto y = time_stretch(x, r);
    // Half the tone's amplitude of 0.5 counts as the onset. If the level is never reached, onset
    // ends at y.size(), about twice the expected position, and the check fails.
    std::size_t onset = 0;
    while (onset < y.size() && std::fabs(y[onset]) < 0.25f) ++onset;
    EXPECT_NEAR(static_cast<double>(onset), r * kRate, 512.0) << r;
  }
}

// The phase vocoder written out step by step, with every bin's phase held
// explicitly in double precision: the reference the engine must agree with.
std::vector<float> reference_stretch(const std::vector<float>& x, double r) {
  constexpr std::size_t N = 2048, B = 1025, H = 512;
  const double two_pi = 2.0 * std::numbers::pi;
  const auto n = static_cast<int64_t>(x.size());
  const auto L = static_cast<std::size_t>(std::llround(r * static_cast<double>(x.size())));
  // Enough synthesis hops to cover L plus the half-frame offset. The last frame starts at G * H
  // and ends at (G + 4) * H, inside buffers of (G + 5) * H.
  const std::size_t G = (L + H - 1) / H + 2;
  std::vector<double> w(N), omega(B);
  // The 32-bit window, so that both see the same spectra: near-equal
  // magnitudes (a tone's leakage at the top bins) must pick the same peaks.
  for (std::size_t i = 0; i < N; ++i) {
    w[i] = 0.5f * (1.0f - std::cos(static_cast<float>(two_pi * static_cast<double>(i) / N)));
  }
  for (std::size_t k = 0; k < B; ++k) omega[k] = k == 1024 ? std::numbers::pi : two_pi * static_cast<double>(k) / N;
  std::vector<double> out((G + 5) * H, 0.0), power((G + 5) * H, 0.0), prev_phi(B), prev_psi(B), phi(B), psi(B), mag(B);
  quaverly::RealFft fft(N);
  std::vector<float> frame(N), y(N);
  std::vector<std::complex<float>> spec(B);
  int64_t prev_p = 0;
  for (std::size_t j = 0; j <= G; ++j) {
    // Output frames are exactly H apart, while input positions are rounded: for r = 1.3 they are
    // 0, 394, 788, 1182, 1575, so the step varies between 394 and 393.
    const int64_t p = std::llround(static_cast<double>(j) * H / r);
    for (std::size_t i = 0; i < N; ++i) {
      // The frame is centred on p; positions before the start or past the end of the signal read
      // as zero.
      const int64_t at = p - 1024 + static_cast<int64_t>(i);
      frame[i] = at >= 0 && at < n ? x[static_cast<std::size_t>(at)] * static_cast<float>(w[i]) : 0.0f;
    }
    fft.forward(frame.data(), spec.data());
    for (std::size_t k = 0; k < B; ++k) {
      const float re = spec[k].real(), im = spec[k].imag();
      mag[k] = std::sqrt(re * re + im * im);  // the 32-bit magnitudes pick the peaks
      phi[k] = std::atan2(static_cast<double>(spec[k].imag()), static_cast<double>(spec[k].real()));
    }
    if (j == 0) {
      psi = phi;
    } else {
      // The phase step is measured over the real, rounded distance. The minimum of 1 keeps the
      // division below valid when two positions round to the same sample.
      const double h = static_cast<double>(std::max<int64_t>(p - prev_p, 1));
      std::vector<std::size_t> peaks;
      for (std::size_t k = 0; k < B; ++k) {
        // A peak must be strictly larger than up to two neighbours on either side, so equal
        // magnitudes disqualify each other and a silent frame has no peaks.
        bool is_peak = true;
        for (std::size_t m = k >= 2 ? k - 2 : 0; m <= std::min<std::size_t>(k + 2, 1024); ++m) {
          if (m != k && !(mag[k] > mag[m])) is_peak = false;
        }
        if (is_peak) peaks.push_back(k);
      }
      if (peaks.empty()) {
        // Without peaks every bin advances at its nominal frequency.
        for (std::size_t k = 0; k < B; ++k) psi[k] = prev_psi[k] + omega[k] * H;
      } else {
        for (const std::size_t k : peaks) {
          // The deviation from the bin's nominal advance, wrapped to the nearest turn, gives the
          // true frequency. For k = 100 and h = 256 the nominal advance is 12.5 turns; a measured
          // difference of pi + 0.1 leaves dw = 0.1, which grows to 0.2 over the 512-sample output
          // hop.
          const double d = (phi[k] - prev_phi[k]) - omega[k] * h;
          const double dw = d - two_pi * static_cast<double>(std::llround(d / two_pi));
          psi[k] = prev_psi[k] + (omega[k] + dw / h) * H;
        }
        for (std::size_t k = 0; k < B; ++k) {
          // Other bins follow their nearest peak and keep their phase offset from it, which
          // preserves the shape around the peak. Peaks are in ascending order and the comparison
          // is strict, so a tie goes to the lower one: bin 15 between peaks 10 and 20 follows 10.
          std::size_t q = peaks[0];
          for (const std::size_t c : peaks) {
            const auto dist = [k](std::size_t v) { return v > k ? v - k : k - v; };
            if (dist(c) < dist(q)) q = c;
          }
          if (q != k) psi[k] = psi[q] + (phi[k] - phi[q]);
        }
      }
    }
    // Saved only after psi is complete, since the peak update needs the previous frame's values.
    prev_phi = phi;
    prev_psi = psi;
    prev_p = p;
    for (std::size_t k = 0; k < B; ++k) {
      spec[k] = {static_cast<float>(mag[k] * std::cos(psi[k])), static_cast<float>(mag[k] * std::sin(psi[k]))};
    }
    // The first and last bins of a real signal's spectrum have no imaginary part.
    spec[0] = {spec[0].real(), 0.0f};
    spec[1024] = {spec[1024].real(), 0.0f};
    fft.inverse(spec.data(), y.data());
    for (std::size_t i = 0; i < N; ++i) {
      // The window is applied a second time here, so the matching weight to divide out is its
      // square.
      out[j * H + i] += y[i] * w[i] / N;
      power[j * H + i] += w[i] * w[i];
    }
  }
  std::vector<float> result(L);
  for (std::size_t t = 0; t < L; ++t) {
    // Frame 0 is centred on input sample 0, so output time 0 lies 1024 samples into the buffer.
    // Where almost no window power was added the result is zero instead of a division by a tiny
    // number.
    result[t] = power[t + 1024] > 0.001 ? static_cast<float>(out[t + 1024] / power[t + 1024]) : 0.0f;
  }
  return result;
}

TEST(TimeStretch, AgreesWithTheStepByStepReference) {
  // Two tones, a click train and a silent stretch (frames without peaks).
  std::vector<float> x(kRate, 0.0f);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The gap of 6001 samples is longer than a 2048-sample frame, so some frames are entirely zero
    // and take the branch without peaks.
    if (i < 9000 || i > 15000) {
      x[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 261.6 * t) +
                                0.2 * std::sin(2 * std::numbers::pi * 1318.5 * t) + (i % 2205 < 40 ? 0.4 : 0.0));
    }
  }
  for (const double r : {1.3, 0.85, 2.0}) {
    const auto got = time_stretch(x, r);
    const auto want = reference_stretch(x, r);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t t = 0; t < got.size(); ++t) ASSERT_NEAR(got[t], want[t], 1e-5f) << "r=" << r << " t=" << t;
  }
}

TEST(TimeStretch, DegenerateInput) {
  EXPECT_TRUE(time_stretch({}, 2.0).empty());
  const std::vector<float> one{0.25f};
  EXPECT_EQ(time_stretch(one, 1.2).size(), 1u);
  EXPECT_TRUE(time_stretch(one, 0.4).empty());  // round(0.4) = 0
  EXPECT_TRUE(time_stretch(one, std::numeric_limits<double>::quiet_NaN()).empty());
  EXPECT_TRUE(time_stretch(one, -2.0).empty());

  const std::vector<float> silence(10000, 0.0f);
  const auto y = time_stretch(silence, 1.7);
  ASSERT_EQ(y.size(), 17000u);
  for (const float v : y) ASSERT_EQ(v, 0.0f);
}

TEST(PitchShift, KeepsTheLengthAndMovesTheFrequency) {
  const auto x = sine(220.0, 1.0, kRate, 0.5f);
  // The expected frequency is 220 * 2^(s / 12): 440 Hz for 12 and 110 Hz for -12.
  for (const double s : {12.0, -12.0, 5.0, -3.0}) {
    const auto y = pitch_shift(x, s);
    ASSERT_EQ(y.size(), x.size()) << s;
    EXPECT_NEAR(quaverly::test::zero_crossing_hz(y, kRate) / (220.0 * std::exp2(s / 12.0)), 1.0, 0.01) << s;
  }
}

TEST(PitchShift, TinyShiftsCopyAndEmptyStaysEmpty) {
  const auto x = sine(220.0, 0.3, kRate);
  // This shift is a ratio of about 1.000029, outside the one-millionth band in which time_stretch
  // returns its input, so the exact copy depends on pitch_shift's own threshold.
  EXPECT_EQ(pitch_shift(x, 0.0005), x);
  EXPECT_EQ(pitch_shift(x, 0.0), x);
  EXPECT_TRUE(pitch_shift({}, 7.0).empty());
}

TEST(PitchShift, ResamplesWithTheSharedKernel) {
  // The stretched signal resampled output by output with `interpolate`.
  std::vector<float> x = sine(310.0, 0.4, kRate, 0.3f);
  const auto extra = sine(1250.0, 0.4, kRate, 0.2f);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += extra[i];
  for (const double s : {5.0, -7.0}) {
    const double p = std::exp2(s / 12.0);
    const auto y = time_stretch(x, p);
    const auto shifted = pitch_shift(x, s);
    // Rounding twice can make m differ from the input length: 8820 samples at s = -7 stretch to
    // 5887, and 5887 / p rounds to 8821. Outputs from m onwards, if there are any, are expected to
    // be zero.
    const auto m = static_cast<std::size_t>(std::llround(static_cast<double>(y.size()) / p));
    ASSERT_EQ(shifted.size(), x.size());
    for (std::size_t k = 0; k < x.size(); ++k) {
      const float expected = k < m ? quaverly::interpolate(y, k, y.size(), 1.0 / p) : 0.0f;
      ASSERT_NEAR(shifted[k], expected, 2e-5f) << "s=" << s << " k=" << k;
    }
  }
}

}  // namespace
