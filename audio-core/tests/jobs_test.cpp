#include "quaverly/comparison/jobs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "quaverly/matching/dtw.hpp"

namespace quaverly {
namespace {

// A 30-second track record: a four-chord loop in `key`, a tune over it, a
// beat every 20 frames and a few landmark peaks a frame.
TrackFeatures track(int key, uint32_t seed) {
  static constexpr int kChords[4][3] = {{0, 4, 7}, {7, 11, 2}, {9, 0, 4}, {5, 9, 0}};
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(0.0f, 0.2f);
  std::uniform_int_distribution<int> step(0, 6);
  std::uniform_int_distribution<int> bin(10, 500);
  TrackFeatures f;
  f.frame_count = 1300;
  f.duration_secs = 30.0f;
  int note = 60;
  for (uint32_t t = 0; t < f.frame_count; ++t) {
    ChromaFrame c{};
    for (const int pc : kChords[(t / 80) % 4]) c[static_cast<std::size_t>((pc + key) % 12)] = 1.0f;
    for (auto& v : c) v += noise(gen);
    const float norm = chroma_norm(c);
    for (auto& v : c) v /= norm;
    f.chroma.push_back(c);
    if (t % 10 == 0) note = 60 + key + step(gen);
    f.melody.push_back(static_cast<float>(note));
    if (t % 20 == 0) f.beats.push_back(t);
    for (int k = 0; k < 3; ++k) f.landmarks.push_back({t, static_cast<uint16_t>(bin(gen))});
  }
  f.sections.push_back({0, f.frame_count, 0.0f, 30.0f, 30.0f});
  return f;
}

TEST(RunJob, AnswersEachJobWithItsResultKind) {
  const auto a = track(0, 1);
  const auto b = track(3, 2);
  const std::vector<float> speeds = {1.0f, 1.2f};
  struct Case {
    const char* name;
    HelperJob job;
    std::size_t result_index;
  };
  const Case cases[] = {
      {"chance passages", ChancePassagesJob{speeds, 0, 3}, 0},
      {"passages", PassagesJob{speeds, 9, 12}, 0},
      {"alignment", AlignmentJob{0, 1300, 0, 1300, -3}, 1},
      {"melody", MelodyJob{-3, speeds}, 2},
      {"shared recording", SharedRecordingJob{}, 3},
  };
  for (const auto& c : cases) {
    const auto result = run_job(c.job, a, b);
    EXPECT_EQ(result.index(), c.result_index) << c.name;
    EXPECT_EQ(answering_result_index(c.job), c.result_index) << c.name;
    EXPECT_TRUE(answers(c.job, result)) << c.name;
    for (std::size_t other = 0; other < std::variant_size_v<HelperJobResult>; ++other) {
      if (other == c.result_index) continue;
      HelperJobResult wrong;
      switch (other) {
        case 0: wrong = PassageList{}; break;
        case 1: wrong = AlignmentMeasures{}; break;
        case 2: wrong = MelodyAnalysis{}; break;
        default: wrong = SampleMatch{}; break;
      }
      EXPECT_FALSE(answers(c.job, wrong)) << c.name << " answered by kind " << other;
    }
  }
}

TEST(RunJob, JobsComputeWhatTheirStepsDefine) {
  const auto a = track(0, 1);
  const auto b = track(3, 2);
  const std::vector<float> speeds = {1.0f};
  // Passage jobs: the harmony search on the two chroma sequences, B
  // reversed for the chance control.
  const auto real = std::get<PassageList>(run_job(PassagesJob{speeds, 8, 11}, a, b)).passages;
  EXPECT_TRUE(real == harmony_passages(a.chroma, b.chroma, false, speeds, 8, 11));
  const auto chance = std::get<PassageList>(run_job(ChancePassagesJob{speeds, 8, 11}, a, b)).passages;
  EXPECT_TRUE(chance == harmony_passages(a.chroma, b.chroma, true, speeds, 8, 11));
  // B is A's loop 3 semitones up: shift 9 (= -3) brings it back.
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real.front().semitone_shift, 9);
  EXPECT_GT(real.front().mean_similarity, 0.8f);

  // The melody job runs the melody comparison of the two tracks' lines.
  const auto melody = std::get<MelodyAnalysis>(run_job(MelodyJob{-3, speeds}, a, b));
  const auto direct = compare_melody(a.melody, b.melody, a.beats, b.beats, -3, speeds);
  EXPECT_EQ(melody.melody_match_pct, direct.melody_match_pct);
  EXPECT_EQ(melody.melody_cover_pct, direct.melody_cover_pct);
  EXPECT_EQ(melody.matching_passage.has_value(), direct.matching_passage.has_value());

  // The shared-recording job: a track against itself is found.
  const auto same = std::get<SampleMatch>(run_job(SharedRecordingJob{}, a, a));
  EXPECT_TRUE(same.detected);
}

TEST(RunJob, AlignmentMeasuresOfASectionPair) {
  const auto a = track(0, 1);
  const auto b = track(3, 2);
  // B's section against A's at the right shift: everything lines up; the
  // tritone control does not.
  const auto m = std::get<AlignmentMeasures>(run_job(AlignmentJob{0, 1300, 0, 1300, -3}, a, b));
  EXPECT_GT(m.diagonal, 0.95f);
  EXPECT_LE(m.diagonal, 1.0f);
  EXPECT_GT(m.centred, 0.8f);
  EXPECT_GT(m.dtw_at_shift, 0.8f);
  EXPECT_LT(m.dtw_at_tritone, m.dtw_at_shift);
  // The same numbers as the alignment functions on the slices.
  const std::span<const ChromaFrame> sa = std::span(a.chroma).subspan(100, 900);
  const std::span<const ChromaFrame> sb = std::span(b.chroma).subspan(200, 1000);
  const auto part = std::get<AlignmentMeasures>(run_job(AlignmentJob{100, 1000, 200, 1200, 9}, a, b));
  const auto bk = transpose_frames(sb, 9);
  EXPECT_EQ(part.diagonal, std::clamp(diagonal_similarity(sa, bk, true), 0.0f, 1.0f));
  EXPECT_EQ(part.centred, centred_diagonal_similarity(sa, bk));
  EXPECT_EQ(part.dtw_at_shift, dtw_similarity_at_shift(mean_centre(sa), sb, 9));
  EXPECT_EQ(part.dtw_at_tritone, dtw_similarity_at_shift(mean_centre(sa), sb, 15));

  // Bounds beyond the chroma are cut to it, and an inverted range is empty.
  struct Bounds {
    AlignmentJob job;
    bool empty;
  };
  const Bounds bounds[] = {
      {{0, 99999, 0, 4000000000u, 0}, false},
      {{5000, 6000, 0, 1300, 0}, true},
      {{800, 100, 0, 1300, 0}, true},
  };
  for (const auto& c : bounds) {
    const auto r = std::get<AlignmentMeasures>(run_job(c.job, a, b));
    if (c.empty) {
      EXPECT_EQ(r.diagonal, 0.0f);
      EXPECT_EQ(r.centred, 0.0f);
      EXPECT_EQ(r.dtw_at_shift, 0.0f);
    } else {
      EXPECT_GT(r.diagonal, 0.0f);
    }
  }
}

TEST(RunJob, PassageJobsLimitTheirShiftRange) {
  const auto a = track(0, 1);
  const auto b = track(3, 2);
  const std::vector<float> speeds = {1.0f};
  // An empty or inverted range searches nothing; an enormous one, only its
  // first octave.
  EXPECT_TRUE(std::get<PassageList>(run_job(PassagesJob{speeds, 4, 4}, a, b)).passages.empty());
  EXPECT_TRUE(std::get<PassageList>(run_job(PassagesJob{speeds, 4, -4}, a, b)).passages.empty());
  const auto wide = std::get<PassageList>(run_job(PassagesJob{speeds, -2147483647 - 1, 2147483647}, a, b)).passages;
  for (const auto& p : wide) EXPECT_LT(p.semitone_shift, -2147483647 - 1 + 12);
  // No speeds, no passages.
  EXPECT_TRUE(std::get<PassageList>(run_job(PassagesJob{{}, 0, 12}, a, b)).passages.empty());
}

TEST(RunJob, EmptyTracksGiveZeroResults) {
  const TrackFeatures empty;
  const std::vector<float> speeds = {1.0f};
  EXPECT_TRUE(std::get<PassageList>(run_job(PassagesJob{speeds, 0, 3}, empty, empty)).passages.empty());
  const auto m = std::get<AlignmentMeasures>(run_job(AlignmentJob{0, 10, 0, 10, 0}, empty, empty));
  EXPECT_EQ(m.diagonal, 0.0f);
  EXPECT_EQ(m.dtw_at_tritone, 0.0f);
  const auto melody = std::get<MelodyAnalysis>(run_job(MelodyJob{0, speeds}, empty, empty));
  EXPECT_EQ(melody.melody_match_pct, 0.0f);
  EXPECT_FALSE(std::get<SampleMatch>(run_job(SharedRecordingJob{}, empty, empty)).detected);
}

}  // namespace
}  // namespace quaverly
