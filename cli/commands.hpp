#pragma once
// Shared plumbing of the command-line subcommands.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quaverly/result.hpp"

namespace quaverly::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A subcommand's arguments: positionals and flags seen.
struct Args {
  std::vector<std::string> positional;
  bool json = false;
};

// Splits argv after the subcommand; unknown options are usage errors.
Result<Args> parse_args(int argc, char** argv, int first);

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path);

// The file name without its folders.
std::string base_name(const std::string& path);

// A float as the shortest decimal that reads back to the same float.
nlohmann::json float_json(float value);

int fail(const std::string& message);
int usage_error(const std::string& message);

int run_info(int argc, char** argv);
int run_compare(int argc, char** argv);
int run_batch(int argc, char** argv);
int run_demo(int argc, char** argv);
int run_fingerprint(int argc, char** argv);
int run_clips(int argc, char** argv);
int run_analyse(int argc, char** argv);

}  // namespace quaverly::cli
