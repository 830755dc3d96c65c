// The demo, fingerprint and clips commands, run as a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::CliRun;
using quaverly::test::quoted;
using quaverly::test::run_cli;

namespace fs = std::filesystem;
using quaverly::test::TempDir;

// Each preset goes into a folder that does not exist yet. The printed paths, the file sizes and
// what `info` reads back must all agree with the table.
TEST(CliDemo, WritesBothFilesOfEachPreset) {
  TempDir dir;
  struct Case {
    const char* preset;
    const char* a;
    const char* b;
    std::uintmax_t bytes;
  };
  // The size is a 44-byte header plus 2 bytes a sample. At the 22050 Hz mono checked below, 176400
  // samples are 8 s (352844 bytes) and 220500 are 10 s (441044 bytes).
  for (const Case c : {Case{"similar", "Demo_Track_A_C_Major.wav", "Demo_Track_B_E_Major_Transposed.wav", 44 + 2 * 176400},
                       Case{"different", "Demo_Distinct_A_Bells_148bpm.wav", "Demo_Distinct_B_SubBass_91bpm.wav",
                            44 + 2 * 220500}}) {
    const fs::path out = dir / c.preset;  // created by the command
    const CliRun r = run_cli(std::string("demo ") + c.preset + " " + quoted(out));
    ASSERT_EQ(r.exit_code, 0) << c.preset;
    // The whole output is compared, so an extra line, or B's path before A's, fails the test.
    EXPECT_EQ(r.out, (out / c.a).string() + "\n" + (out / c.b).string() + "\n");
    EXPECT_EQ(fs::file_size(out / c.a), c.bytes);
    EXPECT_EQ(fs::file_size(out / c.b), c.bytes);
    // The files decode as what they claim to be.
    const CliRun info = run_cli("info --json " + quoted(out / c.a));
    ASSERT_EQ(info.exit_code, 0);
    const auto j = nlohmann::json::parse(info.out);
    EXPECT_EQ(j["sample_rate"], 22050);
    EXPECT_EQ(j["channels"], 1);
  }
  // An unknown preset and a missing folder are both usage errors, hence 2.
  EXPECT_EQ(run_cli("demo loud " + quoted(dir.path())).exit_code, 2);
  EXPECT_EQ(run_cli("demo similar").exit_code, 2);
}

TEST(CliFingerprint, JsonObjectAndErrors) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const fs::path track = dir / "Demo_Track_A_C_Major.wav";

  const CliRun r = run_cli("fingerprint --json " + quoted(track));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // ordered_json keeps members as they stand in the text, where plain json would sort them, so the
  // comparison below checks the printed order too.
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fingerprint", "duration", "values", "raw"}));
  // The demo track has 176400 samples at 22050 Hz, which is 8 s.
  EXPECT_EQ(j["duration"], 8);
  // Without this check an empty `raw` with a count of 0 would pass the next line.
  EXPECT_GT(j["values"].get<int>(), 0);
  EXPECT_EQ(j["values"], j["raw"].size());
  EXPECT_FALSE(j["fingerprint"].get<std::string>().empty());

  const CliRun text = run_cli("fingerprint " + quoted(track));
  EXPECT_EQ(text.exit_code, 0);
  // The text form comes from a second run, so this also needs the same file to give the same
  // fingerprint twice.
  EXPECT_NE(text.out.find(j["fingerprint"].get<std::string>()), std::string::npos);

  quaverly::test::write_file(dir / "notes.txt", {'h', 'i', '\n'});
  // A file that is not audio and one that is missing both give 1; leaving the path out gives 2.
  EXPECT_EQ(run_cli("fingerprint " + quoted(dir / "notes.txt")).exit_code, 1);
  EXPECT_EQ(run_cli("fingerprint " + quoted(dir / "missing.wav")).exit_code, 1);
  EXPECT_EQ(run_cli("fingerprint").exit_code, 2);
}

TEST(CliClips, WritesTheFiveClips) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const std::string a = quoted(dir / "Demo_Track_A_C_Major.wav");
  const std::string b = quoted(dir / "Demo_Track_B_E_Major_Transposed.wav");
  const fs::path out = dir / "clips";

  // The window is start and end in A, then start and end in B, in seconds: 1 to 7 and 1.5 to 7.5,
  // both 6 s long. The shift is -4 because B is 4 semitones higher than A.
  const CliRun r = run_cli("clips " + a + " " + b + " --window 1,7,1.5,7.5 --shift -4 --tempo-a 120 --tempo-b 118 " +
                           quoted(out) + " --json");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  for (const char* name : {"a", "b", "b_transposed", "a_mid", "b_mid"}) {
    const fs::path file = out / (std::string(name) + ".wav");
    EXPECT_EQ(j[name]["path"], file.string());
    // Ties the reported count to the file on disk: a 44-byte header, then 2 bytes for each mono
    // sample.
    EXPECT_EQ(fs::file_size(file), 44 + 2 * j[name]["samples"].get<std::uintmax_t>()) << name;
  }
  EXPECT_EQ(j["a"]["samples"], 6 * 22050);  // no lead-in to cut from A here
  EXPECT_EQ(j["b"]["samples"], j["a"]["samples"]);
  EXPECT_TRUE(j["sync_alignment_ms"].is_number());

  // Text form: the five paths, then the alignment.
  const CliRun text = run_cli("clips " + a + " " + b + " --window=1,7,1,7 " + quoted(out));
  // This run gives the window as --window=..., leaves out the shift and tempos, and writes to the
  // folder that already holds the first run's clips; none of that may make it fail.
  ASSERT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find((out / "b_mid.wav").string()), std::string::npos);
  EXPECT_NE(text.out.find("sync_alignment_ms: "), std::string::npos);

  // A window that starts past a track's end has nothing to play: a failure,
  // not five empty files.
  const CliRun outside = run_cli("clips " + a + " " + b + " --window 50,60,50,60 " + quoted(dir / "outside"), true);
  // The window is well formed, so this is not a usage error (2). It fails because the tracks last
  // 8 s and it starts at 50 s.
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.out.find("That passage is not available."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "outside" / "a.wav"));
}

// Each command line here is refused for its arguments alone. The track it names exists, so a 2
// cannot be mistaken for a file that could not be read, which gives 1.
TEST(CliClips, BadUsage) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const std::string a = quoted(dir / "Demo_Track_A_C_Major.wav");
  const std::string out = quoted(dir / "clips");
  // The last group is made of values that can be read as numbers, so refusing them takes a range
  // check: 2147483647 still fits a 32-bit int, and nan makes every ordering comparison false, so a
  // plain "end before start" test would let it through.
  for (const std::string& args : {"clips " + a + " " + a + " " + out,                                 // no window
                                 "clips " + a + " " + a + " --window 1,2,3 " + out,                  // three times
                                 "clips " + a + " " + a + " --window 1,2,3,x " + out,                // not a number
                                 "clips " + a + " " + a + " --window 1,2,3,4 --shift 1.5 " + out,    // not whole
                                 "clips " + a + " " + a + " --window 1,2,3,4 --tempo-a 120 " + out,  // one tempo
                                 "clips " + a + " " + a + " --window 1,2,3,4 --speed 2 " + out,      // unknown
                                 "clips " + a + " --window 1,2,3,4 " + out,                          // one track
                                 "clips " + a + " " + a + " " + out + " --window",                   // no value
                                 // impossible windows, shifts and tempos
                                 "clips " + a + " " + a + " --window 3,1,3,1 " + out,
                                 "clips " + a + " " + a + " --window -1e30,1e30,0,1 " + out,
                                 "clips " + a + " " + a + " --window 0,nan,0,1 " + out,
                                 "clips " + a + " " + a + " --window 1,2,3,4 --shift 2147483647 " + out,
                                 "clips " + a + " " + a + " --window 1,2,3,4 --tempo-a -120 --tempo-b 120 " + out,
                                 "clips " + a + " " + a + " --window 1,2,3,4 --tempo-a 120 --tempo-b inf " + out}) {
    EXPECT_EQ(run_cli(args).exit_code, 2) << args;
  }
  // The counterpart: the arguments are in order and a track is missing, so the code is 1.
  EXPECT_EQ(run_cli("clips " + quoted(dir / "missing.wav") + " " + a + " --window 1,2,3,4 " + out).exit_code, 1);
}

}  // namespace
