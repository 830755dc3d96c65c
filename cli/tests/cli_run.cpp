/*
 * Runs the command line program for tests in two ways. The one-shot calls pass a line to the
 * shell, gather its output until the pipe closes and return the exit code. BackgroundCli forks and
 * keeps the pipe open, so a test can read lines while the program runs and then signal it. wait()
 * reaps the child and clears pid_, so a later stop() neither signals nor waits again.
 */
#include "cli_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>

namespace quaverly::test {

namespace {

CliRun run_shell(const std::string& cmd) {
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

}  // namespace

const char* cli_program() { return QUAVERLY_BIN; }

CliRun run_cli_shell(const std::string& command) { return run_shell(command); }

CliRun run_cli(const std::string& args, bool with_stderr) {
  return run_shell(std::string(QUAVERLY_BIN) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
}

CliRun run_cli_stderr(const std::string& args) {
  // The order matters: standard error takes over the pipe first, then standard output goes to
  // /dev/null. Swapped, both would be discarded.
  return run_shell(std::string(QUAVERLY_BIN) + " " + args + " 2>&1 >/dev/null");
}

BackgroundCli::BackgroundCli(const std::vector<std::string>& args, const std::string& program, bool with_stderr) {
  int fds[2];
  // Both ends close themselves at execv, but the copies dup2 makes do not, so the program keeps
  // only its standard streams.
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    if (with_stderr) dup2(fds[1], STDERR_FILENO);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, read_line() would never see the end of the output.
  close(fds[1]);
  if (pid_ < 0) {
    close(fds[0]);
    return;
  }
  out_ = fds[0];
}

BackgroundCli::~BackgroundCli() {
  stop();
  if (out_ >= 0) close(out_);
}

std::string BackgroundCli::read_line() {
  while (out_ >= 0) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    // Waits up to 60 seconds for each piece. A timeout, an error or the end of output gives "",
    // and an unfinished last line stays in pending_.
    if (poll(&p, 1, 60'000) != 1) return "";
    std::array<char, 4096> buf;
    const ssize_t n = read(out_, buf.data(), buf.size());
    if (n <= 0) return "";
    pending_.append(buf.data(), static_cast<std::size_t>(n));
  }
  return "";
}

int BackgroundCli::stop(int signal) {
  if (pid_ > 0) kill(pid_, signal);
  return wait();
}

int BackgroundCli::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t waited = waitpid(pid_, &status, 0);
  pid_ = -1;
  return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quaverly::test
