// What the commands do with files a user should not have given them, and
// with outputs that cannot be written: a clear message and exit 1, never a
// crash, and nothing finished lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

namespace fs = std::filesystem;
using quaverly::test::quoted;
using quaverly::test::run_cli;
using quaverly::test::TempDir;

struct Hostile {
  const char* name;
  std::vector<uint8_t> bytes;  // none: a folder of that name
  const char* message;
};

std::vector<Hostile> hostile_files() {
  using quaverly::test::sine;
  using quaverly::test::wav_s16;
  return {
      {"folder.wav", {}, "it is a folder"},
      {"text.wav", {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o', '\n'}, "Invalid data found"},
      {"fast.wav", wav_s16(sine(440.0, 0.1, 8000), 800000, 1), "Unsupported sample rate in audio stream: 800000 Hz"},
      {"slow.wav", wav_s16(std::vector<float>(20000, 0.1f), 1, 1), "Unsupported sample rate in audio stream: 1 Hz"},
  };
}

void place(const TempDir& dir, const Hostile& h) {
  if (h.bytes.empty()) {
    fs::create_directory(dir / h.name);
  } else {
    quaverly::test::write_file(dir / h.name, h.bytes);
  }
}

TEST(HostileCli, EveryReadingCommandFailsCleanly) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const std::string good = quoted(dir / "Demo_Track_A_C_Major.wav");
  for (const Hostile& h : hostile_files()) place(dir, h);
  std::vector<Hostile> cases = hostile_files();
  cases.push_back({"missing.wav", {1}, "No such file or directory"});
  for (const Hostile& h : cases) {
    const std::string bad = quoted(dir / h.name);
    for (const std::string& args : {"info " + bad, "analyse " + bad, "fingerprint " + bad, "compare " + good + " " + bad,
                                    "clips " + bad + " " + good + " --window 0,1,0,1 " + quoted(dir / "clips")}) {
      const auto r = run_cli(args, true);
      EXPECT_EQ(r.exit_code, 1) << args << "\n" << r.out;
      EXPECT_NE(r.out.find(h.message), std::string::npos) << args << "\n" << r.out;
    }
  }
  // The path and the reason, with the track's label.
  const auto missing = run_cli("compare " + quoted(dir / "missing.wav") + " " + good, true);
  EXPECT_NE(missing.out.find("Track A: " + (dir / "missing.wav").string()), std::string::npos) << missing.out;
}

TEST(HostileCli, BatchKeepsEveryOtherRow) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const fs::path folder = dir / "folder";
  fs::create_directory(folder);
  fs::copy_file(dir / "Demo_Track_B_E_Major_Transposed.wav", folder / "b.wav");
  fs::copy_file(dir / "Demo_Track_A_C_Major.wav", folder / "z.wav");
  quaverly::test::write_file(folder / "m.wav", hostile_files()[2].bytes);
  const fs::path csv = dir / "report.csv";
  const auto r = run_cli("batch " + quoted(dir / "Demo_Track_A_C_Major.wav") + " " + quoted(folder) + " --csv " +
                         quoted(csv));
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto bytes = quaverly::test::read_file(csv);
  const std::string text(bytes.begin(), bytes.end());
  const auto b = text.find("\n\"b.wav\","), m = text.find("\n\"m.wav\","), z = text.find("\n\"z.wav\",");
  ASSERT_TRUE(b != std::string::npos && m != std::string::npos && z != std::string::npos) << text;
  EXPECT_TRUE(b < m && m < z) << text;
  EXPECT_NE(text.find("Unsupported sample rate", m), std::string::npos) << text;
  EXPECT_EQ(text.find("nan"), std::string::npos) << text;
}

TEST(HostileCli, OutputsThatCannotBeWrittenFail) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const std::string a = quoted(dir / "Demo_Track_A_C_Major.wav");
  const std::string b = quoted(dir / "Demo_Track_B_E_Major_Transposed.wav");
  quaverly::test::write_file(dir / "a-file", {'x'});
  struct Case {
    std::string args;
    std::string message;  // empty: standard error is not seen
  };
  const Case cases[] = {
      {"batch " + a + " " + b + " --csv /dev/full", "/dev/full: the report could not be written."},
      {"info " + a + " >/dev/full", ""},
      {"clips " + a + " " + b + " --window 0,4,0,4 /dev/full", "/dev/full"},
      // Found before the comparison, so no report is printed and then lost.
      {"compare " + a + " " + b + " --clips " + quoted(dir / "a-file"), "the folder for the clips could not be made"},
      {"compare " + a + " " + b + " --vocals-a " + quoted(dir / "a-file") + " --vocals-b " + b,
       "--vocals-a: " + (dir / "a-file").string() + " could not be decoded"},
  };
  for (const Case& c : cases) {
    const auto r = run_cli(c.args, !c.message.empty());
    EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("Quaverly score"), std::string::npos) << c.args << "\n" << r.out;
  }
}

}  // namespace
