/*
 * Checks the comparison of two analysed tracks, from small scoring helpers up to whole reports. A
 * plan picks the keys, the best pair of sections and a fixed list of jobs; the jobs run in
 * whatever order the host likes; the finish reads their results by position and builds the report
 * and the listening clips. Some tests feed the finish hand-made results to pin down single
 * numbers, others run the jobs on demo or synthetic audio. Clips may also be made early, once the
 * passage jobs are in, and handed to the finish. Progress is posted by both the plan and the
 * finish, so its order spans the two.
 */
#include "quaverly/comparison/compare.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "quaverly/comparison/demo.hpp"
#include "quaverly/features/landmarks.hpp"
#include "quaverly/signal/stft.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/comparison/report_json.hpp"
#include "quaverly/signal/wav.hpp"
#include "progressions.hpp"

namespace quaverly {
namespace {

// Unit-length triad frame on `root` (major).
ChromaFrame triad(int root) {
  ChromaFrame f{};
  // Three equal entries whose squares are 1/3 each add up to length 1. The classes wrap at 12:
  // root 9 sets classes 9, 1 and 4.
  const float v = 1.0f / std::sqrt(3.0f);
  for (int step : {0, 4, 7}) f[static_cast<std::size_t>((root + step) % 12)] = v;
  return f;
}

// A chord loop of `frames` frames, one chord per 40 frames.
std::vector<ChromaFrame> chord_loop(std::vector<int> roots, std::size_t frames) {
  std::vector<ChromaFrame> out;
  // Frame 170 falls in chord slot 170 / 40 = 4, which wraps to the first of four roots. At 640
  // frames such a loop is heard four times.
  for (std::size_t t = 0; t < frames; ++t) out.push_back(triad(roots[(t / 40) % roots.size()]));
  return out;
}

std::vector<ChromaFrame> noise_frames(std::size_t frames, unsigned seed) {
  // Seeded noise stands for music with no harmony to share, yet it has the unit length of real
  // chroma frames and is the same on each run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<ChromaFrame> out(frames);
  for (auto& f : out) {
    float n = 0.0f;
    for (float& v : f) {
      v = u(rng);
      n += v * v;
    }
    for (float& v : f) v /= std::sqrt(n);
  }
  return out;
}

Section section(uint32_t start, uint32_t end) {
  Section s;
  s.start_frame = start;
  s.end_frame = end;
  // The times are derived from the frames so that the two can't disagree.
  s.start_sec = static_cast<float>(start) * kFrameSecs;
  s.end_sec = static_cast<float>(end) * kFrameSecs;
  s.duration_secs = s.end_sec - s.start_sec;
  return s;
}

TrackFeatures features_from(std::vector<ChromaFrame> chroma, std::vector<Section> sections) {
  TrackFeatures f;
  // The size has to be read before chroma is moved from below.
  f.frame_count = static_cast<uint32_t>(chroma.size());
  f.duration_secs = static_cast<float>(chroma.size()) * kFrameSecs;
  f.chroma = std::move(chroma);
  f.sections = std::move(sections);
  // Rhythm and timbre run parallel to the sections, and melody has one entry per frame. No samples
  // are set, so these tracks carry harmony but no audio.
  f.section_rhythm.resize(f.sections.size());
  f.section_timbre.resize(f.sections.size());
  f.melody.resize(f.frame_count);
  return f;
}

// Results of the right kind for every job of a plan, with no findings.
std::vector<HelperJobResult> empty_results(const ComparisonPlan& plan) {
  std::vector<HelperJobResult> out;
  for (const HelperJob& job : plan.jobs) {
    // Chance and ordinary passage jobs are both answered by a PassageList, so the four result
    // kinds cover five kinds of job.
    switch (answering_result_index(job)) {
      case 0: out.emplace_back(PassageList{}); break;
      case 1: out.emplace_back(AlignmentMeasures{}); break;
      case 2: out.emplace_back(MelodyAnalysis{}); break;
      default: out.emplace_back(SampleMatch{}); break;
    }
  }
  return out;
}

// With r = tempo of B / tempo of A, the ratio may be halved or doubled to land in 0.8..1.25, both
// ends included, and the speed listed is 1 / r. Tempos 120 and 100 give r = 0.833 and a speed of
// 1.2. Speed 1 comes first in each list, and stands alone when r is close to 1, can't be folded or
// has no valid tempo.
TEST(SpeedList, FoldsTheTempoRatioIntoTheSearchRange) {
  const auto a = speed_list(120.0f, 100.0f);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_FLOAT_EQ(a[1], 1.2f);
  EXPECT_EQ(speed_list(120.0f, 61.0f), std::vector<float>{1.0f});  // 2r = 1.0167 is within 2 %
  EXPECT_EQ(speed_list(120.0f, 400.0f), std::vector<float>{1.0f});  // nothing in [0.8, 1.25]
  const auto edge = speed_list(120.0f, 300.0f);  // r / 2 = 1.25 is inside
  ASSERT_EQ(edge.size(), 2u);
  EXPECT_FLOAT_EQ(edge[1], 0.8f);
  EXPECT_EQ(speed_list(0.0f, 100.0f), std::vector<float>{1.0f});
  const auto doubled = speed_list(100.0f, 220.0f);  // r / 2 = 1.1
  ASSERT_EQ(doubled.size(), 2u);
  EXPECT_FLOAT_EQ(doubled[1], 1.0f / 1.1f);
}

TEST(Calibration, PiecewiseLinearThroughThePoints) {
  struct Case {
    float raw, shown;
  };
  // 12.5 lies halfway between the points (0, 0) and (25, 2), which gives 1. Scores outside 0..100
  // are clamped to the ends.
  for (const Case c : {Case{0, 0}, Case{25, 2}, Case{59, 40}, Case{80, 81.5f}, Case{100, 100}, Case{12.5f, 1},
                       Case{-5, 0}, Case{130, 100}}) {
    EXPECT_FLOAT_EQ(calibrate_score(c.raw).score_pct, c.shown) << c.raw;
  }
  // NaN fails every ordered comparison, so it needs a defined result of its own: 0.
  EXPECT_EQ(calibrate_score(std::nanf("")).score_pct, 0.0f);
}

TEST(Calibration, VerdictBandsIncludeTheirLowerBound) {
  struct Case {
    float shown;
    const char* label;
  };
  // The values 14.99 and 84.99 sit just under a bound and must stay in the lower band, while 15,
  // 30, 50, 70 and 85 already belong to the next one.
  for (const Case c : {Case{0, "Unrelated"}, Case{14.99f, "Unrelated"}, Case{15, "Little in common"},
                       Case{30, "Some shared material"}, Case{50, "Strong similarity"},
                       Case{70, "Very strong similarity"}, Case{84.99f, "Very strong similarity"},
                       Case{85, "Near-identical or shared recording"}}) {
    EXPECT_EQ(verdict_for(c.shown).verdict_label, c.label) << c.shown;
  }
  EXPECT_EQ(verdict_for(85).explanation,
            "Consistent with the same recording being reused (a sample) or a faithful cover or re-recording.");
}

TEST(SubScores, MelodyWeightAndSampleFloor) {
  // In these cases the smaller argument sets the weight: 8 gives nothing, 20 gives half of the
  // full 0.25, and 30 gives all of it. A single NaN gives way to the other argument; two of them
  // give 0.
  EXPECT_EQ(melody_weight(50.0f, 8.0f), 0.0f);  // harmony then carries 0.80
  EXPECT_EQ(melody_weight(30.0f, 31.0f), 0.25f);  // harmony carries 0.55
  EXPECT_EQ(melody_weight(20.0f, 90.0f), 0.125f);
  EXPECT_EQ(melody_weight(std::nanf(""), 30.0f), 0.25f);
  EXPECT_EQ(melody_weight(std::nanf(""), std::nanf("")), 0.0f);
  // ratio 0.3 gives confidence 60; 6 s of B.
  EXPECT_FLOAT_EQ(sample_floor(60.0f, 6.0f), 92.4f);
  // The three cases agree with a floor of 90 plus a tenth of the confidence, scaled by the seconds
  // of B up to 15: 90 + 6 x 6/15 = 92.4. An unknown length counts in full, so confidence 50 gives
  // 95.
  EXPECT_FLOAT_EQ(sample_floor(100.0f, 40.0f), 100.0f);
  EXPECT_FLOAT_EQ(sample_floor(50.0f, std::nanf("")), 95.0f);
}

TEST(Texts, ShiftsAndTranspositionDescription) {
  // Shifts fold into -5..6: 8 becomes 8 - 12 = -4, while 6 stays as it is rather than becoming -6.
  EXPECT_EQ(signed_shift(8), -4);
  EXPECT_EQ(signed_shift(6), 6);
  EXPECT_EQ(signed_shift(7), -5);
  EXPECT_EQ(signed_shift(-1), -1);
  EXPECT_EQ(signed_shift(12), 0);
  EXPECT_EQ(transposition_description(0, "C Major", "C Major"), "Same key");
  // The shift is what B must move by to meet A, so a negative number means that B is the higher
  // track.
  EXPECT_EQ(transposition_description(-4, "C Major", "E Major"), "Track B is 4 semitones higher (C Major to E Major)");
  EXPECT_EQ(transposition_description(3, "A Minor", "F# Minor"), "Track B is 3 semitones lower (A Minor to F# Minor)");
  EXPECT_EQ(transposition_description(-1, "C Major", "C# Major"), "Track B is 1 semitone higher (C Major to C# Major)");
}

TEST(VisualData, MapOf160ColumnsForLongTracksAndOneForTinyOnes) {
  TrackFeatures a = features_from(noise_frames(10000, 1), {section(0, 10000)});
  TrackFeatures b = a;
  // Columns follow track A and rows follow track B, each capped at 160, so 10000 frames are pooled
  // into cells of 62.5 frames on average.
  const VisualData v = visual_data(a, b, TimbreProfile{}, TimbreProfile{}, 0);
  EXPECT_EQ(v.map_cols, 160u);
  EXPECT_EQ(v.map_rows, 160u);
  ASSERT_EQ(v.map.size(), 160u * 160u);
  for (std::size_t d = 0; d < 160; ++d) EXPECT_GE(v.map[d * 160 + d], 254) << d;  // identical tracks
  float sum = 0.0f;
  // The mean chroma is scaled to sum to 1, unlike the frames themselves, which have unit length.
  for (float x : v.chroma_mean_a) sum += x;
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
  EXPECT_EQ(v.mfcc_mean_a.size(), 12u);
  EXPECT_FLOAT_EQ(v.map_secs_a, 10000 * kFrameSecs);

  TrackFeatures tiny = features_from(noise_frames(1, 2), {section(0, 1)});
  // One frame can't fill more than one column, while the long track passed as B still gets its 160
  // rows.
  const VisualData t = visual_data(tiny, a, TimbreProfile{}, TimbreProfile{}, 3);
  EXPECT_EQ(t.map_cols, 1u);
  EXPECT_EQ(t.map_rows, 160u);
  EXPECT_EQ(t.map.size(), 160u);

  TrackFeatures empty = features_from({}, {});
  // Two empty tracks still give a 1 x 1 map holding 0, and means of zero rather than the NaN of 0
  // / 0.
  const VisualData e = visual_data(empty, empty, TimbreProfile{}, TimbreProfile{}, 0);
  EXPECT_EQ(e.map.size(), 1u);
  EXPECT_EQ(e.map[0], 0);
  for (float x : e.chroma_mean_a) EXPECT_EQ(x, 0.0f);
}

class ThreeSectionsAgainstOne : public ::testing::Test {
 protected:
  void SetUp() override {
    // A: an unrelated loop, then B's loop, then noise; B: its loop only.
    std::vector<ChromaFrame> chroma = chord_loop({2, 9, 4, 11}, 640);
    // The roots match those of track b below, so the middle section of A is the one expected to
    // pair with B, and at shift 0.
    const auto shared = chord_loop({0, 7, 9, 5}, 640);
    chroma.insert(chroma.end(), shared.begin(), shared.end());
    const auto noise = noise_frames(640, 3);
    chroma.insert(chroma.end(), noise.begin(), noise.end());
    a = features_from(chroma, {section(0, 640), section(640, 1280), section(1280, 1920)});
    b = features_from(chord_loop({0, 7, 9, 5}, 640), {section(0, 640)});
  }
  TrackFeatures a, b;
};

TEST_F(ThreeSectionsAgainstOne, PairsTheMatchingSectionAndPostsItsProgress) {
  std::vector<PipelineProgress> posted;
  const ComparisonPlan plan = plan_comparison("a.wav", a, "b.wav", b, [&](const PipelineProgress& p) { posted.push_back(p); });
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].pct, 60.0f);
  EXPECT_EQ(posted[1].pct, 70.0f);
  EXPECT_EQ(posted[1].message, "Lining up the keys (" + plan.key_a.name + " to " + plan.key_b.name +
                                   ") and matching the tracks over time...");
  // These are the plan's three progress posts; the finish goes on from 75 to 93 and 100.
  EXPECT_EQ(posted[2].pct, 75.0f);

  EXPECT_EQ(plan.pairing.best_a, 1u);
  EXPECT_EQ(plan.pairing.best_b, 0u);
  EXPECT_EQ(plan.shift, 0);
  ASSERT_EQ(plan.segments_a.size(), 3u);
  int best = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    best += plan.segments_a[i].is_best_match ? 1 : 0;
    // The pairing scores are indexed by A's section first and B's second, counting from 0. The
    // segment index shown to the reader counts from 1.
    EXPECT_EQ(plan.segments_a[i].similarity_to_query_pct, plan.pairing.score(i, 0));
    EXPECT_EQ(plan.segments_a[i].segment_index, i + 1);
  }
  EXPECT_EQ(best, 1);
  EXPECT_TRUE(plan.segments_a[1].is_best_match);
  // Frames 640 and 1280 lie at about 14.9 s and 29.7 s; the label drops the fraction instead of
  // rounding.
  EXPECT_EQ(plan.segments_a[1].label, "Section #2 [00:14 - 00:29]");
  ASSERT_EQ(plan.segments_b.size(), 1u);
  // B's one section shows its score against its best partner in A, which is section 1.
  EXPECT_EQ(plan.segments_b[0].similarity_to_query_pct, plan.pairing.score(1, 0));
  // The alignment window lies inside A's second section.
  EXPECT_GE(plan.alignment_window.track_a_start_sec, a.sections[1].start_sec);
  EXPECT_LE(plan.alignment_window.track_a_end_sec, a.sections[1].end_sec + 0.1f);
  EXPECT_EQ(plan.alignment_window.semitone_shift, 0);
}

TEST_F(ThreeSectionsAgainstOne, JobsInTheirFixedOrder) {
  const ComparisonPlan plan = plan_comparison("a.wav", a, "b.wav", b, {});
  ASSERT_EQ(plan.jobs.size(), kComparisonJobs);
  ASSERT_TRUE(std::holds_alternative<MelodyJob>(plan.jobs[0]));
  EXPECT_EQ(std::get<MelodyJob>(plan.jobs[0]).shift, plan.shift);
  // Chance and ordinary passage jobs alternate in slots 1 to 8. Round n searches shifts 3n up to
  // but not including 3n + 3, so the four rounds cover all 12 shifts without overlap.
  for (int n = 0; n < 4; ++n) {
    const auto& chance = std::get<ChancePassagesJob>(plan.jobs[1 + 2 * n]);
    const auto& passages = std::get<PassagesJob>(plan.jobs[2 + 2 * n]);
    EXPECT_EQ(chance.first_shift, 3 * n);
    EXPECT_EQ(chance.end_shift, 3 * n + 3);
    EXPECT_EQ(passages.first_shift, 3 * n);
    EXPECT_EQ(passages.end_shift, 3 * n + 3);
    EXPECT_EQ(passages.speeds, plan.speeds);
  }
  EXPECT_TRUE(std::holds_alternative<SharedRecordingJob>(plan.jobs[9]));
  const auto& align = std::get<AlignmentJob>(plan.jobs[10]);
  // The alignment job covers the paired sections only: A's second section and the whole of B.
  EXPECT_EQ(align.a_start_frame, 640u);
  EXPECT_EQ(align.a_end_frame, 1280u);
  EXPECT_EQ(align.b_start_frame, 0u);
  EXPECT_EQ(align.b_end_frame, 640u);
}

TEST_F(ThreeSectionsAgainstOne, FinishReadsTheResultsInJobOrder) {
  const ComparisonPlan plan = plan_comparison("a.wav", a, "b.wav", b, {});
  auto results = empty_results(plan);
  // The chance passage sets the baseline of 0.5 that the real passage is measured against.
  Passage chance;
  chance.mean_similarity = 0.5f;
  chance.score = 1.0f;
  Passage p;
  p.a_start_frame = 700;
  p.a_end_frame = 2000;  // A's end clamps to the duration, the text does not
  p.b_start_frame = 40;
  p.b_end_frame = 640;
  p.mean_similarity = 0.8f;
  p.score = 5.0f;
  p.semitone_shift = 9;
  // Slot 1 answers the first chance job and slot 4 the second ordinary passage job, so a finish
  // that mixed up the two kinds would give other numbers.
  std::get<PassageList>(results[1]).passages.push_back(chance);
  std::get<PassageList>(results[4]).passages.push_back(p);
  SampleMatch shared;
  shared.detected = true;
  shared.ratio = 0.3f;
  shared.b_start_frame = 0;
  shared.b_end_frame = 646;  // 15 s of B
  shared.semitones = -2.6f;
  results[9] = shared;

  std::vector<PipelineProgress> posted;
  auto out = finish_comparison(plan, a, b, results, {}, nullptr, [&](const PipelineProgress& x) { posted.push_back(x); });
  ASSERT_TRUE(out.ok()) << out.error();
  const SimilarityReport& r = out->report;
  ASSERT_EQ(r.candidate_windows.size(), 1u);
  const TimestampWindow& w = r.candidate_windows[0];
  // The similarity is measured above chance: (0.8 - 0.5) / (1 - 0.5) = 0.6, whose square root
  // gives about 77.5 %.
  EXPECT_FLOAT_EQ(w.window_similarity_pct, std::sqrt(0.3f / 0.5f) * 100.0f);
  // A shift of 9 is folded to 9 - 12 = -3.
  EXPECT_EQ(w.semitone_shift, -3);
  EXPECT_FLOAT_EQ(w.track_a_end_sec, a.duration_secs);
  // Frame 2000 is about 46.4 s, past A's 1920 frames: the text keeps 00:46 while the number above
  // is clamped.
  EXPECT_EQ(w.formatted_range, "Track A [00:16 - 00:46] <==> Track B [00:00 - 00:14]");
  EXPECT_EQ(r.peak_overlap_window.formatted_range, w.formatted_range);
  // Confidence 60 over 15 s: floor 96.
  EXPECT_FLOAT_EQ(r.sample.confidence_pct, 60.0f);
  ASSERT_TRUE(r.sample.window.has_value());
  // The recording's -2.6 semitones are rounded and change sign, because the window states how far
  // B has to move back.
  EXPECT_EQ(r.sample.window->semitone_shift, 3);
  EXPECT_GE(r.overall_similarity_pct, sample_floor(60.0f, 646 * kFrameSecs) - 1e-4f);
  EXPECT_EQ(r.quaverly_verdict_label, "Near-identical or shared recording");
  EXPECT_EQ(r.legal_disclaimer, kLegalDisclaimer);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix.
  EXPECT_EQ(r.musicological_summary.rfind("Shared recording::", 0), 0u);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].pct, 93.0f);
  EXPECT_EQ(posted[0].message, "Tracking the beats and lining up both songs as performances...");
  EXPECT_EQ(posted[1].pct, 100.0f);
  EXPECT_EQ(std::get<stage::Completed>(posted[1].stage).overall_pct, r.quaverly_score_pct);
}

TEST_F(ThreeSectionsAgainstOne, AResultOfTheWrongKindFails) {
  const ComparisonPlan plan = plan_comparison("a.wav", a, "b.wav", b, {});
  auto results = empty_results(plan);
  // The untouched results must pass first; otherwise the failures below could have some other
  // cause.
  ASSERT_TRUE(finish_comparison(plan, a, b, results, {}, nullptr, {}).ok());
  // Slot 3 belongs to a chance passage job, which must be answered by a PassageList.
  results[3] = AlignmentMeasures{};
  auto wrong = finish_comparison(plan, a, b, results, {}, nullptr, {});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), "The analysis didn't complete. Please try again.");
  results = empty_results(plan);
  // One result fewer than there are jobs fails with the same message as a wrong kind.
  results.pop_back();
  EXPECT_EQ(finish_comparison(plan, a, b, results, {}, nullptr, {}).error(), kIncompleteAnalysis);
}

TrackFeatures analysed(const std::vector<uint8_t>& wav, const char* label) {
  auto f = analyse_track(wav, "wav", label);
  // ASSERT_TRUE returns without a value and so can't be used in a function that returns one. On
  // failure the test is marked as failed and goes on with empty features.
  EXPECT_TRUE(f.ok()) << f.error();
  return f.ok() ? std::move(f).value() : TrackFeatures{};
}

TEST(CompareTracks, TransposedCopyReadsAsMovedDown) {
  const DemoPair pair = demo_pair(DemoPreset::kSimilar);  // B is A up 4 semitones
  const TrackFeatures a = analysed(pair.track_a.wav, "A");
  const TrackFeatures b = analysed(pair.track_b.wav, "B");
  std::vector<float> pcts;
  auto out = compare_tracks(pair.track_a.name, a, pair.track_b.name, b, {}, nullptr,
                            [&](const PipelineProgress& p) { pcts.push_back(p.pct); });
  ASSERT_TRUE(out.ok()) << out.error();
  const SimilarityReport& r = out->report;
  EXPECT_EQ(pcts, (std::vector<float>{60, 70, 75, 93, 100}));
  EXPECT_EQ(r.harmonic.key_track_a, "C Major");
  EXPECT_EQ(r.harmonic.key_track_b, "E Major");
  EXPECT_EQ(r.harmonic.relative_semitone_shift, -4);
  EXPECT_EQ(r.semitone_shift, -4);
  EXPECT_EQ(r.harmonic.transposition_description, "Track B is 4 semitones higher (C Major to E Major)");
  EXPECT_EQ(r.track_a_meta.filename, "Demo_Track_A_C_Major.wav");
  EXPECT_EQ(r.track_b_meta.sha256_hex, b.sha256_hex);
  // The label must have at least four characters: with fewer, size() - 4 wraps round and substr
  // throws.
  EXPECT_EQ(r.track_a_meta.apparent_beat_label.substr(r.track_a_meta.apparent_beat_label.size() - 4), " BPM");
  EXPECT_TRUE(r.has_overlap_audio);
  EXPECT_EQ(r.visual.map.size(), std::size_t{r.visual.map_rows} * r.visual.map_cols);
  EXPECT_GE(r.quaverly_score_pct, 0.0f);
  EXPECT_LE(r.quaverly_score_pct, 100.0f);

  // The same jobs through a host's runner give the same report.
  JobRunner runner = [](std::span<const HelperJob> jobs, const TrackFeatures& x, const TrackFeatures& y) {
    // The results are sized up front so that each one lands at the index of its job, whatever
    // order the jobs run in. The finish matches results to jobs by that position.
    std::vector<HelperJobResult> results(jobs.size());
    for (std::size_t n = jobs.size(); n-- > 0;) results[n] = run_job(jobs[n], x, y);  // any order
    return results;
  };
  auto again = compare_tracks(pair.track_a.name, a, pair.track_b.name, b, {}, nullptr, {}, runner);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->report.quaverly_score_pct, r.quaverly_score_pct);
  EXPECT_EQ(again->report.musicological_summary, r.musicological_summary);

  // A folder check's finish makes no clips; the rest of the report is the same.
  const ComparisonPlan plan = plan_comparison(pair.track_a.name, a, pair.track_b.name, b, {});
  std::vector<HelperJobResult> results;
  for (const HelperJob& job : plan.jobs) results.push_back(run_job(job, a, b));
  // The last argument turns the clips off. Without them there is no sync offset to report, but the
  // score and the peak window must not depend on that.
  auto bare = finish_comparison(plan, a, b, results, {}, nullptr, {}, false);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->clips.a.empty() && bare->clips.b.empty() && bare->clips.b_mid.empty());
  EXPECT_FALSE(bare->report.has_overlap_audio);
  EXPECT_EQ(bare->report.sync_alignment_ms, 0);
  EXPECT_EQ(bare->report.quaverly_score_pct, r.quaverly_score_pct);
  EXPECT_EQ(bare->report.peak_overlap_window.formatted_range, r.peak_overlap_window.formatted_range);

  // The clips asked for as soon as the passage jobs are in (the other results
  // still missing) are the peak window's, and handed to the finish they give
  // the same report.
  std::vector<std::optional<HelperJobResult>> partial(plan.jobs.size());
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    // Slots of other kinds stay without a value, as they would while those jobs are still running.
    if (std::holds_alternative<PassagesJob>(plan.jobs[n])) partial[n] = results[n];
  }
  const auto request = clip_request(plan, a, b, partial);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->window.track_a_start_sec, r.peak_overlap_window.track_a_start_sec);
  EXPECT_EQ(request->window.track_b_end_sec, r.peak_overlap_window.track_b_end_sec);
  // The clips are cut for the first candidate window, so its shift is the one requested, not the
  // shift of the whole plan.
  EXPECT_EQ(request->shift, r.candidate_windows.at(0).semitone_shift);
  OverlapClips made = make_clips(a, b, *request);
  EXPECT_EQ(made.b_mid, out->clips.b_mid);
  // The finish takes over the clips here, so they have to be checked before this call.
  auto handed = finish_comparison(plan, a, b, results, {}, nullptr, {}, std::move(made));
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(report_json(handed->report), report_json(r));

  // Without one of the passage jobs' results there is nothing to ask for yet.
  for (std::size_t n = 0; n < plan.jobs.size(); ++n) {
    if (!std::holds_alternative<PassagesJob>(plan.jobs[n])) continue;
    auto missing = partial;
    missing[n].reset();
    EXPECT_FALSE(clip_request(plan, a, b, missing).has_value()) << n;
    // A result of the wrong kind counts the same as one that hasn't arrived.
    missing[n] = AlignmentMeasures{};
    EXPECT_FALSE(clip_request(plan, a, b, missing).has_value()) << n;
  }
}

// B is A five semitones up and 8 % slower, and B's tempo was read a third
// too fast, so its beats drift across the chords: the comparison still
// reports the key difference and finds the shared harmony.
TEST(CompareTracks, KeyShiftHoldsUnderAMisjudgedTempo) {
  std::vector<uint32_t> beats_a, beats_b;
  auto chroma_a = test::played(test::diatonic_progression(20.0f, 0, beats_a), 1);
  // A beat of B lasts 20 / 0.92 = 21.7 frames against A's 20.
  const float period_b = 20.0f / 0.92f;
  auto chroma_b = test::played(test::diatonic_progression(period_b, 5, beats_b), 2);
  // Both lengths must be read before the frames are moved into the features.
  const auto na = static_cast<uint32_t>(chroma_a.size()), nb = static_cast<uint32_t>(chroma_b.size());
  TrackFeatures a = features_from(std::move(chroma_a), {section(0, na)});
  TrackFeatures b = features_from(std::move(chroma_b), {section(0, nb)});
  a.beats = beats_a;
  // The beats are put at two thirds of the true period, about 14.5 frames apart instead of 21.7,
  // so they fall at changing places within the chords.
  b.beats = test::beat_grid(period_b * 2.0f / 3.0f, nb);
  const ComparisonPlan plan = plan_comparison("a", a, "b", b, {});
  // With B five semitones up, A's tonic lies (0 + 12 - 5) % 12 = 7 above B's, which folds to the
  // -5 expected next.
  EXPECT_EQ((plan.key_a.tonic + 12 - plan.key_b.tonic) % 12, 7u);  // both keys read right
  EXPECT_EQ(plan.shift, -5);
  std::vector<HelperJobResult> results;
  for (const HelperJob& job : plan.jobs) results.push_back(run_job(job, a, b));
  // These features have no samples to cut clips from, so none are asked for.
  auto out = finish_comparison(plan, a, b, results, {}, nullptr, {}, false);
  ASSERT_TRUE(out.ok()) << out.error();
  const HarmonicAnalysis& h = out->report.harmonic;
  EXPECT_EQ(h.relative_semitone_shift, -5);
  // The bound is loose on purpose: beats that drift across the chords lower the match, and the
  // test asks only that shared harmony is still found.
  EXPECT_GE(h.harmonic_match_pct, 20.0f);
}

// Random decaying chords of random length: music that never repeats exactly.
std::vector<float> random_chords(double secs, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> note(48, 84);
  std::uniform_real_distribution<double> length(0.2, 0.6);
  const double rate = 22050.0;
  std::vector<float> out(static_cast<std::size_t>(secs * rate), 0.0f);
  for (double t0 = 0.0; t0 < secs;) {
    const double len = length(rng);
    // A braced list is evaluated from left to right, so the notes are drawn in a fixed order from
    // the seeded generator.
    const int notes[3] = {note(rng), note(rng), note(rng)};
    const auto begin = static_cast<std::size_t>(t0 * rate);
    // The last chord usually runs past the end and is cut at the buffer's size.
    const auto end = std::min(out.size(), static_cast<std::size_t>((t0 + len) * rate));
    for (std::size_t i = begin; i < end; ++i) {
      const double t = static_cast<double>(i - begin) / rate;
      double v = 0.0;
      // Note 69 is 440 Hz and each step of 12 doubles the frequency. Three notes at 0.2 each stay
      // within 0.6, so the sum can't clip when it is written as 16-bit samples.
      for (int n : notes) v += 0.2 * std::sin(2.0 * M_PI * 440.0 * std::pow(2.0, (n - 69) / 12.0) * t);
      out[i] = static_cast<float>(v * std::exp(-3.0 * t));
    }
    t0 += len;
  }
  return out;
}

TEST(CompareTracks, IdenticalLongTracksShareTheirRecording) {
  TrackFeatures a = analysed(wav_s16_mono(random_chords(30.0, 5)), "A");
  // The comparison is under test here, not the measurement: the peaks come
  // straight from the signal.
  a.landmarks = pick_landmark_peaks(spectrogram(a.samples));
  // The same object serves as both tracks, so a difference in the report could come from the
  // comparison alone.
  auto out = compare_tracks("a.wav", a, "copy.wav", a, {}, nullptr, {});
  ASSERT_TRUE(out.ok()) << out.error();
  const SimilarityReport& r = out->report;
  EXPECT_EQ(r.harmonic.relative_semitone_shift, 0);
  EXPECT_EQ(r.harmonic.transposition_description, "Same key");
  EXPECT_EQ(r.harmonic.shared_roman_cadence.rfind("Exact Match: ", 0), 0u);
  EXPECT_GE(r.harmonic.harmonic_match_pct, 99.0f);
  EXPECT_TRUE(r.sample.detected);
  EXPECT_GE(r.overall_similarity_pct, 90.0f);
  EXPECT_GE(r.quaverly_score_pct, 85.0f);
  EXPECT_EQ(r.quaverly_verdict_label, "Near-identical or shared recording");
}

TEST(CompareTracks, SimilarDemoPairScoresAboveTheDifferentOne) {
  const auto score = [](DemoPreset preset) {
    const DemoPair pair = demo_pair(preset);
    // The two presets go through the same analysis and comparison, and only their audio differs.
    auto out = compare_tracks("a", analysed(pair.track_a.wav, "A"), "b", analysed(pair.track_b.wav, "B"), {}, nullptr, {});
    EXPECT_TRUE(out.ok());
    // A failed comparison scores 0 so that the lambda can return; the check above has already
    // failed the test by then.
    return out.ok() ? out->report.quaverly_score_pct : 0.0f;
  };
  const float similar = score(DemoPreset::kSimilar);
  const float different = score(DemoPreset::kDifferent);
  // The margin of 20 points asks for a clear gap instead of a chance ordering.
  EXPECT_GT(similar, different + 20.0f) << similar << " vs " << different;
}

TEST(CompareTracks, VocalStemsThatFailToDecodeAreIgnored) {
  const DemoPair pair = demo_pair(DemoPreset::kSimilar);
  const TrackFeatures a = analysed(pair.track_a.wav, "A");
  const TrackFeatures b = analysed(pair.track_b.wav, "B");
  auto plain = compare_tracks("a", a, "b", b, {}, nullptr, {});
  VocalStems broken;
  // Three bytes can't hold a WAV header, while B's stem is a complete file. One broken stem must
  // neither fail the comparison nor change the melody match from that of a run without stems.
  broken.a = std::vector<uint8_t>{1, 2, 3};
  broken.b = pair.track_b.wav;
  auto with_stems = compare_tracks("a", a, "b", b, broken, nullptr, {});
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(with_stems.ok());
  EXPECT_EQ(with_stems->report.melody.melody_match_pct, plain->report.melody.melody_match_pct);
}

}  // namespace
}  // namespace quaverly
