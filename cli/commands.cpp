/*
 * Builds subcommands on the CLI11 parser and gives them common ways to read files, list folders
 * and print values. make_command registers a subcommand with its own help layout, and file_command
 * adds the arguments of a one-file command on top of it. Arguments are bound to shared storage
 * that the parser fills later, so a command's run must be called only after parsing. The file
 * helpers return failures as ready-made sentences, which a caller can pass to fail for the message
 * and the exit code together.
 */
#include "commands.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include <CLI/CLI.hpp>

namespace quaverly::cli {

namespace {

// Help opens with the command's usage line, as a usage error ends with it.
class CommandFormatter : public CLI::Formatter {
 public:
  explicit CommandFormatter(std::string usage) : usage_(std::move(usage)) {}
  std::string make_usage(const CLI::App*, std::string) const override { return usage_ + "\n"; }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + make_description(app) + make_positionals(app) + make_groups(app, mode);
  }

 private:
  std::string usage_;
};

}  // namespace

Command make_command(CLI::App& root, const std::string& name, const std::string& description, std::string usage) {
  CLI::App* app = root.add_subcommand(name, description);
  // The formatter gets a copy, because the return below moves usage into the Command.
  app->formatter(std::make_shared<CommandFormatter>(usage));
  // A repeated option keeps its last value, as it always has.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return {app, std::move(usage), "", {}};
}

Command file_command(CLI::App& root, const std::string& name, const std::string& description,
                     std::function<int(const FileArgs&)> run) {
  Command command = make_command(root, name, description, "usage: quaverly " + name + " FILE [--json]");
  auto args = std::make_shared<FileArgs>();
  command.app->add_option("FILE", args->path, "the audio file")->required()->type_name("");
  command.app->add_flag("--json", args->json, "print JSON");
  // Holds args by shared pointer, since the parser writes to them after this function has
  // returned.
  command.run = [args, run = std::move(run)] { return run(*args); };
  return command;
}

unsigned parse_threads(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  // The first test catches a text with no digits, the second trailing characters as in "8x". A
  // number too large for long comes back as LONG_MAX, so the upper bound refuses it.
  if (end == text.c_str() || *end != '\0' || n < 1 || n > 256) {
    throw CLI::ValidationError("--threads needs a number from 1 to 256");
  }
  return static_cast<unsigned>(n);
}

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
  const auto unreadable = [&path](const std::string& why) { return Failure{path + ": the file could not be read (" + why + ")."}; };
  // A folder or a device opens and reports a size that means nothing.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return unreadable(ec.message());
  if (std::filesystem::is_directory(status)) return unreadable("it is a folder");
  if (!std::filesystem::is_regular_file(status)) return unreadable("it is not a regular file");
  // Cleared so that a failed open is not explained by an older error; if the open sets nothing,
  // the general wording is used.
  errno = 0;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return unreadable(errno != 0 ? std::strerror(errno) : "it could not be opened");
  // The stream was opened at its end, so the position is the size in bytes. An empty file gives 0
  // and returns an empty vector, not a failure.
  const std::streamoff size = in.tellg();
  if (size < 0) return unreadable("its size could not be read");
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return unreadable("reading it failed");
  return bytes;
}

Result<std::vector<std::filesystem::path>> files_under(const std::string& folder,
                                                       const std::function<bool(const std::filesystem::path&)>& keep) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // An error on one entry only leaves that entry out: increment sets ec afresh, and only an
    // error of the walk itself ends the loop and fails the call.
    if (it->is_regular_file(ec) && keep(it->path())) files.push_back(it->path());
  }
  if (ec) return Failure{folder + ": the folder could not be read (" + ec.message() + ")."};
  return files;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return valid_utf8(slash == std::string::npos ? path : path.substr(slash + 1));
}

nlohmann::json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  // Without a precision to_chars writes the shortest text that reads back as the same float. 0.1f
  // gives "0.1", where widening it straight to double would print as 0.10000000149011612.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  *end = '\0';
  // The double nearest that text prints back as the same short text.
  return std::strtod(buf, nullptr);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", valid_utf8(message).c_str());
  return kExitFailed;
}

}  // namespace quaverly::cli
