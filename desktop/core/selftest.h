// The native half of the self-test: each report is printed, kept in a file
// in the temporary directory, and an "ok" or "fail" report can end the run.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quaverly::desktop {

inline constexpr std::string_view kSelftestFile = "quaverly-selftest.txt";

// "QUAVERLY SELFTEST: " + text + newline.
std::string selftest_line(std::string_view text);

// The exit code a report asks for: 0 for "ok…", 1 for "fail…", none for
// anything else or when the run was not asked to exit.
std::optional<int> selftest_exit_code(std::string_view text, bool exit_requested);

// Writes the line to standard output and standard error and appends it to
// the file in `temp_dir`; a file that cannot be written is skipped.
void record_selftest_report(std::string_view text, const std::string& temp_dir);

}  // namespace quaverly::desktop
