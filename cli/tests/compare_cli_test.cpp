// quaverly compare, run as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::CliRun;
using quaverly::test::quoted;
using quaverly::test::run_cli;
using quaverly::test::TempDir;

// Shares one folder of the four demo tracks among the tests, as making them takes two runs of the
// program. Tests read from it and put their own files in a TempDir of their own, so they do not
// depend on the order they run in.
class CompareCli : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the suite. Both presets can share the
  // folder because their file names differ.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_EQ(run_cli("demo similar " + quoted(dir_->path())).exit_code, 0);
    ASSERT_EQ(run_cli("demo different " + quoted(dir_->path())).exit_code, 0);
  }
  static void TearDownTestSuite() { delete dir_; }
  // Two quoted shell words, A then B. It reads `dir_`, so it can be called from a test body but
  // not before SetUpTestSuite has run.
  static std::string pair(const char* a, const char* b) { return quoted(*dir_ / a) + " " + quoted(*dir_ / b); }
  static TempDir* dir_;
};
// A pointer, so the folder is made in SetUpTestSuite and not during static initialisation.
TempDir* CompareCli::dir_ = nullptr;

TEST_F(CompareCli, SimilarDemoScoresFarAboveDifferentAndThreadsDoNotMatter) {
  const std::string similar = pair("Demo_Track_A_C_Major.wav", "Demo_Track_B_E_Major_Transposed.wav");
  const CliRun one = run_cli("compare --json --threads 1 " + similar);
  ASSERT_EQ(one.exit_code, 0) << one.out;
  const CliRun four = run_cli("compare --json --threads 4 " + similar);
  ASSERT_EQ(four.exit_code, 0);
  // Nothing in the report may therefore depend on the number of threads or on which job ends
  // first.
  EXPECT_EQ(one.out, four.out);  // byte for byte

  const auto s = nlohmann::json::parse(one.out);
  // The sign is that of the move from B back to A: E is 4 semitones above C, so the shift is -4
  // while the description says "higher".
  EXPECT_EQ(s["harmonic"]["relative_semitone_shift"], -4);
  EXPECT_EQ(s["harmonic"]["transposition_description"], "Track B is 4 semitones higher (C Major to E Major)");

  const CliRun diff = run_cli("compare --json " + pair("Demo_Distinct_A_Bells_148bpm.wav", "Demo_Distinct_B_SubBass_91bpm.wav"));
  ASSERT_EQ(diff.exit_code, 0) << diff.out;
  const auto d = nlohmann::json::parse(diff.out);
  // The margin is in percentage points: if the different pair scored 30, the similar pair would
  // need more than 70.
  EXPECT_GT(s["quaverly_score_pct"].get<double>(), d["quaverly_score_pct"].get<double>() + 40.0);

  const CliRun text = run_cli("compare " + similar);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("Quaverly score: "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("Harmony"), std::string::npos);
}

TEST_F(CompareCli, TransposedAndFasterCopy) {
  // 24 s of the demo loop, and a copy 3 semitones higher at 110 % tempo
  // (a rate change of 2^(3/12), then the tempo brought back to 1.1).
  TempDir dir;
  const std::string loop = quoted(*dir_ / "Demo_Track_A_C_Major.wav");
  const auto a = dir / "a.wav", b = dir / "b.wav";
  // Three copies of the 8 s loop make the 24 s. This step needs ffmpeg on the machine.
  ASSERT_TRUE(quaverly::test::run("ffmpeg -nostdin -y -v error -i " + loop + " -i " + loop + " -i " + loop +
                                  " -filter_complex '[0][1][2]concat=n=3:v=0:a=1' " + quoted(a)));
  // asetrate plays the samples faster, raising pitch and speed by 26217/22050, about 1.189 or 3
  // semitones. aresample returns to 22050 Hz, and atempo alters speed alone: 1.189 x 0.925 is
  // about 1.1.
  ASSERT_TRUE(quaverly::test::run("ffmpeg -nostdin -y -v error -i " + quoted(a) +
                                  " -af asetrate=26217,aresample=22050,atempo=0.92514 " + quoted(b)));
  const CliRun r = run_cli("compare --json " + quoted(a) + " " + quoted(b));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  // Negative because the copy is the higher one, as with the demo pair's -4.
  EXPECT_EQ(j["harmonic"]["relative_semitone_shift"], -3);
  EXPECT_GE(j["quaverly_score_pct"].get<double>(), 50.0);
}

TEST_F(CompareCli, WritesTheFiveClipsAndStageTimes) {
  TempDir out;
  const CliRun r = run_cli("compare --timings --clips " + quoted(out.path()) + " " +
                               pair("Demo_Track_A_C_Major.wav", "Demo_Track_B_E_Major_Transposed.wav"),
                           true);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Every stage has its line, each job with what it does.
  for (const char* stage : {"  decode A\n", "  measure B\n", "  plan\n", "  job 0: melody comparison\n",
                            "  job 1: harmony passages against reversed B, shifts ", "  job 9: shared recording\n",
                            "  job 10: alignment measures\n", "  clips (beside the jobs after the passage jobs)\n",
                            "  finish\n", "  total\n"}) {
    // A label that ends in a newline must close its line. Job 1's does not, as its list of shifts
    // follows.
    EXPECT_NE(r.out.find(stage), std::string::npos) << stage << r.out;
  }
  for (const char* name : {"a.wav", "b.wav", "b_transposed.wav", "a_mid.wav", "b_mid.wav"}) {
    // Stops here if the file is missing, because file_size would throw. More than 44 bytes means
    // there is audio after the header.
    ASSERT_TRUE(std::filesystem::exists(out / name)) << name;
    EXPECT_GT(std::filesystem::file_size(out / name), 44u) << name;
  }
}

TEST_F(CompareCli, JsonProgressIsOneRecordALineRisingTo100) {
  // Keeps standard error alone, so the report on standard output cannot mix with the records.
  const CliRun r = quaverly::test::run_cli_stderr(
      "compare --progress json --threads 4 " + pair("Demo_Track_A_C_Major.wav", "Demo_Track_B_E_Major_Transposed.wav"));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  ASSERT_FALSE(r.out.empty());
  // The loop below takes text up to each newline, so a last record without one would go unchecked.
  // The check above comes first because back() needs a string that is not empty.
  ASSERT_EQ(r.out.back(), '\n');
  std::vector<double> pcts;
  std::size_t start = 0;
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = r.out.substr(start, end - start);
    SCOPED_TRACE(line);
    // accept() reports bad JSON without throwing, and it also refuses a blank line.
    ASSERT_TRUE(nlohmann::json::accept(line));
    const auto j = nlohmann::json::parse(line);
    ASSERT_TRUE(j.contains("stage"));
    ASSERT_TRUE(j["message"].is_string());
    ASSERT_TRUE(j["pct"].is_number());
    if (!pcts.empty()) {
      // Equal values are allowed, but a step back is not, even with four threads finishing jobs in
      // any order.
      EXPECT_GE(j["pct"].get<double>(), pcts.back());
    }
    pcts.push_back(j["pct"].get<double>());
  }
  EXPECT_GT(pcts.size(), 5u);  // the tracks, the plan, each job, the finish
  EXPECT_EQ(pcts.back(), 100.0);
}

TEST_F(CompareCli, Failures) {
  TempDir dir;
  const auto txt = dir / "notes.txt";
  quaverly::test::write_file(txt, {'h', 'i', '\n'});
  const std::string good = quoted(*dir_ / "Demo_Track_A_C_Major.wav");
  // A is readable and B is not, so the message has to name the right track.
  const CliRun bad_b = run_cli("compare " + good + " " + quoted(txt), true);
  EXPECT_EQ(bad_b.exit_code, 1);
  EXPECT_NE(bad_b.out.find("Track B couldn't be read. "), std::string::npos) << bad_b.out;
  EXPECT_EQ(run_cli("compare " + quoted(dir / "missing.wav") + " " + good).exit_code, 1);
  EXPECT_EQ(run_cli("compare " + good).exit_code, 2);
  EXPECT_EQ(run_cli("compare --threads 0 " + good + " " + good).exit_code, 2);
  // x.wav does not exist, yet the code is 2: one vocals option without the other is refused as bad
  // usage.
  EXPECT_EQ(run_cli("compare --vocals-a x.wav " + good + " " + good).exit_code, 2);
  EXPECT_EQ(run_cli("compare --bogus " + good + " " + good).exit_code, 2);
}

}  // namespace
