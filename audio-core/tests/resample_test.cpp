/*
 * Tests the streaming resampler to 22,050 Hz for output length, behaviour at the edges, accuracy
 * on tones, independence from chunk size, bounded input storage and kernel weights. Most checks go
 * through resample_all, which pushes the input in pieces and takes the output from finish(). Tests
 * that ask about cached kernels or held input drive a StreamResampler themselves, because those
 * questions are put before the stream is finished.
 */
#include "quaverly/signal/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "test_audio.hpp"

namespace quaverly {
namespace {

// chunk must be above zero or the loop never advances. The last piece may be shorter, and an empty
// input goes straight to finish().
std::vector<float> resample_all(uint32_t rate, const std::vector<float>& input, std::size_t chunk) {
  StreamResampler r(rate, 0);
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    r.push(std::span<const float>(input).subspan(pos, std::min(chunk, input.size() - pos)));
  }
  return r.finish();
}

// The length is in * 22050 / rate, and the fractional cases here go up: 3 samples at 44,100 Hz
// make 1.5, so 2 outputs, and a single sample makes 0.5 but still yields 1.
TEST(Resample, LengthsFollowTheRatio) {
  const struct {
    uint32_t rate;
    std::size_t in;
    std::size_t out;
  } cases[] = {
      {44100, 441000, 220500}, {48000, 48000, 22050}, {8000, 8000, 22050},
      {44100, 1, 1},           {44100, 3, 2},         {22050, 12345, 12345},
      {96000, 7, 2},           {11025, 5, 10},
  };
  for (const auto& c : cases) {
    const auto out = resample_all(c.rate, std::vector<float>(c.in, 0.25f), 4096);
    EXPECT_EQ(out.size(), c.out) << c.rate << " Hz, " << c.in << " samples";
  }
}

// Near either end the kernel reaches past the input. Counting the absent samples as zeros would
// make the output sag below 0.7 there.
TEST(Resample, ConstantStaysConstantAtTheEdges) {
  for (uint32_t rate : {44100u, 48000u, 8000u, 32000u, 96000u}) {
    const auto out = resample_all(rate, std::vector<float>(rate / 2 + 3, 0.7f), 1000);
    ASSERT_FALSE(out.empty());
    for (std::size_t j = 0; j < out.size(); ++j) ASSERT_NEAR(out[j], 0.7f, 2e-6f) << rate << " Hz, output " << j;
  }
  const auto one = resample_all(44100, {0.3f}, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FLOAT_EQ(one[0], 0.3f);
}

// At ratio 0.5 output j falls exactly on input 2j, so the fractional phase is 0 throughout and one
// cached kernel is enough.
TEST(Resample, HalvingSitsOnEveryOtherInputWithOneKernel) {
  StreamResampler r(44100, 0);
  EXPECT_DOUBLE_EQ(r.ratio(), 0.5);
  EXPECT_FLOAT_EQ(r.cutoff(), 0.225f);
  // A tone well inside the pass band comes through on the input's own grid.
  const auto in = test::sine(200.0, 1.0, 44100, 0.5f);
  r.push(in);
  EXPECT_EQ(r.cached_kernels(), 1u);  // phase 0 only
  const auto out = r.finish();
  ASSERT_EQ(out.size(), 22050u);
  // Leaves out 16 outputs, or 32 inputs, at each end, where the tone is cut off within the
  // kernel's reach.
  for (std::size_t j = 16; j + 16 < out.size(); j += 37) EXPECT_NEAR(out[j], in[2 * j], 2e-3f) << j;
}

TEST(Resample, InterpolatedTonesKeepTheirShape) {
  // Upsampling from 8 kHz and downsampling from 48 kHz: every interior
  // output matches the analytic tone at its own time.
  for (uint32_t rate : {8000u, 48000u}) {
    const double freq = 440.0;
    const auto in = test::sine(freq, 1.0, rate, 0.5f);
    const auto out = resample_all(rate, in, 777);
    const double ratio = 22050.0 / rate;
    for (std::size_t j = 0; j < out.size(); j += 13) {
      // Position of output j counted in input samples: at 48,000 Hz the ratio is 0.459375, so
      // output 147 lies at input 320.
      const double t = static_cast<double>(j) / ratio;
      // The kernel reaches 16 inputs to either side of its centre, so a margin of 20 keeps the cut
      // ends of the tone out of the comparison.
      if (t < 20.0 || t > static_cast<double>(in.size()) - 20.0) continue;
      const double expected = 0.5 * std::sin(2.0 * std::numbers::pi * freq * t / rate);
      ASSERT_NEAR(out[j], expected, 3e-3) << rate << " Hz, output " << j;
    }
  }
}

TEST(Resample, ChunkingDoesNotChangeTheOutputAndInputStaysBounded) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> noise(100000);
  for (float& x : noise) x = dist(rng);
  // Above 32 x 22,050 Hz one output step passes over more inputs than the
  // kernel reads, so inputs no output needs are dropped between pushes.
  for (uint32_t rate : {44100u, 48000u, 8000u, 768000u, 2147483647u}) {
    const auto whole = resample_all(rate, noise, noise.size());
    for (std::size_t chunk : {1u, 17u, 1152u}) {
      // Exact equality, so the arithmetic for an output may not depend on where the pushes were
      // split.
      EXPECT_EQ(resample_all(rate, noise, chunk), whole) << rate << " Hz in chunks of " << chunk;
    }
    StreamResampler r(rate, 0);
    std::size_t most_held = 0;
    for (std::size_t pos = 0; pos < noise.size(); pos += 1024) {
      r.push(std::span<const float>(noise).subspan(pos, std::min<std::size_t>(1024, noise.size() - pos)));
      most_held = std::max(most_held, r.held_input());
    }
    // The bound is four pushes of 1024, far below the 100,000 samples fed in, so a stream that
    // kept its whole input would fail.
    EXPECT_LT(most_held, 4096u) << rate << " Hz";

    // Every output is the interpolator's own, whatever path the stream took.
    for (std::size_t j = 0; j < whole.size(); j += (j < 64 || j + 64 > whole.size()) ? 1 : 97) {
      ASSERT_EQ(whole[j], interpolate(noise, j, noise.size(), 22050.0 / rate)) << rate << " Hz, output " << j;
    }
  }
}

// The kernel has 33 weights with its centre at index 16. Moving it by 0.5 puts the centre midway
// between 16 and 17, which must then weigh the same.
TEST(Resample, KernelWeights) {
  const auto k = make_resample_kernel(0.0f, 0.45f);
  EXPECT_FLOAT_EQ(k.weights[16], 1.0f);             // centre: sinc 1, window 1
  EXPECT_NEAR(k.weights[0], 0.0f, 1e-7f);           // window ends at 0
  EXPECT_NEAR(k.weights[32], 0.0f, 1e-7f);
  float sum = 0.0f;
  for (float w : k.weights) sum += w;
  EXPECT_FLOAT_EQ(k.sum, sum);
  const auto shifted = make_resample_kernel(0.5f, 0.45f);
  EXPECT_FLOAT_EQ(shifted.weights[16], shifted.weights[17]);  // symmetric about 0.5
}

}  // namespace
}  // namespace quaverly
