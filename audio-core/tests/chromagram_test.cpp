// Chromagram: tuning, pitch-class mapping, silence, edges and smoothing.
#include "quaverly/features/chromagram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "quaverly/signal/grid.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::ChromaFrame;
using quaverly::test::sine;

constexpr uint32_t kRate = 22050;

float length(const ChromaFrame& c) {
  float s = 0.0f;
  for (float v : c) s += v * v;
  return std::sqrt(s);
}

std::size_t argmax(const ChromaFrame& c) {
  return static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
}

// Frames whose windows lie wholly inside [first_sec, last_sec) of the track.
std::pair<std::size_t, std::size_t> inner_frames(double first_sec, double last_sec) {
  const auto first = static_cast<std::size_t>(std::ceil((first_sec * kRate + 3072.0) / 512.0)) + 2;
  const auto last = static_cast<std::size_t>(std::floor((last_sec * kRate - 5120.0) / 512.0)) - 2;
  return {first, last};
}

TEST(Chromagram, FrameCountFollowsTheSpectralGrid) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2047}, std::size_t{2048},
                              std::size_t{2559}, std::size_t{2560}, std::size_t{66150}}) {
    const std::vector<float> x(n, 0.25f);
    EXPECT_EQ(quaverly::compute_chromagram(x).size(), quaverly::frame_count_for(n)) << n;
  }
  EXPECT_EQ(quaverly::compute_chromagram(std::vector<float>(1000, 0.1f)).size(), 1u);
}

TEST(Chromagram, SilenceIsAllZeroWithNoTuning) {
  const std::vector<float> silence(kRate * 2, 0.0f);
  EXPECT_EQ(quaverly::estimate_tuning(silence), 0.0f);
  for (const ChromaFrame& c : quaverly::compute_chromagram(silence)) {
    for (float v : c) EXPECT_EQ(v, 0.0f);
  }
  // A NaN sample spoils the spectra of the frames that read it; they come
  // out silent rather than NaN.
  std::vector<float> spoiled = sine(440.0, 2.0, kRate);
  spoiled[kRate] = std::nanf("");
  const auto chroma = quaverly::compute_chromagram(spoiled);
  for (std::size_t k = 0; k < chroma.size(); ++k) {
    const float len = length(chroma[k]);
    ASSERT_TRUE(len == 0.0f || std::fabs(len - 1.0f) < 1e-5f) << k;
  }
  EXPECT_EQ(length(chroma[kRate / 512]), 0.0f);
  EXPECT_GT(chroma[10][9], 0.9f);

  const auto empty = quaverly::compute_chromagram({});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(length(empty[0]), 0.0f);
}

struct ToneCase {
  const char* name;
  double freq_hz;
  double max_abs_tuning;   // |tau| at most
  double min_abs_tuning;   // |tau| at least
  float min_top_value;     // concentration on one class
  std::vector<std::size_t> classes;  // allowed top classes
};

TEST(Chromagram, SteadyTonesLandOnOneTunedClass) {
  const std::vector<ToneCase> cases = {
      {"A440", 440.0, 0.03, 0.0, 0.99f, {9}},
      // Half a semitone sharp: the tuning moves the grid onto the tone.
      {"A440 half sharp", 440.0 * std::pow(2.0, 0.5 / 12.0), 0.5, 0.45, 0.99f, {9, 10}},
      {"C4", 261.6256, 0.03, 0.0, 0.99f, {0}},
      {"E5", 659.2551, 0.03, 0.0, 0.99f, {4}},
  };
  for (const ToneCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<float> x = sine(tc.freq_hz, 3.0, kRate);
    const float tau = quaverly::estimate_tuning(x);
    EXPECT_LE(std::fabs(tau), tc.max_abs_tuning);
    EXPECT_GE(std::fabs(tau), tc.min_abs_tuning);
    const auto chroma = quaverly::compute_chromagram(x);
    const auto [first, last] = inner_frames(0.0, 3.0);
    std::size_t top = argmax(chroma[first]);
    EXPECT_NE(std::find(tc.classes.begin(), tc.classes.end(), top), tc.classes.end()) << top;
    for (std::size_t k = first; k <= last; ++k) {
      EXPECT_EQ(argmax(chroma[k]), top) << k;
      EXPECT_GE(chroma[k][top], tc.min_top_value) << k;
      EXPECT_NEAR(length(chroma[k]), 1.0f, 1e-5f) << k;
    }
  }
}

TEST(Chromagram, LevelDoesNotMatterEvenWhereSquaresWouldOverflow) {
  const std::vector<float> x = sine(440.0, 2.0, kRate);
  std::vector<float> huge = x;
  for (float& v : huge) v *= 1e30f;  // |X|^2 would overflow a float
  const auto a = quaverly::compute_chromagram(x);
  const auto b = quaverly::compute_chromagram(huge);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_NEAR(length(b[k]), 1.0f, 1e-5f) << k;
    for (std::size_t p = 0; p < 12; ++p) EXPECT_NEAR(a[k][p], b[k][p], 1e-4f) << k << " " << p;
  }
  quaverly::ChromaSpectra spectra(huge);
  for (float m : spectra.frame_spectrum(20)) ASSERT_TRUE(std::isfinite(m));
}

TEST(Chromagram, QuarterToneSplitsBetweenNeighbours) {
  // Four seconds on the 440 Hz grid set the tuning; then a tone a quarter
  // tone above A.
  std::vector<float> x = sine(440.0, 4.0, kRate);
  const std::vector<float> between = sine(440.0 * std::pow(2.0, 0.5 / 12.0), 2.0, kRate);
  x.insert(x.end(), between.begin(), between.end());
  EXPECT_LT(std::fabs(quaverly::estimate_tuning(x)), 0.05f);

  const auto chroma = quaverly::compute_chromagram(x);
  const auto [first, last] = inner_frames(4.0, 6.0);
  ASSERT_LT(first, last);
  for (std::size_t k = first; k <= last; ++k) {
    EXPECT_GT(chroma[k][9], 0.6f) << k;
    EXPECT_GT(chroma[k][10], 0.6f) << k;
    EXPECT_LT(std::fabs(chroma[k][9] - chroma[k][10]), 0.15f) << k;
  }
}

TEST(Chromagram, WholeTrackEqualsItsSteps) {
  // The track-level pass reuses the tuning frames' spectra; it must agree
  // with the frame-by-frame steps.
  std::vector<float> x = sine(261.6256, 1.5, kRate);
  const std::vector<float> fifth = sine(392.0, 1.5, kRate, 0.3f);
  x.insert(x.end(), fifth.begin(), fifth.end());
  quaverly::ChromaSpectra spectra(x);
  const auto map = quaverly::pitch_class_map(quaverly::estimate_tuning(spectra));
  std::vector<ChromaFrame> raw(spectra.frame_count());
  for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = quaverly::raw_chroma(spectra, k, map);
  const auto expected = quaverly::smooth_chroma(raw);
  const auto chroma = quaverly::compute_chromagram(x);
  ASSERT_EQ(chroma.size(), expected.size());
  for (std::size_t k = 0; k < chroma.size(); ++k) {
    for (std::size_t p = 0; p < 12; ++p) ASSERT_EQ(chroma[k][p], expected[k][p]) << k << " " << p;
  }
}

TEST(Chromagram, WindowReadsZerosOutsideTheTrack) {
  // An impulse at sample 0 sits at window position 3072 - 512k of frames
  // k = 0..6, so each of those spectra is flat at that window value.
  std::vector<float> x(kRate, 0.0f);
  x[0] = 1.0f;
  quaverly::ChromaSpectra spectra(x);
  for (std::size_t k = 0; k <= 6; ++k) {
    const double pos = 3072.0 - 512.0 * static_cast<double>(k);
    const auto w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * pos / 8191.0)));
    const auto m = spectra.frame_spectrum(k);
    ASSERT_EQ(m.size(), quaverly::kChromaMagnitudes);
    for (std::size_t b = 0; b < m.size(); b += 97) EXPECT_NEAR(m[b], w, 1e-5f) << k << " " << b;
  }
  const auto later = spectra.frame_spectrum(7);
  for (float v : later) EXPECT_EQ(v, 0.0f);

  // The same impulse at the last sample: frames near the end read zeros
  // after it rather than memory beyond the track.
  std::vector<float> y(kRate, 0.0f);
  y.back() = 1.0f;
  quaverly::ChromaSpectra tail(y);
  const std::size_t k = tail.frame_count() - 1;
  const double pos = static_cast<double>(kRate - 1) - (512.0 * static_cast<double>(k) - 3072.0);
  const auto w = static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * pos / 8191.0)));
  EXPECT_NEAR(tail.frame_spectrum(k)[500], w, 1e-5f);
}

TEST(Chromagram, BinsOutsideThePeakRangeNeverContribute) {
  // A loud 40 Hz tone (bin 15) or a loud 5.3 kHz tone (bin 1969) beside a
  // quiet A: only the A is heard.
  for (const double loud_hz : {40.0, 5300.0}) {
    SCOPED_TRACE(loud_hz);
    const std::vector<float> loud = sine(loud_hz, 3.0, kRate, 0.9f);
    const std::vector<float> quiet = sine(440.0, 3.0, kRate, 0.05f);
    std::vector<float> x(loud.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = loud[i] + quiet[i];
    const auto chroma = quaverly::compute_chromagram(x);
    const auto [first, last] = inner_frames(0.0, 3.0);
    for (std::size_t k = first; k <= last; ++k) {
      EXPECT_EQ(argmax(chroma[k]), 9u) << k;
      EXPECT_GT(chroma[k][9], 0.99f) << k;
    }
  }
}

TEST(Chromagram, PitchClassMapSplitsBinsBetweenNeighbours) {
  const quaverly::PitchClassMap in_tune = quaverly::pitch_class_map(0.0f);
  // Bin 0 is taken as 0.001 Hz; no class is out of range anywhere.
  for (std::size_t b = 0; b <= quaverly::kChromaTopBin; ++b) {
    ASSERT_LT(in_tune.lower[b], 12);
    ASSERT_EQ(in_tune.upper[b], (in_tune.lower[b] + 1) % 12);
    ASSERT_GE(in_tune.fraction[b], 0.0f);
    ASSERT_LT(in_tune.fraction[b], 1.0f);
  }
  // Bin 163 is 438.74 Hz, 0.05 semitone below A.
  EXPECT_EQ(in_tune.lower[163], 8);
  EXPECT_NEAR(in_tune.fraction[163], 1.0f - 0.0497f, 2e-3f);
  // Tuned half a semitone sharp, the same bin reads 0.55 below A.
  const quaverly::PitchClassMap sharp = quaverly::pitch_class_map(0.5f);
  EXPECT_EQ(sharp.lower[163], 8);
  EXPECT_NEAR(sharp.fraction[163], 0.4503f, 2e-3f);
  // The runs cover the peak bins once, in order.
  std::size_t next = quaverly::kChromaLowPeakBin;
  for (const auto& run : in_tune.runs) {
    EXPECT_EQ(run.first_bin, next);
    for (std::size_t b = run.first_bin; b < run.end_bin; ++b) EXPECT_EQ(in_tune.lower[b], in_tune.lower[run.first_bin]);
    next = run.end_bin;
  }
  EXPECT_EQ(next, quaverly::kChromaHighPeakBin + 1);
}

TEST(Chromagram, SmoothingAveragesFiveFramesAndKeepsUnitLength) {
  ChromaFrame c{};
  c[0] = 1.0f;
  ChromaFrame g{};
  g[7] = 1.0f;
  const ChromaFrame zero{};

  // A single voiced frame among silence spreads to its neighbours only.
  std::vector<ChromaFrame> frames(9, zero);
  frames[4] = c;
  auto smooth = quaverly::smooth_chroma(frames);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i >= 2 && i <= 6) {
      EXPECT_NEAR(length(smooth[i]), 1.0f, 1e-6f) << i;
      EXPECT_FLOAT_EQ(smooth[i][0], 1.0f) << i;
    } else {
      EXPECT_EQ(length(smooth[i]), 0.0f) << i;
    }
  }

  // Edges average what exists: frame 0 sees frames 0..2, frame 2 sees 0..4.
  frames.assign(6, g);
  frames[0] = c;
  smooth = quaverly::smooth_chroma(frames);
  EXPECT_NEAR(smooth[0][0], 1.0f / std::sqrt(5.0f), 1e-6f);  // (1, 2) over 3
  EXPECT_NEAR(smooth[0][7], 2.0f / std::sqrt(5.0f), 1e-6f);
  EXPECT_NEAR(smooth[2][0], 1.0f / std::sqrt(17.0f), 1e-6f);  // (1, 4) over 5
  EXPECT_EQ(smooth[3][0], 0.0f);
  EXPECT_TRUE(quaverly::smooth_chroma({}).empty());
}

}  // namespace
