#pragma once
// Runs the built command line as a user would, for the command-line tests.
#include <sys/types.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace quaverly::test {

struct CliRun {
  int exit_code = -1;
  std::string out;
};

// The built program's path.
const char* cli_program();

// `args` are appended to the program's path as shell text; standard error
// is kept (after standard output) only when asked for.
CliRun run_cli(const std::string& args, bool with_stderr = false);
// As run_cli, keeping standard error only.
CliRun run_cli_stderr(const std::string& args);

// Runs a whole shell command line (standard error as it redirects it).
CliRun run_cli_shell(const std::string& command);

// Any text as one single-quoted shell word.
inline std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A path as one single-quoted shell word.
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The command line running beside the test (a server, say), its standard
// output read line by line; standard error goes to the test's unless kept
// with it. Ended with SIGTERM when the object goes, if not stopped before.
class BackgroundCli {
 public:
  // `program` is the built command line unless given.
  explicit BackgroundCli(const std::vector<std::string>& args, const std::string& program = cli_program(),
                         bool with_stderr = false);
  ~BackgroundCli();
  BackgroundCli(const BackgroundCli&) = delete;
  BackgroundCli& operator=(const BackgroundCli&) = delete;

  // The next line of standard output without its newline; empty when the
  // output ends, or after a minute without a line so a stuck child fails the
  // test rather than hanging it.
  std::string read_line();
  // Waits for the exit: its code, or -1 when the program did not exit by
  // itself (killed by a signal, or never started).
  int wait();
  // Sends `signal`, then as wait().
  int stop(int signal = SIGTERM);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace quaverly::test
