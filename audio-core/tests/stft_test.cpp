/*
 * Checks the magnitude spectrogram against results that can be worked out by hand: frame counts
 * around the boundaries, the peak of a bin-centred sine, the flat spectrum of a single impulse,
 * and silence. Signals are generated in place and passed straight to spectrogram, and
 * frame_count_for must agree with the frame count it reports. The tests share no state.
 */
#include "quaverly/signal/stft.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quaverly {
namespace {

TEST(Spectrogram, FrameCounts) {
  // Past 2048 samples a frame is added for each full hop of 512, with the remainder dropped: 66150
  // gives 1 + (66150 - 2048) / 512 = 126, while 2559 still gives 1.
  const struct {
    std::size_t samples;
    std::size_t frames;
  } cases[] = {{0, 1}, {100, 1}, {2048, 1}, {2559, 1}, {2560, 2}, {66150, 126}};
  for (const auto& c : cases) {
    const auto spec = spectrogram(std::vector<float>(c.samples, 0.1f));
    EXPECT_EQ(spec.n_frames, c.frames) << c.samples;
    EXPECT_EQ(spec.frames.size(), c.frames * kBins);
    EXPECT_EQ(frame_count_for(c.samples), c.frames);
    EXPECT_EQ(spec.hop, 512u);
    EXPECT_EQ(spec.n_fft, 2048u);
    EXPECT_EQ(spec.sample_rate, 22050u);
  }
}

TEST(Spectrogram, SineAtABinCentrePeaksNear512) {
  const std::size_t bin = 100;
  std::vector<float> x(22050);
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * static_cast<double>(bin * i) / 2048.0));
  }
  const auto spec = spectrogram(x);
  for (std::size_t t = 0; t < spec.n_frames; t += 7) {
    const auto f = spec.frame(t);
    const auto peak = std::max_element(f.begin(), f.end());
    EXPECT_EQ(static_cast<std::size_t>(peak - f.begin()), bin);
    EXPECT_NEAR(*peak, 511.75f, 0.5f);  // half the window's sum of 1023.5
  }
}

TEST(Spectrogram, ShortSignalsArePaddedAndZerosStayZero) {
  std::vector<float> x(100, 0.0f);
  x[0] = 1.0f;  // window is 0 at both ends, so put the impulse where it counts
  x[50] = 1.0f;
  const auto padded = spectrogram(x);
  ASSERT_EQ(padded.n_frames, 1u);
  const float w50 = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * 50.0 / 2047.0)));
  for (float m : padded.frame(0)) ASSERT_NEAR(m, w50, 1e-6f);  // an impulse is flat

  const auto zeros = spectrogram(std::vector<float>(10000, 0.0f));
  EXPECT_TRUE(std::all_of(zeros.frames.begin(), zeros.frames.end(), [](float m) { return m == 0.0f; }));
}

}  // namespace
}  // namespace quaverly
