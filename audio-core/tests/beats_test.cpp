#include "quaverly/features/beats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "quaverly/features/rhythm.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {
namespace {

// An envelope with a pulse every beat of the given tempo, from `first` on.
std::vector<float> pulses(float bpm, std::size_t n, float first, std::vector<uint32_t>* frames = nullptr) {
  std::vector<float> env(n, 0.0f);
  for (float at = first; std::lround(at) < static_cast<long>(n); at += kFramesPerMinute / bpm) {
    const auto t = static_cast<std::size_t>(std::lround(at));
    env[t] = 1.0f;
    if (frames != nullptr) frames->push_back(static_cast<uint32_t>(t));
  }
  return env;
}

TEST(TrackBeats, PulsesAreTheBeats) {
  for (const float bpm : {80.0f, 120.0f, 145.0f}) {
    std::vector<uint32_t> expected;
    const auto env = pulses(bpm, 1500, 5.0f, &expected);
    EXPECT_EQ(track_beats(env, bpm), expected) << bpm;
  }
}

TEST(TrackBeats, ClickTrainBeatsLandOnTheClicks) {
  // 30 s of short noise bursts every half second, measured as the pipeline
  // does: the whole-track onset envelope and its folded tempo.
  std::vector<float> x(30 * kAnalysisRate, 0.0f);
  std::vector<double> click_secs;
  uint32_t seed = 3;
  for (std::size_t s = 4000; s + 256 < x.size(); s += kAnalysisRate / 2) {
    click_secs.push_back(static_cast<double>(s) / kAnalysisRate);
    for (std::size_t i = 0; i < 256; ++i) {
      seed = seed * 1664525u + 1013904223u;
      x[s + i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * std::exp(-static_cast<float>(i) / 40.0f);
    }
  }
  const auto spec = spectrogram(x);
  const auto rhythm = analyse_rhythm(spec, 0, spec.n_frames);
  ASSERT_NEAR(rhythm.tempo_bpm, 120.0f, 1.0f);
  const auto beats = track_beats(rhythm.onset_envelope, apparent_tempo(rhythm.tempo_bpm));

  ASSERT_GE(beats.size(), click_secs.size() - 2);
  ASSERT_LE(beats.size(), click_secs.size());
  for (std::size_t i = 0; i < beats.size(); ++i) {
    // A frame spans 2048 samples: its onset shows while the click is inside it.
    const double centre = (512.0 * beats[i] + 1024.0) / kAnalysisRate;
    double nearest = 1e9;
    for (double c : click_secs) nearest = std::min(nearest, std::fabs(centre - c));
    EXPECT_LT(nearest, 0.05) << "beat " << i << " at frame " << beats[i];
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(beats[i] - beats[i - 1]), 21.53, 1.0);
    }
  }
}

TEST(TrackBeats, TemposAreFoldedFirst) {
  const auto env80 = pulses(80.0f, 800, 3.0f);
  const auto env100 = pulses(100.0f, 800, 3.0f);
  const auto env120 = pulses(120.0f, 800, 3.0f);
  const struct {
    const std::vector<float>& env;
    float given, folded;
  } cases[] = {{env80, 40.0f, 80.0f}, {env100, 400.0f, 100.0f}, {env120, 0.0f, 120.0f}, {env120, -30.0f, 120.0f}};
  for (const auto& c : cases) {
    const auto beats = track_beats(c.env, c.given);
    EXPECT_EQ(beats, track_beats(c.env, c.folded)) << c.given;
    EXPECT_GT(beats.size(), 5u);
  }
  // The folding matters: 80 BPM pulses tracked at 120 are not the same beats.
  EXPECT_NE(track_beats(env80, 120.0f), track_beats(env80, 80.0f));
}

TEST(TrackBeats, ShortAndFlatEnvelopes) {
  EXPECT_TRUE(track_beats(std::vector<float>{1.0f, 0.0f, 1.0f}, 120.0f).empty());
  EXPECT_TRUE(track_beats({}, 120.0f).empty());
  // A flat envelope has no chain to follow: one beat, the last frame.
  EXPECT_EQ(track_beats(std::vector<float>(100, 0.0f), 120.0f), std::vector<uint32_t>{99});
  // Four values are enough to track.
  EXPECT_FALSE(track_beats(std::vector<float>{0.0f, 1.0f, 0.0f, 0.0f}, 120.0f).empty());
}

}  // namespace
}  // namespace quaverly
