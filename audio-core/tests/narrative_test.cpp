/*
 * Checks how comparison results become English text: numbers and clock times, the titled
 * paragraphs, and the messages shown while a comparison runs. The narrative tests start from the
 * report built by base_report, change the fields that a sentence depends on, and compare the
 * wording with literal strings. An edit to a phrase, a threshold or the paragraph order therefore
 * has to be matched here. Several inputs sit just beside a band's edge, where the printed
 * percentage and the value that picks the sentence round differently.
 */
#include "quaverly/comparison/narrative.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quaverly/matching/dtw.hpp"

namespace quaverly {
namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The two times of track A come before the two of track B, all in seconds. With the shift left at
// 0 a window has no transposition to report.
TimestampWindow window(float a0, float a1, float b0, float b1, float pct, int32_t shift = 0) {
  TimestampWindow w;
  w.track_a_start_sec = a0;
  w.track_a_end_sec = a1;
  w.track_b_start_sec = b0;
  w.track_b_end_sec = b1;
  w.window_similarity_pct = pct;
  w.semitone_shift = shift;
  return w;
}

// A pair with no sample, H = 80, melody 62 % with a matching passage, both
// voiced over 30 %, cover 40 %, no strong candidate window, one section each.
SimilarityReport base_report() {
  // These values are shared by the tests below, which expect the sentences they produce, so
  // changing one here alters several literals. The strings matter too: the cadence lacks the
  // "Exact Match:" prefix, so no progression sentence appears, and the lone segment keeps the
  // long-recording paragraph out.
  SimilarityReport r;
  r.quaverly_score_pct = 71.2f;
  r.quaverly_verdict_label = "Very strong similarity";
  r.quaverly_explanation = "Most of the music lines up, about as much as between a song and a cover of it.";
  r.harmonic.key_track_a = "C Major";
  r.harmonic.key_track_b = "C Major";
  r.harmonic.harmonic_match_pct = 80.0f;
  r.harmonic.cover_match_pct = 40.0f;
  r.harmonic.shared_roman_cadence = "Track A [I-V-vi-IV] vs Track B [ii-V-I-I]";
  r.melody.melody_match_pct = 62.0f;
  r.melody.voiced_pct_a = 45.0f;
  r.melody.voiced_pct_b = 38.0f;
  r.melody.matching_passage = window(35.0f, 50.0f, 70.0f, 85.0f, 62.0f);
  r.timbre.texture_match_pct = 70.0f;
  r.rhythm.bpm_track_a = 120.4f;
  // Prints as 100: 99.5 is an exact tie at zero decimals, and 100 is the even neighbour.
  r.rhythm.bpm_track_b = 99.5f;
  r.rhythm.pattern_match_pct = 55.0f;
  r.candidate_windows.push_back(window(10.0f, 20.0f, 12.0f, 22.0f, 40.0f));
  SongSegment seg;
  seg.segment_index = 1;
  seg.is_best_match = true;
  r.segments_track_b.push_back(seg);
  return r;
}

// Returns the text of the first paragraph with this title, or an empty string if there is none, so
// an absent paragraph fails the caller's comparison instead of being read out of range.
std::string paragraph(const SimilarityReport& r, const std::string& title) {
  for (const auto& p : narrative_paragraphs(r)) {
    if (p.title == title) return p.text;
  }
  return "";
}

TEST(NumberFormats, RoundTheFloatsExactValueHalfToEvenButOneDecimalAwayFromZero) {
  EXPECT_EQ(fixed_text(29.6f, 0), "30");
  // 0.5, 2.5 and 3.5 are exactly representable, so they are true ties: they go to the even
  // neighbours 0, 2 and 4. Rounding away from zero would give 1, 3 and 4.
  EXPECT_EQ(fixed_text(0.5f, 0), "0");
  EXPECT_EQ(fixed_text(2.5f, 0), "2");
  EXPECT_EQ(fixed_text(3.5f, 0), "4");
  EXPECT_EQ(fixed_text(1.005f, 2), "1.00");  // 1.005f is just below 1.005
  EXPECT_EQ(fixed_text(2.0f, 1, true), "+2.0");
  EXPECT_EQ(fixed_text(-3.0f, 1, true), "-3.0");
  EXPECT_EQ(fixed_text(120.04f, 1), "120.0");
  // Exact ties at one decimal.
  EXPECT_EQ(fixed_text(120.25f, 1), "120.3");
  // Half to even would also give 0.8 here, since 8 is even. The ties that tell the two rules apart
  // are 120.25, -0.25 and 2.25, which would otherwise end in .2.
  EXPECT_EQ(fixed_text(0.75f, 1), "0.8");
  EXPECT_EQ(fixed_text(-0.25f, 1, true), "-0.3");
  EXPECT_EQ(fixed_text(2.25f, 1, true), "+2.3");
  EXPECT_EQ(fixed_text(0.35f, 1), "0.3");  // 0.35f is just below 0.35: no tie
  // The minus sign survives even when the digits round to zero.
  EXPECT_EQ(fixed_text(-0.04f, 1), "-0.0");
}

TEST(NumberFormats, TimesAreTruncatedToWholeSeconds) {
  // 185.9 is cut to 185 seconds, which is 3 minutes and 5 seconds; rounding would show 03:06.
  EXPECT_EQ(clock_text(185.9f), "03:05");
  EXPECT_EQ(clock_text(59.999f), "00:59");
  // Negative and NaN times both fall back to zero, so the text never shows a negative clock.
  EXPECT_EQ(clock_text(-4.0f), "00:00");
  EXPECT_EQ(clock_text(std::numeric_limits<float>::quiet_NaN()), "00:00");
  // Minutes are not carried into hours: 4000 = 66 * 60 + 40.
  EXPECT_EQ(clock_text(4000.0f), "66:40");
  EXPECT_EQ(range_text(window(35.0f, 50.5f, 70.0f, 85.0f, 0.0f)), "00:35-00:50 in track A and 01:10-01:25 in track B");
}

TEST(Narrative, ThreeParagraphsWithoutSampleOrLongRecording) {
  const SimilarityReport r = base_report();
  const auto paragraphs = narrative_paragraphs(r);
  ASSERT_EQ(paragraphs.size(), 3u);
  EXPECT_EQ(paragraphs[0].title, "Melody and harmony");
  EXPECT_EQ(paragraphs[1].title, "Sound and rhythm");
  EXPECT_EQ(paragraphs[2].title, "Overall");
  EXPECT_EQ(paragraphs[0].text,
            "The lead melodies follow each other closely (62% match), most clearly at 00:35-00:50 in track A and "
            "01:10-01:25 in track B. The chords move the same way (80% harmony match). Track A is in C major, track "
            "B in C major.");
  EXPECT_EQ(paragraphs[1].text,
            "The overall sound is somewhat alike (70%). Tempo 120 vs 100 BPM; the one-bar drum pattern matches 55%. "
            "Sound and rhythm count for little in the score, since songs in the same genre share them.");
  EXPECT_EQ(paragraphs[2].text,
            "Quaverly score 71%: very strong similarity. Most of the music lines up, about as much as between a song "
            "and a cover of it. The score measures musical similarity; it is not a legal finding.");
  // The joined form is title, two colons, text, with a blank line between paragraphs and nothing
  // after the last.
  EXPECT_EQ(join_narrative(paragraphs), "Melody and harmony::" + paragraphs[0].text + "\n\nSound and rhythm::" +
                                            paragraphs[1].text + "\n\nOverall::" + paragraphs[2].text);
}

TEST(Narrative, MelodySentenceChosenByTheUnroundedShare) {
  SimilarityReport r = base_report();
  // 29.6 is printed as 30% but still counts as below the 30% limit, because the choice is made
  // before rounding.
  r.melody.voiced_pct_b = 29.6f;
  EXPECT_TRUE(contains(paragraph(r, "Melody and harmony"),
                       "One of the tracks has little clear lead line (30% of it), so melody counts for less in the "
                       "score."));
  r.melody.voiced_pct_b = std::numeric_limits<float>::quiet_NaN();  // ignored: the other share decides
  r.melody.melody_match_pct = 41.0f;
  EXPECT_TRUE(contains(paragraph(r, "Melody and harmony"), "The lead melodies don't follow each other for long (41% match)."));
}

TEST(Narrative, CoverClosestPassageKeysCohortAndExactProgression) {
  SimilarityReport r = base_report();
  r.harmonic.cover_match_pct = 64.0f;
  r.melody.melody_match_pct = 20.0f;
  // The shift of 3 is worded as "-3 semitones": the text gives track B relative to track A, with
  // the sign opposite to the stored field. At 77.4% this window is strong enough to be named,
  // unlike the 40% one in the base report.
  r.candidate_windows[0] = window(5.0f, 25.0f, 65.0f, 85.0f, 77.4f, 3);
  r.harmonic.key_track_a = "A# Minor";
  r.harmonic.key_track_b = "C Major";
  r.harmonic.harmonic_match_pct = 60.0f;
  r.harmonic.common_progression = CommonProgression{2, 250, {"Song One (Band)", "Song Two (Singer)"}, 40};
  // The extra spaces are deliberate: the prefix is removed and the rest trimmed before the
  // progression is quoted.
  r.harmonic.shared_roman_cadence = "Exact Match:  I-V-vi-IV ";
  EXPECT_EQ(paragraph(r, "Melody and harmony"),
            "Lined up beat by beat, the two tracks follow the same chord path for a long stretch (64% cover match), "
            "which is rare between unrelated songs. With different melodies, though, shared chords alone don't show "
            "that one song draws on the other. The closest matching passage is 00:05-00:25 in track A and "
            "01:05-01:25 in track B, with track B -3 semitones from track A (77% match). The lead melodies don't follow "
            "each other for long (20% match). The chords have partly similar movement (60% harmony match), which "
            "songs in the same style often share. Track A is in A# minor, track B in C major. 2 of 250 reference "
            "chart hits (1958-1991) follow the same chord path for at least half as long (Song One (Band); Song Two "
            "(Singer)), so it is not unique to these two songs. Both use the progression I-V-vi-IV. On its own that "
            "proves little: many songs share it.");
}

TEST(Narrative, SharedRecordingModifiers) {
  struct Case {
    float speed, semitones;
    const char* modifier;
  };
  // The first case is slightly off on both values yet reads as unchanged, so small deviations are
  // not mentioned. Otherwise speed has two decimals, semitones one decimal with a sign, and a part
  // that did not change is left out.
  const Case cases[] = {
      {1.004f, 0.2f, "), unchanged. "},
      {1.5f, -3.0f, "), played at 1.50x speed and shifted -3.0 semitones. "},
      {1.0f, 2.0f, "), shifted +2.0 semitones. "},
      {0.9f, 0.0f, "), played at 0.90x speed. "},
  };
  for (const Case& c : cases) {
    SimilarityReport r = base_report();
    r.sample.detected = true;
    r.sample.speed = c.speed;
    r.sample.semitones = c.semitones;
    r.sample.window = window(0.0f, 30.0f, 62.0f, 92.0f, 100.0f);
    const auto paragraphs = narrative_paragraphs(r);
    ASSERT_EQ(paragraphs[0].title, "Shared recording");
    EXPECT_EQ(paragraphs[0].text, std::string("The same recorded audio appears in both tracks (00:00-00:30 in track A "
                                              "and 01:02-01:32 in track B") +
                                      c.modifier +
                                      "This is what a sample looks like, and it sets the score to at least 90%.")
        << c.speed << " " << c.semitones;
  }
  // Detection alone is not enough: without a window there are no times to quote, so the paragraph
  // is dropped and the melody comes first.
  SimilarityReport no_window = base_report();
  no_window.sample.detected = true;
  EXPECT_EQ(narrative_paragraphs(no_window)[0].title, "Melody and harmony");
}

TEST(Narrative, LongRecordingNamesTheChosenSection) {
  SimilarityReport r = base_report();
  r.segments_track_b.clear();
  SongSegment first;
  first.segment_index = 1;
  first.end_sec = 185.0f;
  SongSegment second;
  second.segment_index = 2;
  second.start_sec = 185.0f;
  // 460.9 is truncated to 460 seconds, hence 07:40.
  second.end_sec = 460.9f;
  // The flag picks the section that is named, not its place in the list.
  second.is_best_match = true;
  r.segments_track_b = {first, second};
  r.quaverly_verdict_label = "Near-identical or shared recording";
  const auto paragraphs = narrative_paragraphs(r);
  ASSERT_EQ(paragraphs.size(), 4u);
  EXPECT_EQ(paragraphs[2].title, "Long recording");
  EXPECT_EQ(paragraphs[2].text,
            "Track B has 2 separate sections (for example speech and several songs). The comparison used section 2 "
            "(03:05-07:40), the one closest to track A.");
  EXPECT_TRUE(contains(paragraphs[3].text, ": near-identical or shared recording. "));
}

TEST(Narrative, SoundBands) {
  struct Case {
    float texture;
    const char* start;
  };
  // 85.0 belongs to the top band while 84.9, also printed as 85%, falls in the next one. Likewise
  // 59.5 prints as 60% but is already in the lowest band.
  const Case cases[] = {{85.0f, "The overall sound is very alike (85%): similar instruments, brightness and mix. "},
                        {84.9f, "The overall sound is somewhat alike (85%). "},
                        {59.5f, "The tracks sound different (60%): different instruments or production. "}};
  for (const Case& c : cases) {
    SimilarityReport r = base_report();
    r.timbre.texture_match_pct = c.texture;
    // rfind with position 0 can match only at the very start, so this is a prefix test; a missing
    // paragraph gives npos and fails.
    EXPECT_EQ(paragraph(r, "Sound and rhythm").rfind(c.start, 0), 0u) << c.texture;
  }
}

TEST(ProgressRecords, MessagesStagesAndPositions) {
  const PipelineProgress keys = progress_lining_up_keys("C Major", "E Major");
  EXPECT_EQ(keys.message, "Lining up the keys (C Major to E Major) and matching the tracks over time...");
  EXPECT_EQ(keys.pct, 70.0f);
  // Must be an ASSERT: std::get throws if the variant holds another alternative.
  ASSERT_TRUE(std::holds_alternative<stage::RunningDtw>(keys.stage));
  EXPECT_EQ(std::get<stage::RunningDtw>(keys.stage).progress_pct, 70.0f);

  const PipelineProgress job = progress_job_finished(3, 11);
  EXPECT_EQ(job.message,
            "Searching every key for borrowed passages, checking for shared recordings and comparing the melodies (3 of "
            "11 parts done)...");
  // 3 of 11 parts gives 75 + 51 / 11, about 79.6; all 11 would give 92. The comparison is exact,
  // so the order of the float operations matters.
  EXPECT_EQ(job.pct, 75.0f + 17.0f * 3.0f / 11.0f);
  EXPECT_EQ(std::get<stage::RunningDtw>(job.stage).progress_pct, job.pct);

  const PipelineProgress both = progress_measuring_both();
  ASSERT_TRUE(std::holds_alternative<stage::DecodingPcm>(both.stage));
  EXPECT_EQ(std::get<stage::DecodingPcm>(both.stage).track_label, "Tracks A and B");
  EXPECT_EQ(both.message, "Decoding and measuring both tracks at the same time, on this device...");

  const PipelineProgress pairing = progress_pairing_sections();
  EXPECT_EQ(std::get<stage::ExtractingFeatures>(pairing.stage).stage, "Pairing music sections");
  EXPECT_EQ(pairing.pct, 60.0f);

  const PipelineProgress done = progress_completed(29.6f);
  EXPECT_EQ(done.message, "Done: Quaverly score 30%");
  EXPECT_EQ(done.pct, 100.0f);
  // Only the message is rounded; the stage keeps the unrounded score.
  EXPECT_EQ(std::get<stage::Completed>(done.stage).overall_pct, 29.6f);
}

}  // namespace
}  // namespace quaverly
