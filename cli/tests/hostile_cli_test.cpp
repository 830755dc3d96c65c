// What the commands do with files a user should not have given them, and
// with outputs that cannot be written: a clear message and exit 1, never a
// crash, and nothing finished lost.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli_run.hpp"
#include "quaverly/signal/utf8.hpp"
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
  const std::string text = quaverly::test::read_text(csv);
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
      {"batch " + a + " " + b + " --csv /dev/full", "/dev/full: the report could not be written (No space left on device)."},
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

// A name with bytes that are not UTF-8 is shown with each replaced by U+FFFD,
// the same way in every JSON and text output, and in messages.
TEST(HostileCli, NamesThatAreNotUtf8) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const fs::path bad = dir / "take\xFF\xC3.wav";
  fs::copy_file(dir / "Demo_Track_A_C_Major.wav", bad);
  const std::string shown = "take\xEF\xBF\xBD\xEF\xBF\xBD.wav";
  const std::string b = quoted(dir / "Demo_Track_B_E_Major_Transposed.wav");
  const struct {
    std::string args;
    int exit_code;
  } cases[] = {
      {"info --json " + quoted(bad), 0},
      {"info " + quoted(bad), 0},
      {"analyse --json " + quoted(bad), 0},
      {"compare --json --threads 2 " + quoted(bad) + " " + b, 0},
      {"batch " + b + " " + quoted(bad), 0},
      {"clips " + quoted(bad) + " " + b + " --window 0,2,0,2 " + quoted(dir / "clips\xFF") + " --json", 0},
      {"info " + quoted(dir / "gone\xFF\xC3.wav"), 1},
  };
  for (const auto& c : cases) {
    const auto r = run_cli(c.args, true);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.out;
    EXPECT_EQ(quaverly::valid_utf8(r.out), r.out) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.find("internal error"), std::string::npos) << c.args << "\n" << r.out;
    const std::string name = c.exit_code == 0 ? shown : "gone\xEF\xBF\xBD\xEF\xBF\xBD.wav";
    EXPECT_NE(r.out.find(c.args.rfind("clips", 0) == 0 ? "clips\xEF\xBF\xBD/a.wav" : name), std::string::npos)
        << c.args << "\n" << r.out;
  }
}

// A file longer than the limit is refused with that reason alone, whichever
// command reads it.
TEST(HostileCli, LengthRefusalIsItsOwnMessage) {
  TempDir dir;
  ASSERT_EQ(run_cli("demo similar " + quoted(dir.path())).exit_code, 0);
  const std::string good = quoted(dir / "Demo_Track_A_C_Major.wav");
  // Three hours and a second of silence at 1 kHz: small to make.
  quaverly::test::write_file(dir / "long.wav", quaverly::test::wav_s16(std::vector<float>(10'801'000, 0.0f), 1000, 1));
  const std::string lng = quoted(dir / "long.wav");
  const std::string message = "Unsupported duration in audio stream: longer than 180 minutes";
  for (const std::string& args : {"info " + lng, "analyse " + lng, "fingerprint " + lng, "compare " + lng + " " + good,
                                  "compare " + good + " " + lng, "batch --threads 1 " + lng + " " + good,
                                  "clips " + good + " " + lng + " --window 0,1,0,1 " + quoted(dir / "clips")}) {
    const auto r = quaverly::test::run_cli_stderr(args);
    EXPECT_EQ(r.exit_code, 1) << args;
    EXPECT_EQ(r.out, message + "\n") << args;
  }
  const auto batch = run_cli("batch " + good + " " + lng);
  EXPECT_NE(batch.out.find("\"long.wav\",0.0,\"\",0.0,0.0,0.0,0.0,false,\"\",\"" + message + "\"\n"), std::string::npos)
      << batch.out;
}

// A WAV header for `data_bytes` of audio, the file made that long with a
// hole (silence, no disk space).
void sparse_wav(const fs::path& path, uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                uint32_t data_bytes) {
  std::vector<uint8_t> b;
  const auto put = [&b](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const auto tag = [&b](const char* t) { b.insert(b.end(), t, t + 4); };
  const uint16_t block = static_cast<uint16_t>(channels * bits / 8);
  tag("RIFF");
  put(36 + data_bytes, 4);
  tag("WAVE");
  tag("fmt ");
  put(16, 4);
  put(format, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * block, 4);
  put(block, 2);
  put(bits, 2);
  tag("data");
  put(data_bytes, 4);
  quaverly::test::write_file(path, b);
  fs::resize_file(path, b.size() + data_bytes);
}

// The command's exit code and its peak resident memory in MB.
std::pair<int, long> run_measured(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(quaverly::test::cli_program())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {-1, 0};
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss / 1024};
}

// Memory follows the decoded audio, not the file: a long file is read as the
// decoder needs it, and one whose header states a length past the limit is
// refused before it is read.
TEST(HostileCli, LongFilesAreNotReadWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's own memory hides the program's";
#endif
  TempDir dir;
  // Ten minutes of 96 kHz stereo float: a 461 MB file, 53 MB decoded.
  sparse_wav(dir / "long.wav", 3, 2, 96000, 32, 96000u * 8u * 600u);
  // Three hours and a minute at 8 kHz: 174 MB, past the limit.
  sparse_wav(dir / "too-long.wav", 1, 1, 8000, 16, 8000u * 2u * 10860u);
  const struct {
    const char* file;
    int exit_code;
  } cases[] = {{"long.wav", 0}, {"too-long.wav", 1}};
  for (const auto& c : cases) {
    const auto size_mb = static_cast<long>(fs::file_size(dir / c.file) >> 20);
    for (const char* command : {"info", "fingerprint"}) {
      const auto [exit_code, peak_mb] = run_measured({command, (dir / c.file).string()});
      EXPECT_EQ(exit_code, c.exit_code) << command << " " << c.file;
      EXPECT_LT(peak_mb, size_mb / 2) << command << " " << c.file << ": peak " << peak_mb << " MB for a " << size_mb
                                      << " MB file";
    }
  }
}

}  // namespace
