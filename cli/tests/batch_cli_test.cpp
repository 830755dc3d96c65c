// quaverly batch, run as a user would.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::test::CliRun;
using quaverly::test::quoted;
using quaverly::test::read_text;
using quaverly::test::run_cli;
using quaverly::test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BatchCli, FolderCheckWritesOneRowPerAudioFile) {
  TempDir dir;
  const auto folder = dir / "folder";
  std::filesystem::create_directories(folder / "deeper");
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  std::filesystem::copy_file(dir / "Demo_Track_B_E_Major_Transposed.wav", folder / "deeper" / "copy.WAV");
  quaverly::test::write_file(folder / "notes.txt", {'h', 'i', '\n'});
  quaverly::test::write_file(folder / "say \"hi\".mp3", {'j', 'u', 'n', 'k', '\n'});

  const auto csv = dir / "report.csv";
  // Three workers for two files: rows keep the sorted file order whichever finishes first.
  const CliRun r = run_cli("batch " + quoted(dir / "Demo_Track_A_C_Major.wav") + " " + quoted(folder) + " --csv " +
                           quoted(csv) + " --threads 3");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto lines = lines_of(read_text(csv));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "reference,\"Demo_Track_A_C_Major.wav\"");
  EXPECT_EQ(lines[1], "file,quaverly_score,verdict,harmony,melody,sound,rhythm,shared_recording,closest_passage,error");
  // Sorted paths: "deeper/copy.WAV" before "say ...".
  EXPECT_EQ(lines[2].rfind("\"copy.WAV\",", 0), 0u) << lines[2];
  EXPECT_NE(lines[2].find(",\"A 0:00-0:07 / B 0:00-0:07\",\"\""), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].rfind("\"say \"\"hi\"\".mp3\",0.0,\"\",0.0,0.0,0.0,0.0,false,\"\",\"Track B couldn't be read.", 0), 0u)
      << lines[3];

  // Without --csv the report goes to standard output. A named file is
  // checked whatever its extension; with nothing compared the run failed.
  const CliRun out = run_cli("batch " + quoted(dir / "Demo_Track_A_C_Major.wav") + " " + quoted(folder / "notes.txt"));
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(lines_of(out.out).size(), 3u);
}

TEST(BatchCli, ReferenceMustBeReadable) {
  TempDir dir;
  quaverly::test::write_file(dir / "ref.txt", {'n', 'o', '\n'});
  EXPECT_EQ(run_cli("batch " + quoted(dir / "ref.txt") + " " + quoted(dir.path())).exit_code, 1);
  EXPECT_EQ(run_cli("batch " + quoted(dir / "ref.txt")).exit_code, 2);
}

}  // namespace
