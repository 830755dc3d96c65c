/*
 * Turns a command name and its JSON arguments into calls on the functions and settings the
 * platform layer supplies in ShellServices and WindowOps. A command's name appears both in
 * command_kind, which tells how it may be run, and in run_command, which runs it, so the two lists
 * have to change together. The sign-in and its cancel command meet only through the shared cancel
 * counter. Refusals come back as failed Results.
 */
#include "commands.h"

#include <cstdio>

#include "selftest.h"

namespace quaverly::desktop {
namespace {

// A missing member, one of another type and arguments that aren't an object all read as an empty
// string, so the callee does the refusing: an empty nonce, for instance, is turned down by
// sign_in_request_refusal.
std::string string_member(const nlohmann::json& args, const char* name) {
  if (!args.is_object()) return {};
  const auto found = args.find(name);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

Result<nlohmann::json> caption_max(const nlohmann::json& args, const ShellServices& shell) {
  auto placement = read_placement(args);
  std::optional<std::string> refused;
  if (!placement) {
    refused = placement.error();
  } else if (shell.place_strip) {
    // Reached only with a valid placement; where place_strip isn't set, the command still answers
    // null.
    refused = shell.place_strip(placement.value());
  }
  if (refused) {
    std::fprintf(stderr, "snap: %s\n", refused->c_str());
    return fail(*refused);
  }
  return nlohmann::json(nullptr);
}

Result<nlohmann::json> sign_in(const nlohmann::json& args, const ShellServices& shell) {
  // Stands in when the shell has no counter. It never moves, so such a sign-in can't be cancelled
  // from the shell's side.
  static CancelCounter unused{0};
  SignInRequest request{string_member(args, "provider"), string_member(args, "nonce"), shell.sign_in_page,
                        shell.sign_in_log};
  auto token = browser_sign_in(request, shell.open_browser, shell.cancel ? *shell.cancel : unused, shell.relay_limits);
  if (!token) return fail(token.error());
  return nlohmann::json(token.value());
}

Result<nlohmann::json> selftest_report(const nlohmann::json& args, const ShellServices& shell) {
  const std::string text = string_member(args, "text");
  // Recorded before the exit code is considered, because exit_app may end the process.
  record_selftest_report(text, shell.temp_dir);
  if (const auto code = selftest_exit_code(text, shell.selftest_exit); code && shell.exit_app) {
    shell.exit_app(*code);
  }
  return nlohmann::json(nullptr);
}

}  // namespace

CommandKind command_kind(std::string_view name) {
  if (name == "browser_sign_in") return CommandKind::blocking;
  if (name == "caption_max" || name == "browser_sign_in_cancel" || name == "selftest_report") {
    return CommandKind::quick;
  }
  return CommandKind::unknown;
}

Result<nlohmann::json> run_command(std::string_view name, const nlohmann::json& args, const ShellServices& shell) {
  if (name == "caption_max") return caption_max(args, shell);
  if (name == "browser_sign_in") return sign_in(args, shell);
  if (name == "browser_sign_in_cancel") {
    // Adding one is enough: a waiting sign-in compares the counter with the value it read at its
    // start. With no sign-in running, nothing is left pending for the next one, which reads the
    // new value.
    if (shell.cancel) shell.cancel->fetch_add(1);
    return nlohmann::json(nullptr);
  }
  if (name == "selftest_report") return selftest_report(args, shell);
  return fail("unknown command: " + std::string(name));
}

Result<nlohmann::json> window_command(std::string_view label, std::string_view action, const WindowOps& ops) {
  if (label != "main") return fail("no window labelled " + std::string(label));
  // An operation the platform left unset is skipped and still answers null; an unset is_maximized
  // likewise answers false.
  const auto call = [](const std::function<void()>& op) {
    if (op) op();
    return nlohmann::json(nullptr);
  };
  if (action == "minimize") return call(ops.minimize);
  if (action == "close") return call(ops.close);
  if (action == "toggle_maximize") return call(ops.toggle_maximize);
  if (action == "is_maximized") return nlohmann::json(ops.is_maximized && ops.is_maximized());
  if (action == "start_drag") return call(ops.start_drag);
  return fail("unknown window command: " + std::string(action));
}

}  // namespace quaverly::desktop
