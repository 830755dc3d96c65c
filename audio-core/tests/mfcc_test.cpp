#include "quaverly/features/mfcc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <utility>
#include <vector>

#include "quaverly/signal/stft.hpp"
#include "quaverly/features/timbre_tables.hpp"
#include "test_audio.hpp"

namespace quaverly {
namespace {

// A frame's coefficients whose standardised form is exactly reference timbre v.
MfccVector word_of(std::size_t v, float level) {
  MfccVector c{};
  c[0] = level;
  for (std::size_t i = 0; i < 12; ++i) c[i + 1] = kTimbreWordMean[i] + kTimbreWordDeviation[i] * kTimbreCodebook[v][i];
  return c;
}

TimbreProfile profile_with(float centroid, std::size_t word) {
  TimbreProfile p;
  p.centroid_hz = centroid;
  p.rolloff_hz = 4000.0f;
  p.texture_histogram[word] = 1.0f;
  return p;
}

TEST(MelFilterBank, PointsFallOnTheListedBins) {
  const uint32_t expected[] = {2,   7,   12,  17,  23,  29,  36,  43,  50,  58,  67,  76,  86,  97,
                               108, 121, 134, 148, 163, 179, 196, 214, 234, 255, 277, 302, 327, 355,
                               385, 416, 450, 486, 525, 567, 611, 659, 710, 764, 823, 885, 952, 1024};
  const auto bank = mel_filter_bank(2048, 22050);
  for (std::size_t i = 0; i < 42; ++i) EXPECT_EQ(bank.points[i], expected[i]) << i;

  // Filter 1 spans bins 2..12: rising 0 at 2 to 1 at 7, falling to 0 at 12.
  ASSERT_EQ(bank.offsets[1] - bank.offsets[0], 11u);
  EXPECT_EQ(bank.bins[0], 2u);
  EXPECT_FLOAT_EQ(bank.weights[0], 0.0f);
  EXPECT_EQ(bank.bins[5], 7u);
  EXPECT_FLOAT_EQ(bank.weights[5], 1.0f);
  EXPECT_FLOAT_EQ(bank.weights[6], 0.8f);
  EXPECT_EQ(bank.bins[10], 12u);
  EXPECT_FLOAT_EQ(bank.weights[10], 0.0f);

  // Coinciding points (a tiny transform) leave filters without bins.
  const auto tiny = mel_filter_bank(8, 22050);
  EXPECT_EQ(tiny.offsets[0], tiny.offsets[1]);
}

TEST(TimbreTables, CornersOfTheTables) {
  EXPECT_FLOAT_EQ(kTimbreWordMean[0], 45.474f);
  EXPECT_FLOAT_EQ(kTimbreWordMean[11], -1.3778f);
  EXPECT_FLOAT_EQ(kTimbreWordDeviation[0], 23.728f);
  EXPECT_FLOAT_EQ(kTimbreWordDeviation[11], 4.6739f);
  EXPECT_FLOAT_EQ(kTimbreCodebook[0][0], -0.60478f);
  EXPECT_FLOAT_EQ(kTimbreCodebook[3][11], -2.179f);
  EXPECT_FLOAT_EQ(kTimbreCodebook[23][0], 3.0597f);
  EXPECT_FLOAT_EQ(kTimbreCodebook[29][1], 0.002949f);
  EXPECT_FLOAT_EQ(kTimbreCodebook[31][11], -0.3207f);
  EXPECT_FLOAT_EQ(kTimbreComparisonScale[0], 16.014f);
  EXPECT_FLOAT_EQ(kTimbreComparisonScale[11], 1.7831f);
}

TEST(AnalyseTimbre, SilentSection) {
  const auto spec = spectrogram(std::vector<float>(22050, 0.0f));
  const auto p = analyse_timbre(spec, 0, spec.n_frames);
  EXPECT_NEAR(p.mfcc_mean[0], 40.0 * std::log(1e-6), 1e-3);
  EXPECT_NEAR(p.mfcc_mean[0], -552.6, 0.05);
  for (std::size_t i = 1; i < 13; ++i) EXPECT_NEAR(p.mfcc_mean[i], 0.0f, 1e-3f) << i;
  for (float v : p.mfcc_variance) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(p.centroid_hz, 0.0f);
  EXPECT_EQ(p.rolloff_hz, 0.0f);
  EXPECT_EQ(p.description, "Warm, mid-focused (0 Hz average brightness)");
}

TEST(AnalyseTimbre, EmptyAndOutOfRangeRanges) {
  const auto spec = spectrogram(test::sine(440.0, 1.0, 22050));
  for (const auto& [start, end] : {std::pair<std::size_t, std::size_t>{5, 5},
                                   {spec.n_frames, spec.n_frames + 10},
                                   {spec.n_frames + 3, spec.n_frames + 1}}) {
    const auto p = analyse_timbre(spec, start, end);
    EXPECT_EQ(p.description, "Silent / Empty");
    EXPECT_EQ(p.centroid_hz, 0.0f);
    EXPECT_EQ(p.rolloff_hz, 3000.0f);
    EXPECT_TRUE(std::all_of(p.mfcc_mean.begin(), p.mfcc_mean.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(p.texture_histogram.begin(), p.texture_histogram.end(), [](float v) { return v == 0.0f; }));
  }
  EXPECT_TRUE(analyse_timbre(Spectrogram{}, 0, 0).description == "Silent / Empty");
  // An end past the last frame is clamped to it.
  const auto clamped = analyse_timbre(spec, 0, spec.n_frames + 100);
  const auto whole = analyse_timbre(spec, 0, spec.n_frames);
  EXPECT_EQ(clamped.centroid_hz, whole.centroid_hz);
  EXPECT_EQ(clamped.mfcc_mean, whole.mfcc_mean);
}

TEST(AnalyseTimbre, ToneAtABinCentre) {
  // 100 bins up: the centroid sits on the tone. The Hann neighbours each
  // carry a quarter of the peak's power (1.25 of 1.5 is under 85 %), so the
  // roll-off is the next bin.
  const double hz = 100.0 * 22050.0 / 2048.0;
  const auto spec = spectrogram(test::sine(hz, 1.0, 22050));
  const auto one = analyse_timbre(spec, 10, 11);
  EXPECT_NEAR(one.centroid_hz, hz, 2.0);
  EXPECT_FLOAT_EQ(one.rolloff_hz, 101.0f * 22050.0f / 2048.0f);
  for (float v : one.mfcc_variance) EXPECT_EQ(v, 0.0f);  // a single frame
  EXPECT_EQ(one.description, "Warm, mid-focused (1077 Hz average brightness)");
  // 7 frames form one timbre word, which is counted.
  const auto seven = analyse_timbre(spec, 10, 17);
  EXPECT_EQ(std::count(seven.texture_histogram.begin(), seven.texture_histogram.end(), 1.0f), 1);
  EXPECT_FLOAT_EQ(std::accumulate(seven.texture_histogram.begin(), seven.texture_histogram.end(), 0.0f), 1.0f);
}

// Sections of whole eight-frame blocks are measured eight frames at a time;
// the figures must be frame_mfcc's, frame by frame, for every frame of the
// range, the blocks' and the leftover ones alike.
TEST(AnalyseTimbre, SameFiguresAsFrameByFrame) {
  // A rising tone over noise with silent stretches: every frame differs.
  std::vector<float> signal(22050 * 2);
  uint32_t seed = 7;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 22050.0;
    const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    const bool quiet = (i / 4000) % 5 == 3;
    signal[i] = quiet ? 0.0f : 0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * (200 + 900 * t) * t)) + 0.05f * noise;
  }
  const auto spec = spectrogram(signal);
  const MelFilterBank bank = mel_filter_bank(spec.n_fft, spec.sample_rate);
  for (const auto& [lo, hi] : {std::pair<std::size_t, std::size_t>{0, spec.n_frames}, {3, 30}, {5, 12}}) {
    MfccVector sum{};
    float centroid_sum = 0.0f, rolloff_sum = 0.0f;
    for (std::size_t t = lo; t < hi; ++t) {
      const FrameTimbre ft = frame_mfcc(spec.frame(t), bank, spec.n_fft, spec.sample_rate);
      for (std::size_t i = 0; i < kMfccCoefficients; ++i) sum[i] += ft.mfcc[i];
      centroid_sum += ft.centroid_hz;
      rolloff_sum += ft.rolloff_hz;
    }
    const auto count = static_cast<float>(hi - lo);
    const TimbreProfile p = analyse_timbre(spec, lo, hi);
    for (std::size_t i = 0; i < kMfccCoefficients; ++i) EXPECT_EQ(p.mfcc_mean[i], sum[i] / count) << lo << " " << i;
    EXPECT_EQ(p.centroid_hz, centroid_sum / count) << lo;
    EXPECT_EQ(p.rolloff_hz, rolloff_sum / count) << lo;
  }
}

TEST(TimbreWords, NearestReferenceAndLevelGate) {
  // 20 blocks of 8 frames: blocks 0 and 1 (the quietest, levels 0 and 1)
  // are timbre 3, the rest timbre 5. The gate is the level at index 1, so
  // only blocks louder than 1 count.
  std::vector<MfccVector> frames;
  for (std::size_t b = 0; b < 20; ++b) {
    for (int i = 0; i < 8; ++i) frames.push_back(word_of(b < 2 ? 3 : 5, static_cast<float>(b)));
  }
  auto h = timbre_words(frames);
  EXPECT_FLOAT_EQ(h[5], 1.0f);
  EXPECT_EQ(h[3], 0.0f);

  // 19 blocks: no gate, every block counts.
  frames.resize(19 * 8);
  h = timbre_words(frames);
  EXPECT_FLOAT_EQ(h[3], 2.0f / 19.0f);
  EXPECT_FLOAT_EQ(h[5], 17.0f / 19.0f);

  // A short last block is the mean of its own frames only.
  frames = {word_of(7, 0.0f), word_of(7, 0.0f)};
  EXPECT_FLOAT_EQ(timbre_words(frames)[7], 1.0f);
  EXPECT_EQ(timbre_words({}), (std::array<float, kTimbreWords>{}));
}

TEST(TimbreWords, EqualLevelsAtTheGateAreAllDropped) {
  // 40 blocks; the four quietest share the gate level, so all four go.
  std::vector<MfccVector> frames;
  for (std::size_t b = 0; b < 40; ++b) {
    for (int i = 0; i < 8; ++i) frames.push_back(word_of(b < 4 ? 9 : 11, b < 4 ? -10.0f : static_cast<float>(b)));
  }
  const auto h = timbre_words(frames);
  EXPECT_EQ(h[9], 0.0f);
  EXPECT_FLOAT_EQ(h[11], 1.0f);
}

TEST(DescribeBrightness, Thresholds) {
  const struct {
    float hz;
    const char* text;
  } cases[] = {
      {0.0f, "Warm, mid-focused (0 Hz average brightness)"},
      {1799.0f, "Warm, mid-focused (1799 Hz average brightness)"},
      {1800.0f, "Balanced (1800 Hz average brightness)"},
      {2999.4f, "Balanced (2999 Hz average brightness)"},
      {3000.0f, "Bright (3000 Hz average brightness)"},
      {4321.6f, "Bright (4322 Hz average brightness)"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_brightness(c.hz), c.text) << c.hz;
}

TEST(CompareTimbre, ProfileWithItself) {
  const auto spec = spectrogram(test::sine(440.0, 2.0, 22050));
  const auto p = analyse_timbre(spec, 0, spec.n_frames);
  const auto r = compare_timbre(p, p);
  EXPECT_FLOAT_EQ(r.mfcc_similarity, 1.0f);
  EXPECT_EQ(r.spectral_centroid_delta_hz, 0.0f);
  EXPECT_EQ(r.spectral_rolloff_delta_hz, 0.0f);
  EXPECT_NEAR(r.texture_match_pct, 99.6f, 0.05f);
  EXPECT_EQ(r.warmth_vs_brightness_contrast, "Very similar tone and mix balance");
}

TEST(CompareTimbre, DisjointHistogramsScoreAtMostHalf) {
  auto a = profile_with(1000.0f, 2);
  auto b = profile_with(1000.0f, 17);
  const auto r = compare_timbre(a, b);
  EXPECT_EQ(r.mfcc_similarity, 0.0f);
  EXPECT_LE(r.texture_match_pct, 50.0f);
  EXPECT_GT(r.texture_match_pct, 49.0f);  // identical coefficients still count
  // Far-apart coefficients take the other half away too.
  b.mfcc_mean[1] = 300.0f;
  EXPECT_LT(compare_timbre(a, b).texture_match_pct, 1.0f);
}

TEST(CompareTimbre, BrightnessContrast) {
  const struct {
    float a, b;
    const char* text;
  } cases[] = {
      {2500.0f, 2200.0f, "Track A sounds brighter (+300 Hz)"},
      {2499.0f, 2200.0f, "Very similar tone and mix balance"},
      {2200.0f, 2650.4f, "Track B sounds brighter (+450 Hz)"},
      {1000.0f, 1000.0f, "Very similar tone and mix balance"},
  };
  for (const auto& c : cases) {
    const auto r = compare_timbre(profile_with(c.a, 0), profile_with(c.b, 0));
    EXPECT_EQ(r.warmth_vs_brightness_contrast, c.text) << c.a << " vs " << c.b;
    EXPECT_FLOAT_EQ(r.spectral_centroid_delta_hz, std::fabs(c.a - c.b));
  }
}

}  // namespace
}  // namespace quaverly
