#pragma once
// Runs the built command line as a user would, for the command-line tests.
#include <filesystem>
#include <string>

namespace quaverly::test {

struct CliRun {
  int exit_code = -1;
  std::string out;
};

// `args` are appended to the program's path as shell text; standard error
// is kept (after standard output) only when asked for.
CliRun run_cli(const std::string& args, bool with_stderr = false);

// A path as one single-quoted shell word.
inline std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

}  // namespace quaverly::test
