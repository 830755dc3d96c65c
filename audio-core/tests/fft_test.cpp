/*
 * Checks the real-input Fourier transforms in a chain: RealFft is measured against a direct
 * double-precision sum, and RealFftBatch is then measured against RealFft. Inputs are seeded
 * noise, so every run sees the same samples for a given standard library. Errors are judged
 * relative to the largest bin, while a marker value in the output buffers shows which bins were
 * written. The inverse is checked for its scale of n, for leaving its input intact and for leaving
 * nothing behind that a later forward transform picks up.
 */
#include "quaverly/signal/fft.hpp"
#include "quaverly/signal/fft_batch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace quaverly {
namespace {

// Computes only bins 0 to n / 2, since for real input the others are their complex conjugates. The
// cost grows with n squared, about 34 million terms at 8192.
std::vector<std::complex<double>> naive_dft(const std::vector<float>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k <= n / 2; ++k) {
    std::complex<double> acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // The angle repeats every n steps, so taking k * i modulo n changes nothing mathematically
      // but keeps the argument within one turn, where its rounding error stays small.
      const double a = -2.0 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
      acc += static_cast<double>(x[i]) * std::complex<double>(std::cos(a), std::sin(a));
    }
    out[k] = acc;
  }
  return out;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = dist(rng);
  return x;
}

TEST(RealFft, ForwardMatchesADirectDft) {
  for (std::size_t n : {2048u, 8192u}) {
    const auto x = noise(n, static_cast<unsigned>(n));
    RealFft fft(n);
    std::vector<std::complex<float>> bins(n / 2 + 1);
    fft.forward(x.data(), bins.data());
    const auto ref = naive_dft(x);
    double worst = 0.0, scale = 0.0;
    for (std::size_t k = 0; k < ref.size(); ++k) {
      // Dividing by the largest bin, not by each bin's own size, keeps a bin that happens to be
      // near zero from turning ordinary rounding into a huge relative error.
      worst = std::max(worst, std::abs(std::complex<double>(bins[k]) - ref[k]));
      scale = std::max(scale, std::abs(ref[k]));
    }
    EXPECT_LT(worst / scale, 1e-5) << n;

    // Filling the transform's own buffer gives the same bins.
    std::copy(x.begin(), x.end(), fft.input());
    std::vector<std::complex<float>> direct(n / 2 + 1);
    fft.forward_input(direct.data(), n / 2 + 1);
    EXPECT_EQ(direct, bins) << n;

    // A prefix of the bins is the same prefix, and the rest is left alone.
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1859},
                              n / 2, n / 2 + 1, n}) {
      // A value the buffer is filled with beforehand, so any bin still holding it was not written.
      const std::complex<float> untouched{7.0f, -7.0f};
      std::vector<std::complex<float>> part(n / 2 + 1, untouched);
      fft.forward(x.data(), part.data(), count);
      for (std::size_t k = 0; k < part.size(); ++k) {
        // Counts above n / 2 + 1, such as n itself, must stop at the last bin: the buffer has no
        // room for more. Equality is exact because asking for fewer bins may not alter the ones
        // returned.
        ASSERT_EQ(part[k], k < count ? bins[k] : untouched) << n << " " << count << " " << k;
      }
    }
  }
}

TEST(RealFftBatch, EachInputGetsItsOwnTransform) {
  // Batches of one to four different inputs, each against RealFft's bins:
  // a prefix of them in out[j], nothing written past it or for unused inputs.
  for (std::size_t n : {2048u, 8192u}) {
    RealFftBatch batch(n);
    RealFft single(n);
    // The larger size asks for a partial prefix and the smaller for every bin, so both ways of
    // ending the output are covered.
    const std::size_t count = n == 8192 ? 1859 : n / 2 + 1;
    for (std::size_t used = 1; used <= RealFftBatch::kWidth; ++used) {
      std::vector<std::vector<float>> x;
      std::vector<std::vector<std::complex<float>>> out;
      std::complex<float>* outs[RealFftBatch::kWidth];
      const std::complex<float> untouched{7.0f, -7.0f};
      // Buffers are made for unused slots as well, so that a write to one of them shows up as a
      // changed marker.
      for (std::size_t j = 0; j < RealFftBatch::kWidth; ++j) {
        x.push_back(noise(n, static_cast<unsigned>(100 * used + j)));
        out.emplace_back(n / 2 + 1, untouched);
        outs[j] = out[j].data();
      }
      for (std::size_t j = 0; j < used; ++j) std::copy(x[j].begin(), x[j].end(), batch.input(j));
      batch.forward_inputs(used, outs, count);
      for (std::size_t j = 0; j < RealFftBatch::kWidth; ++j) {
        std::vector<std::complex<float>> want(n / 2 + 1);
        single.forward(x[j].data(), want.data());
        double worst = 0.0, scale = 0.0;
        for (std::size_t k = 0; k < want.size(); ++k) {
          // Covers both the slots beyond used and the bins beyond count; neither may be touched.
          if (j >= used || k >= count) {
            ASSERT_EQ(out[j][k], untouched) << n << " " << used << " " << j << " " << k;
            continue;
          }
          worst = std::max(worst, std::abs(std::complex<double>(out[j][k]) - std::complex<double>(want[k])));
          scale = std::max(scale, std::abs(std::complex<double>(want[k])));
        }
        // An unused slot has gathered no error and no scale, and 0 / 0 is NaN, which would fail
        // the comparison.
        if (j < used) {
          EXPECT_LT(worst / scale, 1e-6) << n << " " << used << " " << j;
        }
      }
    }
  }
}

TEST(RealFft, InverseIsUnnormalised) {
  const std::size_t n = 2048;
  const auto x = noise(n, 3);
  RealFft fft(n);
  std::vector<std::complex<float>> bins(n / 2 + 1);
  fft.forward(x.data(), bins.data());
  const auto kept = bins;
  std::vector<float> back(n);
  fft.inverse(bins.data(), back.data());
  EXPECT_EQ(bins, kept);  // the caller's bins survive
  // The round trip returns 2048 times the input, so this tolerance is about one millionth of the
  // full scale.
  for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], static_cast<float>(n) * x[i], 2e-3f) << i;

  // An impulse's spectrum is flat, and a flat spectrum inverts to n * impulse.
  std::vector<float> impulse(n, 0.0f);
  // With a single 1 at sample 0, every bin is 1. Inverting sums 2048 ones at sample 0, while at
  // the other samples the terms cancel.
  impulse[0] = 1.0f;
  fft.forward(impulse.data(), bins.data());
  for (const auto& b : bins) ASSERT_NEAR(std::abs(b), 1.0f, 1e-6f);
  fft.inverse(bins.data(), back.data());
  EXPECT_NEAR(back[0], static_cast<float>(n), 1e-3f);
  EXPECT_NEAR(back[1], 0.0f, 1e-3f);
}

TEST(RealFft, EdgeBinsOfRealInputHaveNoImaginaryPart) {
  // Leave junk in the transform's working memory first: a spectrum whose
  // edge bins carry imaginary parts, run through the inverse.
  const std::size_t n = 2048;
  RealFft fft(n);
  std::vector<std::complex<float>> bins(n / 2 + 1, {1.0f, 5.0f});
  std::vector<float> out(n);
  fft.inverse(bins.data(), out.data());
  const auto x = noise(n, 11);
  fft.forward(x.data(), bins.data());
  // Exactly zero, with no tolerance: bin 0 is the plain sum of the samples and bin n / 2 their sum
  // with alternating signs, both real. The 5.0f left by the inverse must not show through.
  EXPECT_EQ(bins[0].imag(), 0.0f);
  EXPECT_EQ(bins[n / 2].imag(), 0.0f);
}

}  // namespace
}  // namespace quaverly
