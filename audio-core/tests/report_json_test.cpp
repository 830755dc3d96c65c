/*
 * Pins down the JSON text that report_json and progress_json write: member names and their order,
 * nulls, number formatting, stage tagging and the repair of bad UTF-8. Most report tests fill a
 * SimilarityReport, serialise it and parse the text back, so that nested objects can be inspected.
 * Where the spelling itself matters, as for floats and progress messages, the raw string is
 * examined instead, because parsing would lose it. The tests share no state, and each report is
 * built afresh.
 */
#include "quaverly/comparison/report_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quaverly {
namespace {

// Relies on ordered_json iterating in insertion order, which after a parse is the order in the
// text. Plain nlohmann::json would sort the names, and the order checks would then prove nothing.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// parse throws on malformed text, so each test that goes through here also checks that the output
// is valid JSON.
nlohmann::ordered_json parsed(const std::string& text) { return nlohmann::ordered_json::parse(text); }

// Engages the optionals and fills the lists that the member-order test opens, since a null or an
// empty array has no member names to list.
SimilarityReport sample_report() {
  SimilarityReport r;
  r.quaverly_score_pct = 81.5f;
  r.harmonic.key_track_a = "C Major";
  r.harmonic.relative_semitone_shift = -4;
  r.harmonic.common_progression = CommonProgression{3, 250, {"One (X)"}, 41};
  r.melody.melody_match_pct = 0.1f;
  r.sample.window = TimestampWindow{};
  r.candidate_windows.resize(2);
  // Three cells, to agree with 1 row by 3 columns.
  r.visual.map = {0, 255, 7};
  r.visual.map_rows = 1;
  r.visual.map_cols = 3;
  r.segments_track_a.resize(1);
  r.track_a_meta.detected_chords = {"C", "G"};
  return r;
}

// Comparing whole name lists catches a missing, extra, renamed or moved member alike, so a change
// to the written members has to be repeated here.
TEST(ReportJson, MembersInRecordOrderAtEveryLevel) {
  const auto j = parsed(report_json(sample_report()));
  EXPECT_EQ(keys_of(j),
            (std::vector<std::string>{"quaverly_score_pct", "quaverly_verdict_label", "quaverly_explanation",
                                      "overall_similarity_pct", "harmonic", "timbre", "rhythm", "melody", "sample",
                                      "track_a_meta", "track_b_meta", "peak_overlap_window", "candidate_windows",
                                      "visual", "segments_track_a", "segments_track_b", "has_overlap_audio",
                                      "semitone_shift", "sync_alignment_ms", "musicological_summary",
                                      "legal_disclaimer"}));
  EXPECT_EQ(keys_of(j["harmonic"]),
            (std::vector<std::string>{"key_track_a", "key_track_b", "relative_semitone_shift",
                                      "transposition_description", "chroma_cosine_similarity", "dtw_harmonic_score",
                                      "harmonic_match_pct", "shared_roman_cadence", "cover_match_pct",
                                      "common_progression", "cover_path_beats", "cover_chance_beats", "beats_a",
                                      "beats_b"}));
  EXPECT_EQ(keys_of(j["harmonic"]["common_progression"]),
            (std::vector<std::string>{"matches", "of", "examples", "shared_beats"}));
  EXPECT_EQ(keys_of(j["timbre"]),
            (std::vector<std::string>{"mfcc_similarity", "spectral_centroid_delta_hz", "spectral_rolloff_delta_hz",
                                      "texture_match_pct", "warmth_vs_brightness_contrast"}));
  EXPECT_EQ(keys_of(j["rhythm"]),
            (std::vector<std::string>{"bpm_track_a", "bpm_track_b", "apparent_bpm_track_a", "apparent_bpm_track_b",
                                      "bpm_ratio", "tempo_alignment_pct", "perceptual_tactus_match_pct",
                                      "metric_relationship_label", "apparent_beat_explanation",
                                      "groove_similarity_pct", "pattern_match_pct"}));
  EXPECT_EQ(keys_of(j["melody"]), (std::vector<std::string>{"melody_match_pct", "voiced_pct_a", "voiced_pct_b",
                                                            "matching_passage", "melody_cover_pct"}));
  EXPECT_EQ(keys_of(j["sample"]), (std::vector<std::string>{"detected", "confidence_pct", "matching_landmarks",
                                                            "window", "speed", "semitones"}));
  EXPECT_EQ(keys_of(j["track_b_meta"]),
            (std::vector<std::string>{"filename", "duration_secs", "sample_rate", "channels", "detected_key",
                                      "detected_bpm", "apparent_bpm", "apparent_beat_label", "spectral_centroid_hz",
                                      "spectral_rolloff_hz", "brightness_profile", "detected_chords",
                                      "roman_progression", "sha256_hex"}));
  // One list serves a window held directly, inside an array and inside an optional, so all three
  // must be written the same way.
  const std::vector<std::string> window_keys{"track_a_start_sec", "track_a_end_sec",   "track_b_start_sec",
                                             "track_b_end_sec",   "window_similarity_pct", "formatted_range",
                                             "semitone_shift"};
  EXPECT_EQ(keys_of(j["peak_overlap_window"]), window_keys);
  EXPECT_EQ(keys_of(j["candidate_windows"][1]), window_keys);
  EXPECT_EQ(keys_of(j["sample"]["window"]), window_keys);
  EXPECT_EQ(keys_of(j["visual"]), (std::vector<std::string>{"chroma_mean_a", "chroma_mean_b", "mfcc_mean_a",
                                                            "mfcc_mean_b", "map_cols", "map_rows", "map",
                                                            "map_secs_a", "map_secs_b"}));
  EXPECT_EQ(keys_of(j["segments_track_a"][0]),
            (std::vector<std::string>{"segment_index", "start_sec", "end_sec", "duration_secs", "detected_key",
                                      "detected_bpm", "similarity_to_query_pct", "is_best_match", "label"}));
  // nlohmann turns a braced list into an object only if each element is itself a two-item array
  // starting with a string, so this one and the chord list below are arrays.
  EXPECT_EQ(j["visual"]["map"], (nlohmann::ordered_json{0, 255, 7}));
  EXPECT_EQ(j["harmonic"]["relative_semitone_shift"], -4);
  EXPECT_EQ(j["track_a_meta"]["detected_chords"], (nlohmann::ordered_json{"C", "G"}));
}

TEST(ReportJson, AbsentOptionalsAreNull) {
  SimilarityReport r;
  // Being const, j cannot gain members through operator[]. On a mutable object a missing name
  // would be inserted as null, and the is_null checks below would pass for a member that was never
  // written.
  const auto j = parsed(report_json(r));
  EXPECT_TRUE(j["harmonic"]["common_progression"].is_null());
  EXPECT_TRUE(j["melody"]["matching_passage"].is_null());
  EXPECT_TRUE(j["sample"]["window"].is_null());
  EXPECT_TRUE(j["candidate_windows"].is_array());
  EXPECT_TRUE(j["candidate_windows"].empty());
}

// JSON has no spelling for NaN or infinity, hence null for both.
TEST(ReportJson, FloatsAsTheirShortestTextAndNonFiniteAsNull) {
  SimilarityReport r;
  r.quaverly_score_pct = 81.5f;
  r.overall_similarity_pct = 0.1f;
  r.sync_alignment_ms = std::numeric_limits<float>::quiet_NaN();
  r.timbre.texture_match_pct = std::numeric_limits<float>::infinity();
  r.rhythm.bpm_ratio = -std::numeric_limits<float>::infinity();
  const std::string text = report_json(r);
  // The comma in the pattern marks the end of the number. 0.1f widened to double would print as
  // 0.10000000149011612, which "0.1," does not match.
  EXPECT_NE(text.find("\"quaverly_score_pct\":81.5,"), std::string::npos);
  EXPECT_NE(text.find("\"overall_similarity_pct\":0.1,"), std::string::npos);
  EXPECT_NE(text.find("\"sync_alignment_ms\":null"), std::string::npos);
  EXPECT_NE(text.find("\"texture_match_pct\":null"), std::string::npos);
  EXPECT_NE(text.find("\"bpm_ratio\":null"), std::string::npos);
}

// Checks two things for each value: the text reads back to the same bits, and it has no digit to
// spare. The fixed seed makes a failure repeatable.
TEST(ReportJson, EveryFloatReadsBackExactly) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-20000.0f, 20000.0f);
  for (int n = 0; n < 20000; ++n) {
    float v = u(rng);
    // Every third value shrinks to at most 0.02 in size, so small magnitudes are covered as well
    // as large ones.
    if (n % 3 == 0) v /= 1e6f;
    PipelineProgress p{stage::RunningDtw{v}, "m", v};
    const std::string text = progress_json(p);
    // The number as written (a parsed value would be printed again as a double).
    const std::size_t at = text.rfind("\"pct\":") + 6;
    // The search text is six characters long, so `at` is the first character of the number. "pct"
    // is the last member and only the closing brace follows: for a text ending in "pct":1.5} the
    // length comes to 3.
    const std::string number = text.substr(at, text.size() - 1 - at);
    const float back = std::strtof(number.c_str(), nullptr);
    // Compares bits because == would accept 0 for -0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << number;
    // No shorter text would do: one significant digit fewer no longer reads back.
    std::string mantissa;
    // Keeps the digits before the exponent, dropping the sign and the decimal point.
    for (char c : number) {
      if (c == 'e' || c == 'E') break;
      if (c >= '0' && c <= '9') mantissa += c;
    }
    // Zeros at either end are not significant: -0.0125 collects "00125", first is 2, last is 4,
    // giving 3 digits; 1200.0 collects "12000" and gives 2. An all-zero number counts as 0 and
    // skips the check below.
    const auto first = mantissa.find_first_not_of('0');
    const auto last = mantissa.find_last_not_of('0');
    const int significant = first == std::string::npos ? 0 : static_cast<int>(last - first + 1);
    // A single digit cannot be shortened. %g treats precision 0 as 1, so it would print the same
    // digit again and the check would fail.
    if (significant > 1) {
      char shorter[400];
      std::snprintf(shorter, sizeof shorter, "%.*g", significant - 1, static_cast<double>(v));
      EXPECT_NE(std::strtof(shorter, nullptr), v) << number << " vs " << shorter;
    }
  }
}

// The stage is an object with one member, named after the active alternative and holding its
// fields. Whole strings are compared, so spacing, member order and the ".0" on whole numbers are
// all fixed.
TEST(ProgressJson, StagesAreExternallyTagged) {
  EXPECT_EQ(progress_json(PipelineProgress{stage::DecodingPcm{"Track A", 10.0f},
                                           "Decoding and measuring track A on this device...", 10.0f}),
            R"({"stage":{"DecodingPcm":{"track_label":"Track A","progress_pct":10.0}},)"
            R"("message":"Decoding and measuring track A on this device...","pct":10.0})");
  EXPECT_EQ(progress_json(PipelineProgress{stage::Completed{81.5f}, "Done: Quaverly score 82%", 100.0f}),
            R"({"stage":{"Completed":{"overall_pct":81.5}},"message":"Done: Quaverly score 82%","pct":100.0})");
  // This alternative has a field that is itself called "stage", nested under the outer member of
  // that name.
  EXPECT_EQ(progress_json(PipelineProgress{stage::ExtractingFeatures{"Pairing music sections", 60.0f}, "x", 60.0f}),
            R"({"stage":{"ExtractingFeatures":{"stage":"Pairing music sections","progress_pct":60.0}},)"
            R"("message":"x","pct":60.0})");
  EXPECT_EQ(progress_json(PipelineProgress{stage::RunningDtw{75.0f}, "y", 75.0f}),
            R"({"stage":{"RunningDtw":{"progress_pct":75.0}},"message":"y","pct":75.0})");
}

// The bytes ff and fe never occur in UTF-8, and each becomes its own U+FFFD, written EF BF BD.
// With its default strict handling, nlohmann's dump would throw on them instead.
TEST(ReportJson, InvalidUtf8InAFileNameIsReplacedNotFatal) {
  SimilarityReport r;
  // The space after \xfe also ends the escape, which would otherwise swallow any hex digits that
  // followed.
  r.track_a_meta.filename = std::string("bad\xff\xfe name.wav");
  const auto j = parsed(report_json(r));
  EXPECT_EQ(j["track_a_meta"]["filename"], "bad\xEF\xBF\xBD\xEF\xBF\xBD name.wav");
}

}  // namespace
}  // namespace quaverly
