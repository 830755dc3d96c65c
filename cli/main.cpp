// The quaverly command line.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"

namespace {

using quaverly::cli::Command;

constexpr const char* kUsage =
    "usage: quaverly COMMAND [ARGS] [--json]\n"
    "commands:\n"
    "  compare A B [--json] [--clips DIR] [--threads N] [--vocals-a WAV --vocals-b WAV] [--progress text|json]\n"
    "                               compare two tracks and report how much they overlap\n"
    "  batch REFERENCE FILE_OR_FOLDER... [--csv OUT] [--threads N]\n"
    "                               compare every audio file with REFERENCE; CSV report\n"
    "  info FILE                    decode a file and print what was found\n"
    "  analyse FILE                 measure a track: sections, keys, chords, tempo, sound\n"
    "  fingerprint FILE             the track's acoustic fingerprint\n"
    "  demo similar|different DIR   write the built-in demo pair\n"
    "  clips A B --window A0,A1,B0,B1 [--shift S] [--tempo-a T --tempo-b T] DIR\n"
    "                               write the five listening clips of a passage\n"
    "  serve [--port N] [--host ADDRESS] [--settings FILE] [--no-service] [DIR]\n"
    "                               serve the built page and the service until interrupted\n"
    "  verify RECORD [--key KEY]    check a signed check record against the service's public key\n"
    "  catalogue add FOLDER... [--threads N]\n"
    "                               measure recordings into the service's catalogue\n";

// What was wrong on the command line of `command`.
std::string what_went_wrong(const CLI::App& root, const Command& command, const CLI::Error& e) {
  // What the parser could not place; "--" only ends the options.
  std::vector<std::string> left_over = root.remaining(true);
  std::erase(left_over, "--");
  // An unknown option comes first: it usually explains the rest.
  for (const std::string& arg : left_over) {
    if (arg.size() > 1 && arg[0] == '-') return "unknown option " + arg;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // The last option ran out of arguments; CLI11 names it before a colon.
    const std::string what = e.what();
    return command.needs_value_prefix + what.substr(0, what.find(':')) + " needs a value";
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    std::string text = left_over.size() > 1 ? "unexpected arguments" : "unexpected argument";
    for (const std::string& arg : left_over) text += " " + arg;
    return text;
  }
  return e.what();  // a missing argument, or a value its command rejected
}

// The message for a usage error: what was wrong, then the usage.
std::string usage_message(const CLI::App& root, const std::vector<Command>& commands, const CLI::Error& e, int argc,
                          char** argv) {
  if (argc < 2) return kUsage;
  const auto selected = root.get_subcommands();
  for (const Command& command : commands) {
    // The command word comes first; anything before it is not a command.
    if (!selected.empty() && command.app == selected.front() && command.app->get_name() == argv[1]) {
      return "quaverly: " + what_went_wrong(root, command, e) + "\n" + command.usage + "\n";
    }
  }
  return std::string("quaverly: unknown command '") + argv[1] + "'\n" + kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quaverly::cli;
  CLI::App root("", "quaverly");
  root.formatter(std::make_shared<CLI::FormatterLambda>(
      [](const CLI::App*, const std::string&, CLI::AppFormatMode) { return std::string(kUsage); }));
  root.require_subcommand(1);
  // "quaverly help" lists the commands too, whatever follows it.
  CLI::App* help = root.add_subcommand("help")->allow_extras();
  const std::vector<Command> commands = {add_compare(root),     add_batch(root), add_info(root),  add_analyse(root),
                                         add_fingerprint(root), add_demo(root),  add_clips(root),
                                         add_serve(root),       add_verify(root),
                                         add_catalogue(root)};
  root.failure_message(
      [&](const CLI::App*, const CLI::Error& e) { return usage_message(root, commands, e, argc, argv); });
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help goes to standard output; any other error is bad usage, its
    // message on standard error.
    root.exit(e);
    return e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success) ? kExitOk : kExitUsage;
  }
  if (help->parsed()) {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  for (const Command& command : commands) {
    if (!command.app->parsed()) continue;
    int status = kExitFailed;
    try {
      status = command.run();
    } catch (const std::bad_alloc&) {
      return fail("quaverly: there is not enough memory for this work.");
    } catch (const std::exception& e) {
      return fail(std::string("quaverly: internal error: ") + e.what());
    }
    // Results printed onto a full device are lost: that is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return fail("quaverly: standard output could not be written.");
    return status;
  }
  return kExitUsage;  // not reached: exactly one command is required
}
