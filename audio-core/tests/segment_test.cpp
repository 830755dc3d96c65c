// Section segmentation: frame scores, the single-song test, gap bridging,
// the shortest section, and whole signals through the chromagram.
#include "quaverly/features/segment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "quaverly/features/chromagram.hpp"
#include "quaverly/signal/grid.hpp"
#include "quaverly/signal/stft.hpp"

namespace {

using quaverly::ChromaFrame;
using quaverly::Section;

constexpr uint32_t kRate = 22050;
constexpr double kFrameSecs = 512.0 / 22050.0;

std::size_t frames_of(double secs) { return static_cast<std::size_t>(std::llround(secs / kFrameSecs)); }

// Per-frame scores made of constant blocks.
struct Block {
  std::size_t frames;
  float score;
};
std::vector<float> blocks(const std::vector<Block>& parts) {
  std::vector<float> out;
  for (const Block& b : parts) out.insert(out.end(), b.frames, b.score);
  return out;
}

void expect_whole(const std::vector<Section>& s, std::size_t n) {
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start_frame, 0u);
  EXPECT_EQ(s[0].end_frame, n);
  EXPECT_EQ(s[0].start_sec, 0.0f);
  EXPECT_NEAR(s[0].end_sec, static_cast<double>(n) * kFrameSecs, 1e-3);
  EXPECT_EQ(s[0].duration_secs, s[0].end_sec);
}

TEST(MusicScore, PeakinessTimesEnergyGate) {
  ChromaFrame one{};
  one[4] = 1.0f;
  ChromaFrame triad{};
  triad[0] = triad[4] = triad[7] = 1.0f / std::sqrt(3.0f);
  ChromaFrame flat{};
  flat.fill(1.0f / std::sqrt(12.0f));
  ChromaFrame tiny{};
  tiny[2] = 5e-5f;
  struct Case {
    ChromaFrame chroma;
    float energy;
    float score;
  };
  const std::vector<Case> cases = {
      {one, 1.0f, 1.0f},     {one, 0.05f, 1.0f},  {one, 0.025f, 0.5f},   {one, 0.0f, 0.0f},
      {one, -1.0f, 0.0f},    {triad, 2.0f, 1.0f / 3.0f}, {flat, 2.0f, 0.0f}, {tiny, 2.0f, 0.0f},
      {ChromaFrame{}, 0.0f, 0.0f},
  };
  for (const Case& c : cases) EXPECT_NEAR(quaverly::music_score(c.chroma, c.energy), c.score, 1e-6f) << c.energy;
}

TEST(SmoothScores, CentredMeanClippedAtTheEdges) {
  std::vector<float> s(200, 0.0f);
  s[100] = 87.0f;
  const auto m = quaverly::smooth_scores(s);
  ASSERT_EQ(m.size(), s.size());
  EXPECT_FLOAT_EQ(m[100], 1.0f);
  EXPECT_FLOAT_EQ(m[57], 1.0f);
  EXPECT_FLOAT_EQ(m[143], 1.0f);
  EXPECT_EQ(m[56], 0.0f);
  EXPECT_EQ(m[144], 0.0f);
  // Frame 0 averages frames 0..43.
  std::vector<float> edge(200, 0.0f);
  edge[0] = 44.0f;
  EXPECT_FLOAT_EQ(quaverly::smooth_scores(edge)[0], 1.0f);
  EXPECT_FLOAT_EQ(quaverly::smooth_scores(edge)[43], 44.0f / 87.0f);
}

TEST(SectionsFromScores, SingleSongsAreNeverSplit) {
  // Under 40 frames nothing is examined.
  expect_whole(quaverly::sections_from_scores(blocks({{20, 1.0f}, {19, 0.0f}})), 39);
  // Five minutes with a quiet minute first: mostly music, one section.
  const auto five = blocks({{frames_of(60), 0.0f}, {frames_of(240), 0.5f}});
  expect_whole(quaverly::sections_from_scores(five), five.size());
  // No music anywhere in a long recording: the whole track.
  const auto talk = blocks({{frames_of(600), 0.05f}});
  expect_whole(quaverly::sections_from_scores(talk), talk.size());
}

TEST(SectionsFromScores, LongMusicSpansFirstToLastMarkedFrame) {
  // Seven minutes, 10 s of silence at each end: examined, and the section
  // runs from 32 frames before the music to 32 frames after it (a frame is
  // marked once 11 of its 87 neighbours are music: 11/87 >= 0.12 > 10/87).
  const std::size_t quiet = frames_of(10);
  const std::size_t music = frames_of(400);
  const auto s = quaverly::sections_from_scores(blocks({{quiet, 0.0f}, {music, 1.0f}, {quiet, 0.0f}}));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].start_frame, quiet - 33);
  EXPECT_EQ(s[0].end_frame, quiet + music + 33);
}

TEST(SectionsFromScores, GapsUpTo775MarkedFramesAreBridged) {
  // Marked runs reach 33 frames into a silent gap from either side, so a
  // gap of g silent frames leaves g - 66 unmarked ones.
  const std::size_t first = 6000;
  const std::size_t second = 11000;
  for (const std::size_t gap : {std::size_t{841}, std::size_t{842}}) {
    SCOPED_TRACE(gap);
    const auto scores = blocks({{first, 1.0f}, {gap, 0.0f}, {second, 1.0f}});
    const auto s = quaverly::sections_from_scores(scores);
    if (gap == 841) {
      ASSERT_EQ(s.size(), 1u);
      EXPECT_EQ(s[0].start_frame, 0u);
      EXPECT_EQ(s[0].end_frame, scores.size());
    } else {
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(s[0].start_frame, 0u);
      EXPECT_EQ(s[0].end_frame, first + 33);
      EXPECT_EQ(s[1].start_frame, first + gap - 33);
      EXPECT_EQ(s[1].end_frame, scores.size());
    }
  }
}

TEST(SectionsFromScores, SongsAmongSpeechAndTheShortestSection) {
  // Twenty minutes: speech, a 3-minute song, speech, a 4-minute song.
  const auto show = blocks({{frames_of(300), 0.05f},
                            {frames_of(180), 0.4f},
                            {frames_of(420), 0.05f},
                            {frames_of(240), 0.4f},
                            {frames_of(60), 0.05f}});
  const auto s = quaverly::sections_from_scores(show);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[0].start_sec, 300.0f, 1.0f);
  EXPECT_NEAR(s[0].duration_secs, 180.0f, 2.0f);
  EXPECT_NEAR(s[1].start_sec, 900.0f, 1.0f);
  EXPECT_NEAR(s[1].duration_secs, 240.0f, 2.0f);
  EXPECT_LE(s[1].end_frame, show.size());
  EXPECT_NEAR(s[1].end_sec - s[1].start_sec, s[1].duration_secs, 1e-3f);

  // A music block of L frames is marked over L + 66; the shortest kept
  // section is 1938 frames.
  for (const std::size_t len : {std::size_t{1871}, std::size_t{1872}}) {
    SCOPED_TRACE(len);
    const auto scores = blocks({{frames_of(200), 0.0f}, {len, 1.0f}, {frames_of(200), 0.0f}});
    const auto r = quaverly::sections_from_scores(scores);
    if (len == 1871) {
      expect_whole(r, scores.size());
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].end_frame - r[0].start_frame, 1938u);
    }
  }
}

// --- Whole signals through the spectra and the chromagram ---

struct Stretch {
  double secs;
  bool tonal;
};

// White noise (non-music) and C major triads (music), one after another.
std::vector<float> recording(const std::vector<Stretch>& parts) {
  std::vector<float> x;
  uint32_t state = 1;
  double t0 = 0.0;
  for (const Stretch& p : parts) {
    const auto n = static_cast<std::size_t>(p.secs * kRate);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = t0 + static_cast<double>(i) / kRate;
      if (p.tonal) {
        double v = 0.0;
        for (double f : {261.63, 329.63, 392.0}) v += 0.2 * std::sin(2.0 * std::numbers::pi * f * t);
        x.push_back(static_cast<float>(v));
      } else {
        state = state * 1664525u + 1013904223u;
        x.push_back(0.3f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f));
      }
    }
    t0 += static_cast<double>(n) / kRate;
  }
  return x;
}

std::vector<Section> segment(const std::vector<float>& x) {
  const auto spectra = quaverly::spectrogram(x);
  const auto chroma = quaverly::compute_chromagram(x);
  return quaverly::segment_sections(chroma, spectra);
}

TEST(SegmentSections, ShortTracksAndSilence) {
  // 39 frames of anything: one section.
  const std::vector<float> x = recording({{(2048.0 + 38 * 512.0) / kRate, false}});
  ASSERT_EQ(quaverly::frame_count_for(x.size()), 39u);
  expect_whole(segment(x), 39);
  // Silence scores nothing and stays one section.
  const std::vector<float> silence(kRate * 20, 0.0f);
  expect_whole(segment(silence), quaverly::frame_count_for(silence.size()));
  // Missing spectral frames count as silence.
  const std::vector<ChromaFrame> chroma(100, ChromaFrame{1.0f});
  expect_whole(quaverly::segment_sections(chroma, quaverly::Spectrogram{}), 100);
}

TEST(SegmentSections, NoiseWithTwoTonalStretchesSplitsInTwo) {
  const auto x = recording({{30, false}, {50, true}, {60, false}, {50, true}, {30, false}});
  const auto s = segment(x);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NEAR(s[0].start_sec, 30.0f, 2.0f);
  EXPECT_NEAR(s[0].end_sec, 80.0f, 2.0f);
  EXPECT_NEAR(s[1].start_sec, 140.0f, 2.0f);
  EXPECT_NEAR(s[1].end_sec, 190.0f, 2.0f);
  EXPECT_LE(s[1].end_frame, quaverly::frame_count_for(x.size()));
}

TEST(SegmentSections, FortySecondJingleIsDropped) {
  const auto x = recording({{60, false}, {40, true}, {60, false}});
  expect_whole(segment(x), quaverly::frame_count_for(x.size()));
}

}  // namespace
