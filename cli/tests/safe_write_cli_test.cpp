// The files the commands write, under hostile conditions: a report never
// replaces an input, a planted link is replaced rather than written through,
// a full device leaves the earlier files as they were and nothing half
// written, and a failure names the file and the system's reason.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "test_audio.hpp"

namespace {

namespace fs = std::filesystem;
using quaverly::test::BackgroundCli;
using quaverly::test::cli_program;
using quaverly::test::quoted;
using quaverly::test::read_text;
using quaverly::test::run_cli;
using quaverly::test::TempDir;
using quaverly::test::write_text;

// Temporary files left in a folder (any depth).
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(".quaverly-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

class SafeWriteCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
    a = dir / "Demo_Track_A_C_Major.wav";
    b = dir / "Demo_Track_B_E_Major_Transposed.wav";
  }
  TempDir dir;
  fs::path a, b;
};

// The reference or any input, however the report's path names it, is
// refused before any work, and left as it was.
TEST_F(SafeWriteCli, BatchReportThatIsAnInputIsRefused) {
  const fs::path folder = dir / "folder";
  fs::create_directories(folder / "sub");
  fs::copy_file(b, folder / "sub" / "f01.wav");
  fs::create_hard_link(b, dir / "hard.wav");
  fs::create_symlink(a, dir / "link.wav");
  const struct {
    std::string inputs;
    fs::path csv;
  } cases[] = {
      {quoted(b), a},                                   // the reference
      {quoted(b), b},                                   // the input
      {quoted(b), dir / "." / "folder" / ".." / "Demo_Track_A_C_Major.wav"},  // another spelling
      {quoted(b), dir / "hard.wav"},                    // a hard link to the input
      {quoted(b), dir / "link.wav"},                    // a link to the reference
      {quoted(folder), folder / "sub" / "f01.wav"},     // a file found in an input folder
  };
  const auto before_a = quaverly::test::read_file(a), before_b = quaverly::test::read_file(b);
  for (const auto& c : cases) {
    const auto r = run_cli("batch " + quoted(a) + " " + c.inputs + " --csv " + quoted(c.csv), true);
    EXPECT_EQ(r.exit_code, 2) << c.csv << "\n" << r.out;
    EXPECT_NE(r.out.find("the report would replace it"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Checking file"), std::string::npos) << r.out;
    EXPECT_EQ(quaverly::test::read_file(a), before_a) << c.csv;
    EXPECT_EQ(quaverly::test::read_file(b), before_b) << c.csv;
    EXPECT_EQ(quaverly::test::read_file(folder / "sub" / "f01.wav"), before_b) << c.csv;
    EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
  }
}

// A link planted where a clip, a report or a demo track goes is replaced by
// the new file; the file it pointed at is untouched.
TEST_F(SafeWriteCli, LinksAtTheTargetAreReplacedNeverFollowed) {
  const fs::path victim = dir / "victim.txt";
  const struct {
    std::string args;  // after the program
    fs::path link;
  } cases[] = {
      {"compare " + quoted(a) + " " + quoted(b) + " --clips " + quoted(dir / "c1"), dir / "c1" / "a.wav"},
      {"clips " + quoted(a) + " " + quoted(b) + " --window 0,4,0,4 " + quoted(dir / "c2"), dir / "c2" / "b_mid.wav"},
      {"batch " + quoted(a) + " " + quoted(b) + " --csv " + quoted(dir / "r.csv"), dir / "r.csv"},
      {"demo different " + quoted(dir / "d"), dir / "d" / "Demo_Distinct_A_Bells_148bpm.wav"},
  };
  for (const auto& c : cases) {
    write_text(victim, "keep me\n");
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(victim, c.link);
    const auto r = run_cli(c.args, true);
    EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.out;
    EXPECT_EQ(read_text(victim), "keep me\n") << c.args;
    EXPECT_FALSE(fs::is_symlink(c.link)) << c.args;
    EXPECT_TRUE(fs::is_regular_file(c.link)) << c.args;
    EXPECT_GT(fs::file_size(c.link), 44u) << c.args;
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{}) << c.args;
  }
}

// Runs `args` with `disk` a full file system of its own (a small tmpfs in a
// private mount namespace, gone when the command ends): `prepare` runs on it
// first, then the disk is filled, then the command; the disk's files are
// copied to `after` for the test to read. Empty when mounting is not
// possible here.
std::string on_full_disk(const fs::path& disk, const std::string& prepare, const std::string& args,
                         const fs::path& after) {
  fs::create_directories(disk);
  fs::create_directories(after);
  const std::string script = "mount -t tmpfs -o size=512k tmpfs " + quoted(disk) + " || exit 99; " + prepare +
                             "; dd if=/dev/zero of=" + quoted(disk / "filler") + " bs=4096 2>/dev/null; " +
                             cli_program() + " " + args + "; echo \"exit=$?\"; rm -f " + quoted(disk / "filler") +
                             "; cp -a " + quoted(disk) + "/. " + quoted(after) + "/";
  const auto r = quaverly::test::run_cli_shell("unshare -m sh -c " + quaverly::test::shell_word(script) + " 2>&1");
  return r.exit_code == 0 ? r.out : std::string();
}

// A full device: the earlier files stay as they were, no partial file is
// left, and the command says which file and why, exit 1. The report fails
// before any comparison.
TEST_F(SafeWriteCli, FullDiskLeavesEarlierFilesAndSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  write_text(dir / "earlier.txt", "an earlier file\n");
  const fs::path disk = dir / "disk";
  const std::string earlier = quoted(dir / "earlier.txt");
  const struct {
    const char* name;
    std::string prepare;  // on the empty disk
    std::string args;
    std::vector<std::string> kept;  // files on the disk that must keep the earlier text
    std::string message;
    bool compares;  // whether the work runs before the failure
  } cases[] = {
      {"compare", "mkdir " + quoted(disk / "clips") + " && for f in a b b_transposed a_mid b_mid; do cp " + earlier +
                      " " + quoted(disk / "clips") + "/$f.wav; done",
       "compare " + quoted(a) + " " + quoted(b) + " --clips " + quoted(disk / "clips"),
       {"clips/a.wav", "clips/b.wav", "clips/b_transposed.wav", "clips/a_mid.wav", "clips/b_mid.wav"},
       (disk / "clips" / "a.wav").string() + ": the clip could not be written (No space left on device).", true},
      {"clips", "mkdir " + quoted(disk / "clips") + " && cp " + earlier + " " + quoted(disk / "clips" / "a.wav"),
       "clips " + quoted(a) + " " + quoted(b) + " --window 0,4,0,4 " + quoted(disk / "clips"),
       {"clips/a.wav"},
       (disk / "clips" / "a.wav").string() + ": the clip could not be written (No space left on device).", true},
      {"batch", "cp " + earlier + " " + quoted(disk / "report.csv"),
       "batch " + quoted(a) + " " + quoted(b) + " --csv " + quoted(disk / "report.csv"),
       {"report.csv"},
       (disk / "report.csv").string() + ": the report could not be written (No space left on device).", false},
  };
  for (const auto& c : cases) {
    const fs::path after = dir / (std::string("after-") + c.name);
    const std::string out = on_full_disk(disk, c.prepare, c.args + " 2>&1", after);
    ASSERT_FALSE(out.empty()) << "a small file system could not be mounted";
    EXPECT_NE(out.find("exit=1"), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
    for (const std::string& kept : c.kept) EXPECT_EQ(read_text(after / kept), "an earlier file\n") << c.name << " " << kept;
    EXPECT_EQ(leftovers(after), std::vector<std::string>{}) << c.name;
    if (!c.compares) {
      EXPECT_EQ(out.find("Checking file"), std::string::npos) << c.name << "\n" << out;
    }
  }
}

// Failures found before any work: the reason, and an earlier report kept.
TEST_F(SafeWriteCli, BatchFailsAtOnceWhenItCannotWriteOrFindItsInputs) {
  write_text(dir / "report.csv", "earlier\n");
  fs::create_directories(dir / "empty");
  const struct {
    std::string args;
    std::string message;
  } cases[] = {
      {quoted(b) + " --csv " + quoted(dir / "no-folder" / "r.csv"),
       (dir / "no-folder" / "r.csv").string() + ": the report could not be written (No such file or directory)."},
      {quoted(b) + " --csv " + quoted(dir / "empty"),
       (dir / "empty").string() + ": the report could not be written (Is a directory)."},
      {quoted(b) + " " + quoted(dir / "missing.wav") + " --csv " + quoted(dir / "report.csv"),
       (dir / "missing.wav").string() + ": the file could not be read (No such file or directory)."},
      {quoted(dir / "empty") + " --csv " + quoted(dir / "report.csv"), "No audio files were found to check."},
  };
  for (const auto& c : cases) {
    const auto r = run_cli("batch " + quoted(a) + " " + c.args, true);
    EXPECT_EQ(r.exit_code, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("Checking file"), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(read_text(dir / "report.csv"), "earlier\n") << c.args;
  }
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

// Nothing compared is a failure, with the rows that say why; a name a
// spreadsheet would run as a formula is written as text.
TEST_F(SafeWriteCli, BatchRowsAndExitCode) {
  write_text(dir / "=cmd|calc!A1.wav", "not audio\n");
  const auto none = run_cli("batch " + quoted(a) + " " + quoted(dir / "=cmd|calc!A1.wav") + " --csv " +
                                quoted(dir / "none.csv"),
                            true);
  EXPECT_EQ(none.exit_code, 1) << none.out;
  EXPECT_NE(none.out.find("No file could be compared with the reference."), std::string::npos) << none.out;
  EXPECT_NE(read_text(dir / "none.csv").find("\n\"'=cmd|calc!A1.wav\",0.0,\"\","), std::string::npos)
      << read_text(dir / "none.csv");

  fs::copy_file(b, dir / "@b.wav");
  const auto some = run_cli("batch " + quoted(a) + " " + quoted(dir / "@b.wav") + " " +
                            quoted(dir / "=cmd|calc!A1.wav") + " --csv " + quoted(dir / "some.csv"));
  EXPECT_EQ(some.exit_code, 0) << some.out;
  const std::string csv = read_text(dir / "some.csv");
  EXPECT_NE(csv.find("\n\"'@b.wav\","), std::string::npos) << csv;
  EXPECT_NE(csv.find("\n\"'=cmd|calc!A1.wav\","), std::string::npos) << csv;
}

// A report sent to standard output goes there: the system's link is the
// stream, not one to replace.
TEST_F(SafeWriteCli, BatchReportToStandardOutput) {
  const auto r = quaverly::test::run_cli_shell(quoted(cli_program()) + " batch " + quoted(a) + " " + quoted(b) +
                                               " --csv /dev/stdout 2>/dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("Demo_Track_B_E_Major_Transposed.wav"), std::string::npos) << r.out;
  struct stat st {};
  ASSERT_EQ(lstat("/dev/stdout", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// An interrupted run keeps the finished rows as a whole report; interrupted
// before any row, it leaves the earlier report.
TEST_F(SafeWriteCli, InterruptedBatchKeepsFinishedRows) {
  const fs::path folder = dir / "folder";
  fs::create_directories(folder);
  for (const char* name : {"1.wav", "2.wav", "3.wav", "4.wav"}) fs::copy_file(b, folder / name);
  const fs::path csv = dir / "report.csv";
  for (const char* wait_for : {"Checking file 1 of 4", "Checking file 3 of 4"}) {
    write_text(csv, "earlier\n");
    BackgroundCli run({"batch", a.string(), folder.string(), "--csv", csv.string(), "--threads", "1"}, cli_program(),
                      true);
    for (std::string line = run.read_line(); line.find(wait_for) == std::string::npos; line = run.read_line()) {
      ASSERT_FALSE(line.empty()) << "the run ended before: " << wait_for;
    }
    EXPECT_EQ(run.stop(SIGINT), -1);  // ended by the signal
    const std::string text = read_text(csv);
    if (std::string(wait_for).find(" 1 ") != std::string::npos) {
      EXPECT_EQ(text, "earlier\n");
    } else {
      EXPECT_EQ(text.rfind("reference,\"Demo_Track_A_C_Major.wav\"\nfile,", 0), 0u) << text;
      EXPECT_NE(text.find("\n\"2.wav\","), std::string::npos) << text;
      EXPECT_EQ(text.back(), '\n');
    }
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

}  // namespace
