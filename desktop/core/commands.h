// The native commands the page may call, with JSON arguments; each answers
// a JSON value or the error text the page's promise rejects with.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "result.h"
#include "signin_relay.h"
#include "strip.h"

namespace quaverly::desktop {

// What the platform layer supplies to the commands.
struct ShellServices {
  // Opens an address with the default browser; an error text on failure.
  std::function<std::optional<std::string>(const std::string&)> open_browser;
  // Places or hides the snap strip (Windows); other platforms accept and ignore.
  std::function<std::optional<std::string>(const Placement&)> place_strip;
  // Ends the application with an exit code.
  std::function<void(int)> exit_app;
  std::string temp_dir;
  bool selftest_exit = false;  // QUAVERLY_SELFTEST_EXIT
  std::string sign_in_page;
  bool sign_in_log = false;    // QUAVERLY_SIGNIN_URL_LOG
  RelayLimits relay_limits;
  CancelCounter* cancel = nullptr;
};

enum class CommandKind { unknown, quick, blocking };

// Quick commands run where they are called; blocking ones (the sign-in
// wait) belong on a worker thread, never on the window's.
CommandKind command_kind(std::string_view name);

Result<nlohmann::json> run_command(std::string_view name, const nlohmann::json& args, const ShellServices& shell);

// What each platform does to its one window for the page's window commands.
struct WindowOps {
  std::function<void()> minimize;
  std::function<void()> close;
  std::function<void()> toggle_maximize;
  std::function<bool()> is_maximized;
  std::function<void()> start_drag;
};

// A window command on the window labelled "main": null, or whether it is
// maximised for "is_maximized".
Result<nlohmann::json> window_command(std::string_view label, std::string_view action, const WindowOps& ops);

}  // namespace quaverly::desktop
