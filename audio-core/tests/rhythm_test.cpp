/*
 * Checks the rhythm features from onset envelopes and tempo through to the comparison of two
 * tracks. Synthetic audio from click_train goes through the real spectrogram before analysis,
 * while constant_spectrogram skips the transform so that single frames and bins can be set by
 * hand. The drum pattern tests go one stage further and write the band envelopes directly, and the
 * comparison tests start from small profiles made by at. Each test builds its own input and shares
 * no state with the others, so they can run in any order.
 */
#include "quaverly/features/rhythm.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "quaverly/signal/stft.hpp"

namespace quaverly {
namespace {

// Short noise bursts at the given tempo over silence.
std::vector<float> click_train(double bpm, double secs) {
  std::vector<float> x(static_cast<std::size_t>(secs * kAnalysisRate), 0.0f);
  // The period stays a double and is only truncated per burst, so the fraction of a sample is not
  // lost at every step and the tempo does not drift over a long train.
  const double period = 60.0 * kAnalysisRate / bpm;
  // A fixed seed gives the same samples on every run; the unsigned multiply and add below wrap by
  // definition.
  uint32_t seed = 7;
  // Stopping 256 samples before the end keeps the inner loop's writes inside x.
  for (double at = 0.0; at + 256 < static_cast<double>(x.size()); at += period) {
    const auto s = static_cast<std::size_t>(at);
    for (std::size_t i = 0; i < 256; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The shift leaves 24 bits, which a float holds exactly, so dividing by 2^24 and subtracting
      // a half gives values from -0.5 up to but not including 0.5.
      const float noise = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
      x[s + i] = noise * std::exp(-static_cast<float>(i) / 40.0f);
    }
  }
  return x;
}

// n frames of the same spectrum.
Spectrogram constant_spectrogram(std::size_t n, float level) {
  Spectrogram spec;
  spec.n_frames = n;
  // Frames lie one after another, kBins values each, so bin k of frame t is at t * kBins + k. The
  // band test below relies on this layout to raise a single bin.
  spec.frames.assign(n * kBins, level);
  return spec;
}

TEST(AnalyseRhythm, ShortStretches) {
  const auto spec = spectrogram(click_train(120.0, 3.0));
  ASSERT_GE(spec.n_frames, 60u);

  // One frame or none leaves nothing to correlate, so the result is the fallback: no envelope, 40
  // zeros and 120 BPM. The fallback has 40 autocorrelation values where an analysed range has 33.
  for (const auto& [start, end] : {std::pair<std::size_t, std::size_t>{10, 11}, {10, 10}, {0, 0}}) {
    const auto p = analyse_rhythm(spec, start, end);
    EXPECT_TRUE(p.onset_envelope.empty());
    EXPECT_EQ(p.autocorrelation, std::vector<float>(40, 0.0f));
    EXPECT_EQ(p.tempo_bpm, 120.0f);
  }

  const auto fifty = analyse_rhythm(spec, 5, 55);
  EXPECT_EQ(fifty.onset_envelope.size(), 50u);
  // The 33 values stand for lags 12 to 44, with index 0 holding lag 12.
  EXPECT_EQ(fifty.autocorrelation.size(), 33u);
  EXPECT_EQ(fifty.tempo_bpm, 120.0f);  // under 87 frames: no tempo search
  // The first frame has no flux, the least there can be.
  EXPECT_EQ(fifty.onset_envelope[0], *std::min_element(fifty.onset_envelope.begin(), fifty.onset_envelope.end()));
  // Standardised: mean 0, population deviation 1.
  float mean = 0.0f;
  float sq = 0.0f;
  for (float v : fifty.onset_envelope) mean += v;
  mean /= 50.0f;
  for (float v : fifty.onset_envelope) sq += (v - mean) * (v - mean);
  EXPECT_NEAR(mean, 0.0f, 1e-5f);
  EXPECT_NEAR(sq / 50.0f, 1.0f, 1e-4f);
}

TEST(AnalyseRhythm, ClickTrainsGiveTheirTempo) {
  // At 137 BPM a beat is about 18.9 frames, between two whole lags, so the tempo has to be found
  // more finely than whole lags allow to come within 1 BPM.
  for (const double bpm : {120.0, 100.0, 137.0}) {
    const auto spec = spectrogram(click_train(bpm, 60.0));
    const auto p = analyse_rhythm(spec, 0, spec.n_frames);
    EXPECT_NEAR(p.tempo_bpm, bpm, 1.0) << bpm;
    EXPECT_EQ(p.onset_envelope.size(), spec.n_frames);
    EXPECT_EQ(p.autocorrelation.size(), 33u);
    // At 120 BPM a beat is 21.5 frames: lags 21 and 22 (indices 9, 10) stand out.
    if (bpm == 120.0) {
      const auto peak = std::max_element(p.autocorrelation.begin(), p.autocorrelation.end());
      const auto lag = 12 + (peak - p.autocorrelation.begin());
      // Two beats are about 43 frames, still inside the lag range, and correlate as strongly as
      // one, so the peak may sit at either multiple.
      EXPECT_TRUE(lag == 21 || lag == 22 || lag == 43 || lag == 44) << lag;
    }
  }
}

// Without any flux the deviation is zero, and the envelope must come out as zeros, not as the NaN
// a division by it would give. 100 frames are enough for the tempo search, but no candidate beats
// another, so the first, 60 BPM, is kept.
TEST(AnalyseRhythm, ConstantSignalIsFlatAndFallsToTheFirstCandidate) {
  const auto spec = constant_spectrogram(100, 0.25f);
  const auto p = analyse_rhythm(spec, 0, 100);
  EXPECT_EQ(p.onset_envelope, std::vector<float>(100, 0.0f));
  EXPECT_EQ(p.autocorrelation, std::vector<float>(33, 0.0f));
  EXPECT_EQ(p.tempo_bpm, 60.0f);
  // A range past the end is clamped to the frames there are.
  EXPECT_EQ(analyse_rhythm(spec, 90, 500).onset_envelope.size(), 10u);
}

TEST(BandOnsetEnvelopes, ShortTracksHaveNoneAndOthersPeakAtOne) {
  EXPECT_TRUE(band_onset_envelopes(constant_spectrogram(7, 1.0f)).empty());
  // Eight frames is the shortest track that gets envelopes. A constant level never rises, so each
  // band peaks at 0 and must stay 0 instead of being scaled to 1.
  const auto flat = band_onset_envelopes(constant_spectrogram(8, 1.0f));
  ASSERT_EQ(flat.size(), 3u);
  for (const auto& e : flat) EXPECT_EQ(e, std::vector<float>(8, 0.0f));

  const auto spec = spectrogram(click_train(120.0, 5.0));
  const auto env = band_onset_envelopes(spec);
  ASSERT_EQ(env.size(), 3u);
  for (const auto& e : env) {
    // A fatal check, because the next line reads e[0].
    ASSERT_EQ(e.size(), spec.n_frames);
    EXPECT_EQ(e[0], 0.0f);
    EXPECT_FLOAT_EQ(*std::max_element(e.begin(), e.end()), 1.0f);
    EXPECT_GE(*std::min_element(e.begin(), e.end()), 0.0f);
  }
}

TEST(BandOnsetEnvelopes, EachBandHearsOnlyItsOwnRange) {
  // A rise only in bin 100 (1077 Hz) is heard by the middle band alone;
  // bins 12 and 13 sit on either side of the bass/middle border.
  const struct {
    // The cases step over each border: bins 2 to 12 are band 0, 13 to 184 band 1 and 464 to 927
    // band 2. A band of -1 equals no b in the loop below, so all three envelopes must then stay 0.
    std::size_t bin;
    int band;
  } cases[] = {{1, -1}, {2, 0}, {12, 0}, {13, 1}, {184, 1}, {185, -1}, {463, -1}, {464, 2}, {927, 2}, {928, -1}};
  for (const auto& c : cases) {
    auto spec = constant_spectrogram(10, 0.0f);
    // The only rise in the track is at frame 5, so it is also the peak its band is scaled by, and
    // the expected value is exactly 1.
    spec.frames[5 * kBins + c.bin] = 1.0f;
    const auto env = band_onset_envelopes(spec);
    for (int b = 0; b < 3; ++b) EXPECT_EQ(env[b][5], b == c.band ? 1.0f : 0.0f) << "bin " << c.bin << " band " << b;
  }
}

TEST(DrumPattern, KickOnEveryBeat) {
  const std::size_t n = 2000;
  const float period = kFramesPerMinute / 120.0f;
  std::vector<std::vector<float>> env(3, std::vector<float>(n, 0.0f));
  // The first kick is at frame 7, not 0, so the pattern lands on column 0 only if drum_pattern
  // finds the phase of the beat itself.
  for (float at = 7.0f; at < static_cast<float>(n); at += period)
    env[0][static_cast<std::size_t>(std::lround(at))] = 1.0f;
  for (float at = 7.0f + period / 2.0f; at < static_cast<float>(n); at += period) {
    env[2][static_cast<std::size_t>(std::lround(at))] = 0.5f;  // off-beat hats
  }
  const auto p = drum_pattern(env, n, 120.0f);
  for (std::size_t c = 0; c < 16; ++c) {
    // A row is four beats of four columns: kicks fall on 0, 4, 8 and 12, and hats half a beat
    // later on 2, 6, 10 and 14.
    const bool beat = c % 4 == 0;
    const bool off_beat = c % 4 == 2;
    EXPECT_EQ(p[c] > 0.9f, beat) << c;
    EXPECT_EQ(p[c] < 0.2f, !beat) << c;
    // The hats were written at 0.5 but must exceed 0.9 here, so the quieter row is scaled up by
    // its own level and not by that of the kicks.
    EXPECT_EQ(p[32 + c] > 0.9f, off_beat) << c;
    EXPECT_EQ(p[32 + c] < 0.2f, !off_beat) << c;
    EXPECT_EQ(p[16 + c], 0.0f);  // silent middle band stays zero
  }
  EXPECT_FLOAT_EQ(*std::max_element(p.begin(), p.begin() + 16), 1.0f);
}

TEST(DrumPattern, DegenerateInputsGiveZeros) {
  // The envelopes are all ones, so a zero pattern can only come from the rejected length, tempo or
  // missing bands, not from silent input.
  const std::vector<std::vector<float>> env(3, std::vector<float>(100, 1.0f));
  const DrumPattern zeros{};
  EXPECT_EQ(drum_pattern(env, 7, 120.0f), zeros);
  EXPECT_EQ(drum_pattern(env, 100, 0.0f), zeros);
  EXPECT_EQ(drum_pattern(env, 100, -60.0f), zeros);
  EXPECT_EQ(drum_pattern(env, 100, std::numeric_limits<float>::quiet_NaN()), zeros);
  EXPECT_EQ(drum_pattern(env, 100, std::numeric_limits<float>::infinity()), zeros);
  EXPECT_EQ(drum_pattern({}, 100, 120.0f), zeros);
  // A very slow tempo has a period far longer than the track: one phase, no hang.
  EXPECT_NE(drum_pattern(env, 100, 1e-6f), zeros);
}

TEST(PatternSimilarity, ShiftsByWholeBeats) {
  DrumPattern a{};
  // The values repeat every 5 columns, which does not divide 16, so a shift by one column really
  // changes the pattern.
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>((i * 7 + i / 16) % 5) / 4.0f;
  auto rotate = [](const DrumPattern& p, std::size_t s) {
    DrumPattern out{};
    // Each row turns within its own 16 columns; carrying cells into the next row would mix the
    // bands.
    for (std::size_t row = 0; row < 3; ++row) {
      for (std::size_t c = 0; c < 16; ++c) out[row * 16 + (c + s) % 16] = p[row * 16 + c];
    }
    return out;
  };
  EXPECT_NEAR(pattern_similarity(a, a), 1.0f, 1e-6f);
  for (std::size_t s : {4u, 8u, 12u}) EXPECT_NEAR(pattern_similarity(a, rotate(a, s)), 1.0f, 1e-6f) << s;
  EXPECT_LT(pattern_similarity(a, rotate(a, 1)), 0.99f);

  // Opposite patterns clamp to 0 at every shift; a flat pattern has nothing to compare.
  DrumPattern beats{};
  DrumPattern between{};
  for (std::size_t i = 0; i < beats.size(); ++i) {
    beats[i] = i % 4 == 0 ? 1.0f : 0.0f;
    between[i] = 1.0f - beats[i];
  }
  // Both patterns repeat every 4 columns, so a shift by whole beats changes neither, and no shift
  // can lift the negative correlation.
  EXPECT_EQ(pattern_similarity(beats, between), 0.0f);
  EXPECT_EQ(pattern_similarity(a, DrumPattern{}), 0.0f);
  DrumPattern flat{};
  flat.fill(0.7f);
  EXPECT_EQ(pattern_similarity(flat, a), 0.0f);
}

TEST(PatternSimilarity, AFlatRowStillComparesTheOthers) {
  DrumPattern a{};
  DrumPattern b{};
  for (std::size_t c = 0; c < 16; ++c) {
    a[c] = b[c] = c % 4 == 0 ? 1.0f : 0.0f;            // same kicks
    a[16 + c] = b[16 + c] = c % 8 == 4 ? 1.0f : 0.0f;  // same snares
    a[32 + c] = 0.5f;                                  // a: flat top row
    b[32 + c] = c % 2 == 0 ? 1.0f : 0.0f;              // b: eighth hats
  }
  const float s = pattern_similarity(a, b);
  // The flat row of a must neither void the two matching rows, which would give 0, nor be left out
  // entirely, which would give 1.
  EXPECT_GT(s, 0.5f);
  EXPECT_LT(s, 1.0f);
  // Now the top row is flat in both patterns, and it no longer costs anything.
  b = a;
  EXPECT_NEAR(pattern_similarity(a, b), 1.0f, 1e-6f);
}

// Tempos are doubled or halved until they lie in 75 to 150, both ends included: 400 goes to 200
// and then 100, and 0.001 doubled 17 times is 131.072. Zero, negative and non-finite tempos would
// never arrive there that way, so they become 120.
TEST(ApparentTempo, IntoTheTappingRange) {
  const struct {
    float in, out;
  } cases[] = {{40.0f, 80.0f},  {320.0f, 80.0f},  {150.0f, 150.0f}, {75.0f, 75.0f},  {0.0f, 120.0f},
               {-5.0f, 120.0f}, {400.0f, 100.0f}, {74.0f, 148.0f},  {151.0f, 75.5f}, {1e-3f, 131.072f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(apparent_tempo(c.in), c.out) << c.in;
  EXPECT_EQ(apparent_tempo(std::numeric_limits<float>::quiet_NaN()), 120.0f);
  EXPECT_EQ(apparent_tempo(std::numeric_limits<float>::infinity()), 120.0f);
}

RhythmProfile at(float bpm) {
  RhythmProfile p;
  p.tempo_bpm = bpm;
  // All profiles share this curve, so their autocorrelations agree fully and only the tempo
  // differs between cases.
  p.autocorrelation = {0.5f, -0.2f, 0.1f, 0.9f, 0.0f, 0.3f};
  return p;
}

TEST(CompareRhythm, RelationTable) {
  const struct {
    float a, b;
    const char* label;
    // The tactus match loses 2.2 times the relative distance from the ideal ratio: 127/100 is
    // 4.75% below 4/3, which costs 10.45 and leaves 89.55.
    float ratio, alignment, tactus;
    const char* sentence;
  } cases[] = {
      {120, 120, "Same beat", 1.0f, 100.0f, 100.0f,
       "Both tracks move at the same tempo (120 vs 120 BPM): you would tap your foot at the same speed to each."},
      {90, 180, "Track B in double time", 0.5f, 100.0f, 100.0f,
       "Track A is at 90 BPM and track B at 180 BPM (2.00x), one counted in double time. Listeners tap along at "
       "about the same speed (90 vs 90 BPM, 100% beat match)."},
      {140, 70, "Track B in half time", 2.0f, 100.0f, 100.0f,
       "Track A is at 140 BPM and track B at 70 BPM (0.50x), one counted in double time. Listeners tap along at "
       "about the same speed (140 vs 140 BPM, 100% beat match)."},
      {100, 150, "3 against 2 (triplet feel)", 0.666667f, 33.3333f, 100.0f,
       "Track A (100 BPM) and track B (150 BPM) are related by a simple ratio (1.50x): their beats line up 100% of "
       "the way (3 against 2 (triplet feel))."},
      {100, 127, "4 against 3", 0.787402f, 57.4803f, 89.55f,
       "Track A (100 BPM) and track B (127 BPM) are related by a simple ratio (1.27x): their beats line up 90% of "
       "the way (4 against 3)."},
      {100, 160, "3 against 2 (triplet feel)", 0.625f, 50.0f, 85.333f,
       "Track A (100 BPM) and track B (160 BPM) are related by a simple ratio (1.60x): their beats line up 85% of "
       "the way (3 against 2 (triplet feel))."},
      {100, 170, "3 against 2 (triplet feel)", 0.588235f, 64.7059f, 70.667f,
       "Track A (100 BPM) and track B (170 BPM) move at unrelated tempos (1.70x). You would tap along at 100 and 85 "
       "BPM."},
  };
  for (const auto& c : cases) {
    const auto r = compare_rhythm(at(c.a), at(c.b));
    EXPECT_EQ(r.bpm_track_a, c.a);
    EXPECT_EQ(r.bpm_track_b, c.b);
    EXPECT_EQ(r.apparent_bpm_track_a, apparent_tempo(c.a));
    EXPECT_EQ(r.apparent_bpm_track_b, apparent_tempo(c.b));
    EXPECT_EQ(r.metric_relationship_label, c.label) << c.a << "/" << c.b;
    // bpm_ratio is A over B, while the sentence prints B over A: 100 against 150 gives 0.667 here
    // and "1.50x" in the text.
    EXPECT_NEAR(r.bpm_ratio, c.ratio, 1e-4f) << c.a << "/" << c.b;
    EXPECT_NEAR(r.tempo_alignment_pct, c.alignment, 0.01f) << c.a << "/" << c.b;
    EXPECT_NEAR(r.perceptual_tactus_match_pct, c.tactus, 0.01f) << c.a << "/" << c.b;
    // The wording depends on the tactus match as well as the label: 100/160 and 100/170 share a
    // label, but at 85% the sentence speaks of a simple ratio and at 71% of unrelated tempos.
    EXPECT_EQ(r.apparent_beat_explanation, c.sentence) << c.a << "/" << c.b;
    // compare_rhythm receives only the two profiles and no drum patterns, so this field stays 0.
    EXPECT_EQ(r.pattern_match_pct, 0.0f);
  }
}

TEST(CompareRhythm, EveryLabelOfTheTable) {
  const struct {
    float b;
    const char* label;
  } cases[] = {{100, "Same beat"},
               {200, "Track B in double time"},
               {50, "Track B in half time"},
               {400, "Track B four times as fast"},
               {25, "Track B a quarter as fast"},
               {150, "3 against 2 (triplet feel)"},
               {66.667f, "2 against 3 (triplet feel)"},
               {133.333f, "4 against 3"},
               {75, "3 against 4"}};
  for (const auto& c : cases) {
    const auto r = compare_rhythm(at(100), at(c.b));
    EXPECT_EQ(r.metric_relationship_label, c.label) << c.b;
    // 66.667 and 133.333 are rounded thirds, so the match is only nearly 100.
    EXPECT_NEAR(r.perceptual_tactus_match_pct, 100.0f, 0.01f) << c.b;
  }
}

TEST(CompareRhythm, GrooveAndDegenerateTempos) {
  // Identical profiles: 35 + 35 + 30.
  EXPECT_NEAR(compare_rhythm(at(120), at(120)).groove_similarity_pct, 100.0f, 1e-4f);
  // Zero autocorrelation counts nothing; the tempo terms remain.
  RhythmProfile silent = at(120);
  // These 40 zeros are what analyse_rhythm returns for a range too short to analyse, so curves of
  // unequal length must be accepted too.
  silent.autocorrelation.assign(40, 0.0f);
  EXPECT_NEAR(compare_rhythm(at(120), silent).groove_similarity_pct, 70.0f, 1e-4f);
  // Opposite autocorrelations clamp to 0 as well.
  RhythmProfile negated = at(120);
  for (float& v : negated.autocorrelation) v = -v;
  EXPECT_NEAR(compare_rhythm(at(120), negated).groove_similarity_pct, 70.0f, 1e-4f);

  const float inf = std::numeric_limits<float>::infinity();
  // 100 divided by infinity is 0, which fits no ratio in the table. The apparent tempo still falls
  // back to 120, but that must not earn any match.
  const auto r = compare_rhythm(at(100), at(inf));
  EXPECT_EQ(r.metric_relationship_label, "Different beats");
  EXPECT_EQ(r.perceptual_tactus_match_pct, 0.0f);
  EXPECT_EQ(r.tempo_alignment_pct, 0.0f);  // ratio 0
  EXPECT_EQ(r.apparent_bpm_track_b, 120.0f);
  const auto nan = compare_rhythm(at(100), at(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(nan.metric_relationship_label, "Different beats");
  EXPECT_EQ(nan.bpm_ratio, 100.0f);  // a NaN tempo B divides as 1
  // Tempos below 1 divide by 1.
  EXPECT_EQ(compare_rhythm(at(0.5f), at(0.25f)).bpm_ratio, 0.5f);
}

}  // namespace
}  // namespace quaverly
