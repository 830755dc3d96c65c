#include "cli_run.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace quaverly::test {

CliRun run_cli(const std::string& args, bool with_stderr) {
  const std::string cmd = std::string(QUAVERLY_BIN) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null");
  CliRun r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace quaverly::test
