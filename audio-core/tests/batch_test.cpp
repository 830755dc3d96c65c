#include "quaverly/comparison/batch.hpp"

#include <gtest/gtest.h>

namespace quaverly {
namespace {

TEST(Batch, AudioFileFilter) {
  const struct {
    const char* name;
    bool kept;
  } cases[] = {{"song.MP3", true}, {"notes.txt", false}, {"take.opus", true}, {"a.oga", true},
               {"b.Flac", true},   {"c.m4a", true},      {"d.aac", true},     {"e.ogg", true},
               {"f.wav", true},    {"mp3", false},       {"g.mp3.bak", false}, {"h.aiff", false}};
  for (const auto& c : cases) EXPECT_EQ(is_batch_audio_file(c.name), c.kept) << c.name;
}

TEST(Batch, CsvRowsQuotingAndErrors) {
  SimilarityReport report;
  report.quaverly_score_pct = 87.25f;
  report.quaverly_verdict_label = "Very similar";
  report.harmonic.harmonic_match_pct = 91.04f;
  report.melody.melody_match_pct = 55.55f;
  report.timbre.texture_match_pct = 40.0f;
  report.rhythm.pattern_match_pct = 100.0f;
  report.sample.detected = true;
  TimestampWindow w;
  w.track_a_start_sec = 65.9f;
  w.track_a_end_sec = 79.0f;
  w.track_b_start_sec = 5.0f;
  w.track_b_end_sec = 600.5f;
  report.candidate_windows.push_back(w);

  const std::vector<BatchRow> rows = {batch_row("say \"hi\".mp3", report),
                                      batch_error_row("broken.wav", kBatchReadError)};
  EXPECT_EQ(batch_csv("ref \"one\".wav", rows),
            "reference,\"ref \"\"one\"\".wav\"\n"
            "file,quaverly_score,verdict,harmony,melody,sound,rhythm,shared_recording,closest_passage,error\n"
            "\"say \"\"hi\"\".mp3\",87.3,\"Very similar\",91.0,55.5,40.0,100.0,true,\"A 1:05-1:19 / B 0:05-10:00\",\"\"\n"
            "\"broken.wav\",0.0,\"\",0.0,0.0,0.0,0.0,false,\"\",\"Could not read the file\"\n");

  SimilarityReport no_windows = report;
  no_windows.candidate_windows.clear();
  EXPECT_EQ(batch_row("x.wav", no_windows).closest_passage, "");
}

}  // namespace
}  // namespace quaverly
