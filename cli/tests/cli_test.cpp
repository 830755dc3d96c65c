// Runs the built command line as a user would.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::CliRun;
using quaverly::test::run_cli;

TEST(CliInfo, JsonMembers) {
  quaverly::test::TempDir dir;
  const auto wav = dir / "tone.wav";
  // Interleaved stereo: 264600 values make 132300 pairs, which is 3 s at 44100 Hz.
  std::vector<float> stereo(44100 * 2 * 3, 0.2f);
  quaverly::test::write_file(wav, quaverly::test::wav_s16(stereo, 44100, 2));

  const CliRun r = run_cli("info --json '" + wav.string() + "'");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["filename"], "tone.wav");
  EXPECT_EQ(j["sample_rate"], 44100);
  EXPECT_EQ(j["channels"], 2);
  EXPECT_EQ(j["duration_secs"], 3.0);
  // 66150 is 3 s at 22050 a second, half the file's 132300 pairs, so this count does not follow
  // the sample_rate reported above.
  EXPECT_EQ(j["samples"], 66150);
  EXPECT_EQ(j["frame_count"], 126);
  EXPECT_EQ(j["sha256_hex"].get<std::string>().size(), 64u);
  // Members in the published order.
  std::vector<std::string> keys;
  // nlohmann::json keeps members sorted by key, so this loop shows which members exist, not the
  // order they were printed in.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"channels", "duration_secs", "filename", "frame_count", "sample_rate",
                                            "samples", "sha256_hex"}));
  // Parsing has lost the printed order, so it is checked in the raw text, on two pairs of names.
  EXPECT_LT(r.out.find("\"filename\""), r.out.find("\"sample_rate\""));
  EXPECT_LT(r.out.find("\"frame_count\""), r.out.find("\"sha256_hex\""));

  const CliRun text = run_cli("info '" + wav.string() + "'");
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_NE(text.out.find("44100 Hz"), std::string::npos);
}

TEST(CliInfo, ExitCodes) {
  quaverly::test::TempDir dir;
  const auto txt = dir / "notes.txt";
  quaverly::test::write_file(txt, {'h', 'e', 'l', 'l', 'o', '\n'});

  const CliRun bad = run_cli("info '" + txt.string() + "'", true);
  EXPECT_EQ(bad.exit_code, 1);
  // Standard error comes after standard output in `out`, so a match at position 0 also shows that
  // nothing was printed before the message.
  EXPECT_EQ(bad.out.rfind("Failed to probe audio container: ", 0), 0u) << bad.out;

  EXPECT_EQ(run_cli("info '" + (dir / "missing.wav").string() + "'").exit_code, 1);
  EXPECT_EQ(run_cli("info").exit_code, 2);
  // Neither file exists, yet the code is 2 and not 1: a wrong argument count wins over an
  // unreadable file.
  EXPECT_EQ(run_cli("info a b").exit_code, 2);
  EXPECT_EQ(run_cli("info --bogus x").exit_code, 2);
  EXPECT_EQ(run_cli("frobnicate").exit_code, 2);
  EXPECT_EQ(run_cli("").exit_code, 2);
}

}  // namespace
