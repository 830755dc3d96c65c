#include "quaverly/features/landmarks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "quaverly/signal/stft.hpp"

namespace quaverly {
namespace {

Spectrogram empty_frames(std::size_t n) {
  Spectrogram spec;
  spec.n_frames = n;
  spec.frames.assign(n * kBins, 0.0f);
  return spec;
}

void set(Spectrogram& spec, std::size_t t, std::size_t bin, float magnitude) {
  spec.frames[t * kBins + bin] = magnitude;
}

TEST(LandmarkPeaks, NoFramesNoPeaks) {
  EXPECT_TRUE(pick_landmark_peaks(Spectrogram{}).empty());
  EXPECT_TRUE(pick_landmark_peaks(empty_frames(20)).empty());  // silence: nothing above the mean
}

TEST(LandmarkPeaks, ChirpPeaksFollowTheChirp) {
  // 300 Hz to 3000 Hz over 6 s; the instantaneous frequency at time s is
  // f0 + rate * s.
  const double f0 = 300.0;
  const double rate = 450.0;
  const std::size_t n = 6 * kAnalysisRate;
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = static_cast<double>(i) / kAnalysisRate;
    x[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (f0 * s + 0.5 * rate * s * s)));
  }
  const auto spec = spectrogram(x);
  const auto peaks = pick_landmark_peaks(spec);
  // A steady sweep of about a bin per frame peaks where the bin grid's
  // scalloping favours a frame over its neighbours: every few dozen frames.
  ASSERT_GE(peaks.size(), 6u);
  uint32_t last_frame = 0;
  for (const auto& p : peaks) {
    EXPECT_GE(p.frame, last_frame);
    last_frame = p.frame;
    const double centre = (512.0 * p.frame + 1024.0) / kAnalysisRate;
    const double bin = (f0 + rate * centre) * 2048.0 / kAnalysisRate;
    EXPECT_NEAR(p.bin, bin, 3.0) << "frame " << p.frame;
  }
  // Spread over the whole chirp, not bunched at one end.
  EXPECT_LT(peaks.front().frame, spec.n_frames / 5);
  EXPECT_GT(peaks.back().frame, spec.n_frames * 4 / 5);
}

TEST(LandmarkPeaks, FourPerFrameStrongestFirstTiesByBin) {
  auto spec = empty_frames(1);
  const struct {
    std::size_t bin;
    float magnitude;
  } placed[] = {{20, 1.0f}, {40, 3.0f}, {60, 2.0f}, {80, 3.0f}, {100, 5.0f}, {120, 1.0f}};
  for (const auto& p : placed) set(spec, 0, p.bin, p.magnitude);
  const auto peaks = pick_landmark_peaks(spec);
  const uint16_t expected[] = {100, 40, 80, 60};
  ASSERT_EQ(peaks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(peaks[i].frame, 0u);
    EXPECT_EQ(peaks[i].bin, expected[i]) << i;
  }
}

TEST(LandmarkPeaks, OnlyBins10To511) {
  auto spec = empty_frames(1);
  for (std::size_t bin : {5u, 9u, 10u, 511u, 512u, 700u}) set(spec, 0, bin, 1.0f);
  const auto peaks = pick_landmark_peaks(spec);
  ASSERT_EQ(peaks.size(), 2u);
  EXPECT_EQ(peaks[0].bin, 10u);
  EXPECT_EQ(peaks[1].bin, 511u);
}

TEST(LandmarkPeaks, NeighbourhoodIs13BinsBy7Frames) {
  const struct {
    std::size_t later_frame, later_bin;
    bool earlier_kept;
  } cases[] = {
      {5, 56, false},  // 3 frames and 6 bins away: inside, the stronger one hides it
      {6, 56, true},   // 4 frames away: outside
      {5, 57, true},   // 7 bins away: outside
      {0, 50, true},   // 2 frames earlier and weaker... placed below
  };
  for (const auto& c : cases) {
    auto spec = empty_frames(12);
    set(spec, 2, 50, 1.0f);
    set(spec, c.later_frame, c.later_bin, c.later_frame == 0 ? 0.5f : 2.0f);
    const auto peaks = pick_landmark_peaks(spec);
    bool earlier = false;
    bool later = false;
    for (const auto& p : peaks) {
      earlier |= p.frame == 2 && p.bin == 50;
      later |= p.frame == c.later_frame && p.bin == c.later_bin;
    }
    EXPECT_EQ(earlier, c.earlier_kept) << c.later_frame << "/" << c.later_bin;
    EXPECT_EQ(later, c.later_frame != 0) << c.later_frame << "/" << c.later_bin;
  }
}

TEST(LandmarkPeaks, MustStandAboveTheFrameMean) {
  // ln(1 + 1000 m) must exceed the mean of the 502 values by more than 1.
  auto spec = empty_frames(1);
  for (std::size_t bin = 10; bin < 512; ++bin) set(spec, 0, bin, 0.01f);  // level ln(11)
  set(spec, 0, 200, 0.025f);                                              // ln(26): +0.86
  EXPECT_TRUE(pick_landmark_peaks(spec).empty());
  set(spec, 0, 200, 0.035f);  // ln(36): +1.19
  ASSERT_EQ(pick_landmark_peaks(spec).size(), 1u);
  EXPECT_EQ(pick_landmark_peaks(spec)[0].bin, 200u);
}

}  // namespace
}  // namespace quaverly
