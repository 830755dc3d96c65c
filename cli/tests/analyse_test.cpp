// quaverly analyse, run as a user would.
#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <numbers>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::CliRun;
using quaverly::test::run_cli;

// Without a format or precision, to_chars gives the fewest digits that read back to the same
// float, so 0.1f becomes "0.1" and not the longer digits of its double value.
std::string shortest(float v) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

// C, G, Am, F twice, a second each, as 44.1 kHz stereo.
std::vector<uint8_t> chord_wav() {
  const double triads[4][3] = {
      {261.63, 329.63, 392.00}, {196.00, 246.94, 293.66}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}};
  std::vector<float> stereo;
  for (std::size_t i = 0; i < 44100 * 8; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    double v = 0.0;
    // The sample's whole second picks the row: i = 220500 is second 5, and 5 % 4 = 1, the G triad.
    // Three sines at 0.25 peak at 0.75 at most, which leaves room below full scale.
    for (double f : triads[(i / 44100) % 4]) v += 0.25 * std::sin(2.0 * std::numbers::pi * f * t);
    stereo.push_back(static_cast<float>(v));
    stereo.push_back(static_cast<float>(v));
  }
  return quaverly::test::wav_s16(stereo, 44100, 2);
}

// Analyses the chord loop once as JSON and once as text. The JSON part checks the order of the
// keys as well as the values, then the text part looks for the same key, progression and time
// span.
TEST(CliAnalyse, JsonReadsSectionsKeysAndChords) {
  quaverly::test::TempDir dir;
  const auto wav = dir / "loop.wav";
  quaverly::test::write_file(wav, chord_wav());

  const CliRun r = run_cli("analyse --json '" + wav.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The ordered type keeps the keys as the program wrote them; plain nlohmann::json would sort
  // them and the order checks below would fail.
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filename", "duration_secs", "sample_rate", "channels", "sha256_hex",
                                            "frame_count", "tempo_bpm", "beats", "melody_voiced_pct", "landmarks",
                                            "sections"}));
  EXPECT_EQ(j["filename"], "loop.wav");
  EXPECT_EQ(j["duration_secs"], 8.0);
  EXPECT_EQ(j["sample_rate"], 44100);
  EXPECT_EQ(j["channels"], 2);
  EXPECT_EQ(j["sha256_hex"].get<std::string>().size(), 64u);
  const unsigned frames = j["frame_count"];
  // Counted at 22050 samples a second, although the file has 44100: 176400 - 2048 = 174352,
  // divided by 512 gives 340 in whole numbers, plus 1 makes 341.
  EXPECT_EQ(frames, (8u * 22050u - 2048u) / 512u + 1u);

  // Stops the test here on a wrong count, since the lines below index the first section.
  ASSERT_EQ(j["sections"].size(), 1u);
  const auto& s = j["sections"][0];
  std::vector<std::string> section_keys;
  for (auto it = s.begin(); it != s.end(); ++it) section_keys.push_back(it.key());
  EXPECT_EQ(section_keys,
            (std::vector<std::string>{"start_sec", "end_sec", "key", "chords", "tempo_bpm", "timbre"}));
  EXPECT_EQ(s["start_sec"], 0.0);
  // Floats are written as the shortest text that reads back to them.
  const auto end_sec = static_cast<float>(static_cast<double>(frames) * 512.0 / 22050.0);
  // Searches the raw output because parsing would hide how many digits were written. With 341
  // frames the end is 341 * 512 / 22050, about 7.918 seconds, a little short of the 8-second file.
  EXPECT_NE(r.out.find("\"end_sec\": " + shortest(end_sec) + ","), std::string::npos) << r.out;
  EXPECT_EQ(static_cast<float>(s["end_sec"].get<double>()), end_sec);
  EXPECT_EQ(s["key"], "C Major");
  const auto& c = s["chords"];
  EXPECT_EQ(c["chord_names"], (std::vector<std::string>{"C", "G", "Am", "F", "C", "G", "Am", "F"}));
  EXPECT_EQ(c["roman_numerals"], (std::vector<std::string>{"I", "V", "vi", "IV", "I", "V", "vi", "IV"}));
  EXPECT_EQ(c["loop_pattern"], "I - V - vi - IV");
  // Holds six of the eight numerals, while the loop pattern holds the four that repeat.
  EXPECT_EQ(c["progression"], "I - V - vi - IV - I - V");
  // Sustained triads: a bright-enough, mostly voiced sound with peaks.
  EXPECT_GT(s["timbre"]["centroid_hz"].get<double>(), 200.0);
  EXPECT_GT(s["timbre"]["rolloff_hz"].get<double>(), 0.0);
  EXPECT_FALSE(s["timbre"]["description"].get<std::string>().empty());
  EXPECT_GT(j["landmarks"].get<int>(), 0);
  EXPECT_GE(j["melody_voiced_pct"].get<double>(), 0.0);
  EXPECT_LE(j["melody_voiced_pct"].get<double>(), 100.0);

  const CliRun text = run_cli("analyse '" + wav.string() + "'");
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("C Major"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("I - V - vi - IV - I - V"), std::string::npos) << text.out;
  // The end of about 7.918 seconds shows as 00:07, so the text cuts fractions off and does not
  // round them.
  EXPECT_NE(text.out.find("00:00 - 00:07"), std::string::npos) << text.out;
}

TEST(CliAnalyse, ClickTrackTempoAndBeats) {
  // Ten seconds of short clicks every half second: 120 BPM.
  std::vector<float> mono(22050 * 10, 0.0f);
  // 11025 samples at 22050 Hz are half a second, so the 220500 samples hold 20 clicks, the first
  // at sample 0.
  for (std::size_t start = 0; start < mono.size(); start += 11025) {
    for (std::size_t i = 0; i < 300 && start + i < mono.size(); ++i) {
      // The sign flips at each sample while the level falls by a factor of e every 60 samples,
      // from 0.8 to about 0.005 at the 300th, so a click fades out before it is cut off.
      mono[start + i] = 0.8f * std::exp(-static_cast<float>(i) / 60.0f) * ((i % 2) != 0u ? 1.0f : -1.0f);
    }
  }
  quaverly::test::TempDir dir;
  const auto wav = dir / "clicks.wav";
  quaverly::test::write_file(wav, quaverly::test::wav_s16(mono, 22050, 1));
  const CliRun r = run_cli("analyse --json '" + wav.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_NEAR(j["tempo_bpm"].get<double>(), 120.0, 3.0);
  EXPECT_NEAR(j["beats"].get<double>(), 20.0, 3.0);
  EXPECT_NEAR(j["sections"][0]["tempo_bpm"].get<double>(), 120.0, 3.0);
}

// A file that cannot be read or found exits with 1, a wrong command line with 2: no file, two
// files or an unknown option.
TEST(CliAnalyse, ExitCodes) {
  quaverly::test::TempDir dir;
  const auto txt = dir / "notes.txt";
  quaverly::test::write_file(txt, {'h', 'e', 'l', 'l', 'o', '\n'});
  const CliRun bad = run_cli("analyse '" + txt.string() + "'", true);
  EXPECT_EQ(bad.exit_code, 1);
  // Searching backwards from position 0 can match only at the start, so the message must open the
  // output. Standard error was merged into it by the true above.
  EXPECT_EQ(bad.out.rfind("Track A couldn't be read. ", 0), 0u) << bad.out;

  EXPECT_EQ(run_cli("analyse '" + (dir / "missing.wav").string() + "'").exit_code, 1);
  EXPECT_EQ(run_cli("analyse").exit_code, 2);
  EXPECT_EQ(run_cli("analyse a b").exit_code, 2);
  EXPECT_EQ(run_cli("analyse --bogus x").exit_code, 2);
}

}  // namespace
