/*
 * Tests the text side of batch comparison: which file names count as audio, how a similarity
 * report or an error becomes a CSV row, and how text cells are escaped. Rows are built first and
 * then formatted, so the expected strings pin both steps at once.
 */
#include "quaverly/comparison/batch.hpp"

#include <gtest/gtest.h>

namespace quaverly {
namespace {

TEST(Batch, AudioFileFilter) {
  // Case is ignored and the last extension decides: "g.mp3.bak" is refused, and so is "mp3", which
  // has no dot.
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
  // 87.25 is exact in binary and must print as 87.3, so halves round up; 55.55f is stored just
  // below 55.55 and prints as 55.5.
  report.quaverly_score_pct = 87.25f;
  report.quaverly_verdict_label = "Very similar";
  report.harmonic.harmonic_match_pct = 91.04f;
  report.melody.melody_match_pct = 55.55f;
  report.timbre.texture_match_pct = 40.0f;
  report.rhythm.pattern_match_pct = 100.0f;
  report.sample.detected = true;
  TimestampWindow w;
  // Passage times drop the fraction: 65.9 s reads 1:05 and 600.5 s reads 10:00.
  w.track_a_start_sec = 65.9f;
  w.track_a_end_sec = 79.0f;
  w.track_b_start_sec = 5.0f;
  w.track_b_end_sec = 600.5f;
  report.candidate_windows.push_back(w);

  const std::vector<BatchRow> rows = {batch_row("say \"hi\".mp3", report),
                                      batch_error_row("broken.wav", kBatchReadError)};
  // Text cells are quoted even when empty, with inner quotes doubled, while numbers and the
  // boolean stay bare. An error row keeps all ten columns, with zeros and empty text before the
  // message.
  EXPECT_EQ(batch_csv("ref \"one\".wav", rows),
            "reference,\"ref \"\"one\"\".wav\"\n"
            "file,quaverly_score,verdict,harmony,melody,sound,rhythm,shared_recording,closest_passage,error\n"
            "\"say \"\"hi\"\".mp3\",87.3,\"Very similar\",91.0,55.5,40.0,100.0,true,\"A 1:05-1:19 / B 0:05-10:00\",\"\"\n"
            "\"broken.wav\",0.0,\"\",0.0,0.0,0.0,0.0,false,\"\",\"Could not read the file\"\n");

  SimilarityReport no_windows = report;
  no_windows.candidate_windows.clear();
  EXPECT_EQ(batch_row("x.wav", no_windows).closest_passage, "");
}

// A cell a spreadsheet would run as a formula is written as text: an
// apostrophe inside the quotes, wherever the text comes from.
TEST(Batch, CsvCellsThatReadAsFormulasAreText) {
  const struct {
    const char* text;
    const char* cell;
  } cases[] = {
      {"=cmd|calc!A1.wav", "\"'=cmd|calc!A1.wav\""},
      {"+1.wav", "\"'+1.wav\""},
      {"-2+3.wav", "\"'-2+3.wav\""},
      {"@SUM(A1).wav", "\"'@SUM(A1).wav\""},
      {"\tx.wav", "\"'\tx.wav\""},
      {"\rx.wav", "\"'\rx.wav\""},
      {"=\"q\".wav", "\"'=\"\"q\"\".wav\""},
      // Anywhere but the start they are plain text.
      {"a=b.wav", "\"a=b.wav\""},
      {" =x.wav", "\" =x.wav\""},
      {"'=x.wav", "\"'=x.wav\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    // The extra character is the comma, which proves that the cell ends where expected.
    EXPECT_EQ(batch_csv_line(batch_error_row(c.text, "x")).substr(0, std::string(c.cell).size() + 1),
              std::string(c.cell) + ",")
        << c.text;
    // The 11 is the ten characters of "reference," plus the newline.
    EXPECT_EQ(batch_csv_header(c.text).substr(0, std::string(c.cell).size() + 11), "reference," + std::string(c.cell) + "\n")
        << c.text;
    // The error is the last column, so this cell is compared from the end of the line.
    const std::string line = batch_csv_line(batch_error_row("x.wav", c.text));
    EXPECT_EQ(line.substr(line.size() - std::string(c.cell).size() - 1), std::string(c.cell) + "\n") << c.text;
  }
  SimilarityReport report;
  report.quaverly_verdict_label = "@verdict";
  // The verdict sits mid-row, so it is searched for together with its surrounding commas.
  EXPECT_NE(batch_csv_line(batch_row("x.wav", report)).find(",\"'@verdict\","), std::string::npos);
}

}  // namespace
}  // namespace quaverly
