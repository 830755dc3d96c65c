#include "quaverly/features/melody.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "nan_order.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {
namespace {

// f0 with harmonics 1..6 at amplitudes 1, 1/2, 1/3, ...
std::vector<float> harmonic_tone(double f0, double secs) {
  const auto n = static_cast<std::size_t>(secs * kAnalysisRate);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = 0.0;
    for (int h = 1; h <= 6; ++h) {
      v += std::sin(2.0 * std::numbers::pi * f0 * h * static_cast<double>(i) / kAnalysisRate) / h;
    }
    x[i] = static_cast<float>(0.3 * v);
  }
  return x;
}

double midi_of(double hz) { return 69.0 + 12.0 * std::log2(hz / 440.0); }

PitchSaliences flat(float v) {
  PitchSaliences s;
  s.fill(v);
  return s;
}

FrameCandidates candidates(std::initializer_list<PitchCandidate> items) {
  FrameCandidates f;
  for (const auto& c : items) f.items[f.count++] = c;
  return f;
}

TEST(MelodyLine, HarmonicTonesGiveTheirNoteInEveryFrame) {
  for (const double f0 : {220.0, 146.83, 523.25}) {
    const auto spec = spectrogram(harmonic_tone(f0, 1.0));
    const auto line = melody_line(spec);
    ASSERT_EQ(line.size(), spec.n_frames);
    for (std::size_t t = 0; t < line.size(); ++t) {
      ASSERT_TRUE(line[t].has_value()) << f0 << " Hz, frame " << t;
      EXPECT_NEAR(*line[t], midi_of(f0), 0.25) << f0 << " Hz, frame " << t;
    }
  }
}

TEST(MelodyLine, SilenceAndNoFramesAreUnvoiced) {
  const auto silent = spectrogram(std::vector<float>(22050, 0.0f));
  const auto line = melody_line(silent);
  ASSERT_EQ(line.size(), silent.n_frames);
  for (const auto& p : line) EXPECT_FALSE(p.has_value());
  EXPECT_FALSE(pitch_salience(silent.frame(0), 2048, 22050).has_value());

  EXPECT_TRUE(melody_line(Spectrogram{}).empty());
}

TEST(MelodyLine, DamagedFramesDoNotUpsetTheSearch) {
  // NaN and infinite magnitudes must not break sorting or the path search.
  auto spec = spectrogram(harmonic_tone(220.0, 0.5));
  for (std::size_t k = 0; k < kBins; k += 3) spec.frames[4 * kBins + k] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t k = 0; k < kBins; k += 5) spec.frames[9 * kBins + k] = std::numeric_limits<float>::infinity();
  const auto line = melody_line(spec);
  ASSERT_EQ(line.size(), spec.n_frames);
  EXPECT_NEAR(line.back().value_or(0.0f), 57.0f, 0.25f);  // later frames are unaffected
}

TEST(MelodyLine, PitchesStayInsideTheSearchedGrid) {
  // Tones below and above the grid, and a chord with noise, still report
  // pitches only between grid points 1 and 254 (refined by half a step).
  std::vector<float> x = harmonic_tone(80.0, 0.5);
  const auto high = harmonic_tone(2400.0, 0.5);
  x.insert(x.end(), high.begin(), high.end());
  uint32_t seed = 1;
  const auto chord = harmonic_tone(330.0, 0.5);
  for (float v : chord) {
    seed = seed * 1664525u + 1013904223u;
    x.push_back(v + 0.05f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f));
  }
  std::size_t voiced = 0;
  for (const auto& p : melody_line(spectrogram(x))) {
    if (!p) continue;
    ++voiced;
    EXPECT_GE(*p, 45.1f);
    EXPECT_LE(*p, 95.9f);
  }
  EXPECT_GT(voiced, 0u);
}

// The selection against a sort in the NaN-last order, over saliences with
// ties, zeros of both signs, negatives, infinities and NaNs.
TEST(FrameCandidates, SalienceLevelsAreTheSortedMedianAndPeak) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> value(0.0f, 5.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  for (int trial = 0; trial < 400; ++trial) {
    PitchSaliences s;
    for (auto& v : s) {
      switch (trial % 4 == 0 ? 0 : pick(gen)) {
        case 1: v = 0.0f; break;
        case 2: v = -0.0f; break;
        case 3: v = trial % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : 1.5f; break;
        case 4: v = trial % 5 == 0 ? std::numeric_limits<float>::infinity() : -value(gen); break;
        case 5: v = trial % 7 == 0 ? -std::numeric_limits<float>::infinity() : 2.0f; break;
        default: v = value(gen);
      }
    }
    PitchSaliences sorted = s;
    std::sort(sorted.begin(), sorted.end(), less_nan_last);
    const auto got = detail::salience_levels(s);
    if (std::isnan(sorted[128])) {
      EXPECT_TRUE(std::isnan(got.median)) << trial;
    } else {
      EXPECT_EQ(got.median, sorted[128]) << trial;  // -0 == +0
    }
    if (std::isnan(sorted[255])) {
      EXPECT_TRUE(std::isnan(got.peak)) << trial;
    } else {
      EXPECT_EQ(got.peak, sorted[255]) << trial;
    }
  }
}

// Against std::max folded from +0 in order, over frames of every length
// up to 40 (the vector part and the tail) with NaNs, zeros of both signs,
// negatives and infinities, the largest value anywhere.
TEST(PitchSalience, FramePeakIsTheLargestValueNaNsPassedOver) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> value(0.0f, 5.0f);
  std::uniform_int_distribution<int> pick(0, 7);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (std::size_t n = 0; n <= 40; ++n) {
    for (int trial = 0; trial < 30; ++trial) {
      std::vector<float> frame(n);
      for (auto& v : frame) {
        switch (pick(gen)) {
          case 0: v = nan; break;
          case 1: v = -0.0f; break;
          case 2: v = -value(gen); break;
          case 3: v = trial % 5 == 0 ? inf : -inf; break;
          default: v = trial % 4 == 0 ? -value(gen) : value(gen);
        }
      }
      float expected = 0.0f;
      for (float v : frame) expected = std::max(expected, v);
      const float got = detail::frame_peak(frame);
      EXPECT_EQ(std::bit_cast<uint32_t>(got), std::bit_cast<uint32_t>(expected)) << n << " " << trial;
    }
  }
}

TEST(FrameCandidates, FlatSaliencesAreUnvoiced) {
  EXPECT_EQ(frame_candidates(flat(0.0f)).count, 0u);
  EXPECT_EQ(frame_candidates(flat(3.0f)).count, 0u);
  // A peak just under 2.2 times the median is still unvoiced; just over is voiced.
  auto s = flat(1.0f);
  s[100] = 2.19f;
  EXPECT_EQ(frame_candidates(s).count, 0u);
  s[100] = 2.21f;
  ASSERT_EQ(frame_candidates(s).count, 1u);
  EXPECT_FLOAT_EQ(frame_candidates(s).items[0].pitch, 45.0f + 0.2f * 100.0f);
  EXPECT_FLOAT_EQ(frame_candidates(s).items[0].strength, 0.0f);
}

TEST(FrameCandidates, MaximaAtTheGridEdgesAreRefinedWithinBounds) {
  const struct {
    std::size_t c;
    float left, right;  // neighbours of a peak of 10 over a floor of 1
  } cases[] = {{1, 1.0f, 9.0f}, {254, 9.0f, 1.0f}, {128, 5.0f, 5.0f}, {0, 1.0f, 1.0f}, {255, 1.0f, 1.0f}};
  for (const auto& k : cases) {
    auto s = flat(1.0f);
    s[k.c] = 10.0f;
    if (k.c > 0) s[k.c - 1] = k.left;
    if (k.c < 255) s[k.c + 1] = k.right;
    const auto f = frame_candidates(s);
    if (k.c == 0 || k.c == 255) {  // never searched
      EXPECT_EQ(f.count, 0u) << k.c;
      continue;
    }
    ASSERT_GE(f.count, 1u) << k.c;
    EXPECT_NEAR(f.items[0].pitch, 45.0f + 0.2f * static_cast<float>(k.c), 0.1f + 1e-5f) << k.c;
    EXPECT_GE(f.items[0].pitch, 45.1f);
    EXPECT_LE(f.items[0].pitch, 95.9f);
  }
}

TEST(FrameCandidates, FiveStrongestWithEqualStrengthsInPitchOrder) {
  auto s = flat(1.0f);
  // Seven isolated maxima; three share the top salience.
  const struct {
    std::size_t c;
    float v;
  } peaks[] = {{20, 4.0f}, {40, 8.0f}, {60, 3.0f}, {80, 8.0f}, {100, 6.0f}, {120, 8.0f}, {140, 5.0f}};
  for (const auto& p : peaks) s[p.c] = p.v;
  const auto f = frame_candidates(s);
  ASSERT_EQ(f.count, 5u);
  const float expected_c[] = {40, 80, 120, 100, 140};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(f.items[i].pitch, 45.0f + 0.2f * expected_c[i]) << i;
  EXPECT_FLOAT_EQ(f.items[0].strength, 0.0f);
  EXPECT_NEAR(f.items[3].strength, std::log(6.0f / 8.0f), 1e-6f);
}

TEST(TrackRuns, RunsAreSeparatedAndSingleFramesTakeTheirStrongest) {
  const std::vector<FrameCandidates> frames = {
      candidates({{60.0f, 0.0f}, {72.0f, -0.5f}}),
      {},
      candidates({{50.0f, 0.0f}, {62.0f, -0.1f}}),
      {},
  };
  const auto line = track_runs(frames);
  ASSERT_EQ(line.size(), 4u);
  EXPECT_EQ(line[0], 60.0f);
  EXPECT_FALSE(line[1].has_value());
  EXPECT_EQ(line[2], 50.0f);
  EXPECT_FALSE(line[3].has_value());
  EXPECT_TRUE(track_runs({}).empty());
}

TEST(TrackRuns, EqualStartsLeadToTheOneThatContinues) {
  // Both orders of the two equal candidates: the path follows 64, not 70.
  for (const bool swapped : {false, true}) {
    const PitchCandidate a{64.0f, 0.0f};
    const PitchCandidate b{70.0f, 0.0f};
    const std::vector<FrameCandidates> frames = {
        swapped ? candidates({b, a}) : candidates({a, b}),
        candidates({{64.1f, 0.0f}}),
        candidates({{64.2f, -0.2f}, {58.0f, 0.0f}}),
    };
    const auto line = track_runs(frames);
    EXPECT_EQ(line[0], 64.0f) << swapped;
    EXPECT_EQ(line[1], 64.1f) << swapped;
    // 64.1 -> 58 costs 0.488 and gains 0.2 over 64.2: the smooth one stays.
    EXPECT_EQ(line[2], 64.2f) << swapped;
  }
}

TEST(TrackRuns, TiesGoToTheLaterCandidate) {
  // 61 is one semitone from both equal predecessors: the later (62) wins.
  const std::vector<FrameCandidates> tie_back = {
      candidates({{60.0f, 0.0f}, {62.0f, 0.0f}}),
      candidates({{61.0f, 0.0f}}),
  };
  EXPECT_EQ(track_runs(tie_back)[0], 62.0f);
  // Equal final scores: the later candidate of the last frame wins.
  const std::vector<FrameCandidates> tie_end = {
      candidates({{60.0f, 0.0f}}),
      candidates({{59.0f, 0.0f}, {61.0f, 0.0f}}),
  };
  EXPECT_EQ(track_runs(tie_end)[1], 61.0f);
}

TEST(TrackRuns, BigJumpsCostAtMostAnOctave) {
  // A jump of two octaves costs as much as one: 0.96, less than the 1.0 gained.
  const std::vector<FrameCandidates> frames = {
      candidates({{48.0f, 0.0f}}),
      candidates({{72.0f, 0.0f}, {48.5f, -1.0f}}),
  };
  const auto line = track_runs(frames);
  EXPECT_EQ(line[1], 72.0f);
}

}  // namespace
}  // namespace quaverly
