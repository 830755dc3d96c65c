/*
 * Formats a self-test report, writes it to both output streams and a file, and works out the exit
 * code it asks for.
 */
#include "selftest.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace quaverly::desktop {

std::string selftest_line(std::string_view text) {
  return "QUAVERLY SELFTEST: " + std::string(text) + "\n";
}

std::optional<int> selftest_exit_code(std::string_view text, bool exit_requested) {
  if (!exit_requested) return std::nullopt;
  // Only the start counts, so "ok 12 checks" also gives 0.
  if (text.substr(0, 2) == "ok") return 0;
  if (text.substr(0, 4) == "fail") return 1;
  return std::nullopt;
}

void record_selftest_report(std::string_view text, const std::string& temp_dir) {
  const std::string line = selftest_line(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Flushed at once, since the caller may end the process right after.
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::ofstream file(std::filesystem::path(temp_dir) / std::string(kSelftestFile), std::ios::app | std::ios::binary);
  if (file) file << line;
}

}  // namespace quaverly::desktop
