#pragma once
// Shared plumbing of the command-line subcommands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quaverly/signal/utf8.hpp"
#include "quaverly/result.hpp"

namespace CLI {
class App;
}

namespace quaverly::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// A subcommand: its file declares its arguments on `app`, and `run` does the
// work once main has parsed the command line. A check that the parser cannot
// make throws CLI::ValidationError from the app's callback, so every usage
// error is reported in one place.
struct Command {
  CLI::App* app = nullptr;
  std::string usage;  // one line, "usage: quaverly ..."
  // Start of "--name needs a value"; clips has always said "option --name".
  std::string needs_value_prefix;
  std::function<int()> run;
};

// A subcommand of `root` whose help starts with `usage`; `run` left to fill.
Command make_command(CLI::App& root, const std::string& name, const std::string& description, std::string usage);

// The arguments of the commands that read one file: FILE [--json].
struct FileArgs {
  std::string path;
  bool json = false;
};
Command file_command(CLI::App& root, const std::string& name, const std::string& description,
                     std::function<int(const FileArgs&)> run);

// The value of --threads: a number from 1 to 256, else CLI::ValidationError.
unsigned parse_threads(const std::string& text);

// The whole file; fails, saying why, for anything but a readable regular file.
Result<std::vector<uint8_t>> read_file_bytes(const std::string& path);

// The regular files under `folder` and its subfolders that `keep` accepts,
// in no set order; fails, saying why, when the folder cannot be read.
Result<std::vector<std::filesystem::path>> files_under(const std::string& folder,
                                                       const std::function<bool(const std::filesystem::path&)>& keep);

// The file name without its folders, as text: bytes that are not UTF-8
// replaced, as everywhere a name or a path is shown (valid_utf8).
std::string base_name(const std::string& path);

// A float as the shortest decimal that reads back to the same float.
nlohmann::json float_json(float value);

// Prints the message (as text, see base_name) on standard error; exit 1.
int fail(const std::string& message);

Command add_info(CLI::App& root);
Command add_compare(CLI::App& root);
Command add_batch(CLI::App& root);
Command add_demo(CLI::App& root);
Command add_fingerprint(CLI::App& root);
Command add_clips(CLI::App& root);
Command add_analyse(CLI::App& root);
Command add_serve(CLI::App& root);
Command add_verify(CLI::App& root);
Command add_catalogue(CLI::App& root);

}  // namespace quaverly::cli
