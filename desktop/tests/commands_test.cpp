#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "commands.h"
#include "selftest.h"

using namespace quaverly::desktop;
namespace fs = std::filesystem;

namespace {

// The services hold this and the address of cancel, so a Shell must not be copied or moved. The
// process id keeps parallel test runs apart, and the destructor removes the folder so that the
// next test in the same process starts without an old report file.
struct Shell {
  fs::path dir = fs::temp_directory_path() / ("quaverly-desktop-test-" + std::to_string(::getpid()));
  std::vector<int> exits;
  CancelCounter cancel{0};
  ShellServices services;
  Shell(bool exit_requested) {
    fs::create_directories(dir);
    services.temp_dir = dir.string();
    services.selftest_exit = exit_requested;
    services.exit_app = [this](int code) { exits.push_back(code); };
    services.cancel = &cancel;
  }
  ~Shell() { fs::remove_all(dir); }
  // A file that was never written reads as an empty string.
  std::string file() const {
    std::ifstream in(dir / "quaverly-selftest.txt");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // A failed ASSERT leaves only this helper; the calling test carries on.
  void report(const std::string& text) {
    ASSERT_TRUE(run_command("selftest_report", {{"text", text}}, services).ok());
  }
};

}  // namespace

TEST(SelftestReport, PrintsAppendsAndEndsOnlyOnOkOrFail) {
  Shell shell(true);
  // Both streams are captured because each report line is expected on both, as well as in the
  // file.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  shell.report("progress 15 s: Analysing on this device");
  shell.report("okay");
  shell.report("fail: the page did not load");
  shell.report("ko");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string lines =
      "QUAVERLY SELFTEST: progress 15 s: Analysing on this device\nQUAVERLY SELFTEST: okay\n"
      "QUAVERLY SELFTEST: fail: the page did not load\nQUAVERLY SELFTEST: ko\n";
  EXPECT_EQ(out, lines);
  EXPECT_EQ(err, lines);
  EXPECT_EQ(shell.file(), lines);
  // "okay" gives 0 and the fail line gives 1, while the progress line and "ko" ask for no exit.
  // The recorded order follows the order of the reports.
  EXPECT_EQ(shell.exits, (std::vector<int>{0, 1}));
}

TEST(SelftestReport, WithoutTheExitVariableAFailKeepsRunning) {
  Shell shell(false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  shell.report("fail: no Analyse button");
  shell.report("ok score 73.5% in 40 s, agent");
  // The text is not needed, but a capture has to be ended before gtest allows another on the same
  // stream.
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shell.exits.empty());
  EXPECT_EQ(shell.file(), "QUAVERLY SELFTEST: fail: no Analyse button\nQUAVERLY SELFTEST: ok score 73.5% in 40 s, agent\n");
}

TEST(SelftestReport, AnUnwritableFolderIsIgnored) {
  ShellServices services;
  // The folder does not exist, so the report cannot be written to a file; the command must still
  // succeed and print its line.
  services.temp_dir = "/nonexistent/quaverly";
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_TRUE(run_command("selftest_report", {{"text", "ok"}}, services).ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "QUAVERLY SELFTEST: ok\n");
  testing::internal::GetCapturedStderr();
}

TEST(CommandTable, KindsCancelCaptionAndUnknown) {
  // The Linux shell uses this kind to choose the thread: blocking commands leave the window's
  // thread, quick ones run on it.
  EXPECT_EQ(command_kind("browser_sign_in"), CommandKind::blocking);
  for (const char* quick : {"caption_max", "browser_sign_in_cancel", "selftest_report"}) {
    EXPECT_EQ(command_kind(quick), CommandKind::quick) << quick;
  }
  EXPECT_EQ(command_kind("exec"), CommandKind::unknown);

  Shell shell(false);
  EXPECT_TRUE(run_command("browser_sign_in_cancel", nullptr, shell.services).ok());
  EXPECT_TRUE(run_command("browser_sign_in_cancel", nullptr, shell.services).ok());
  // Each cancel adds one to a counter instead of setting a flag, so two calls leave 2.
  EXPECT_EQ(shell.cancel.load(), 2u);

  std::vector<bool> placed;
  shell.services.place_strip = [&](const Placement& p) {
    placed.push_back(p.rect.has_value());
    return std::optional<std::string>();
  };
  // Null values are valid and reach place_strip as an empty Placement, which records one false.
  EXPECT_TRUE(run_command("caption_max", {{"rect", nullptr}, {"look", nullptr}}, shell.services).ok());
  testing::internal::CaptureStderr();
  // Two numbers are not a rectangle, so read_placement fails and place_strip is not called; placed
  // still has its single entry afterwards.
  const auto bad = run_command("caption_max", {{"rect", {1, 2}}}, shell.services);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "snap: " + bad.error() + "\n");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(placed, std::vector<bool>{false});

  // A refusal from the service must come back unchanged as the command's error, and with the
  // "snap: " prefix on stderr.
  shell.services.place_strip = [](const Placement&) {
    return std::optional<std::string>("the web view's window was not found.");
  };
  testing::internal::CaptureStderr();
  const auto refused = run_command("caption_max", {{"rect", nullptr}, {"look", nullptr}}, shell.services);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "snap: the web view's window was not found.\n");
  EXPECT_EQ(refused.error(), "the web view's window was not found.");

  const auto unknown = run_command("exec", {}, shell.services);
  EXPECT_FALSE(unknown.ok());

  // open_browser is left unset, so this refusal has to come before any attempt to open a browser.
  const auto sign_in = run_command("browser_sign_in", {{"provider", "Google"}, {"nonce", "x"}}, shell.services);
  EXPECT_EQ(sign_in.error(), "That sign-in isn't available.");
}

TEST(WindowCommand, ActsOnTheMainWindowOnly) {
  std::vector<std::string> done;
  bool maximised = false;
  // Given by position in the same order as the real window's operations; the fourth only reports
  // state and logs nothing.
  WindowOps ops{
      [&] { done.push_back("minimize"); },
      [&] { done.push_back("close"); },
      [&] {
        done.push_back("toggle_maximize");
        maximised = !maximised;
      },
      [&] { return maximised; },
      [&] { done.push_back("start_drag"); },
  };
  for (const char* action : {"minimize", "close", "toggle_maximize", "start_drag"}) {
    const auto outcome = window_command("main", action, ops);
    ASSERT_TRUE(outcome.ok()) << action;
    // Actions answer with null; is_maximized, checked below, is the one that returns a value.
    EXPECT_TRUE(outcome.value().is_null()) << action;
  }
  EXPECT_EQ(done, (std::vector<std::string>{"minimize", "close", "toggle_maximize", "start_drag"}));
  // True because the loop above toggled once; the second toggle brings it back to false.
  EXPECT_EQ(window_command("main", "is_maximized", ops).value(), nlohmann::json(true));
  ASSERT_TRUE(window_command("main", "toggle_maximize", ops).ok());
  EXPECT_EQ(window_command("main", "is_maximized", ops).value(), nlohmann::json(false));

  done.clear();
  // The first two rows have a valid action but a wrong or empty label, the last two a valid label
  // but an unknown or empty action. Each message quotes the offending part, so an empty one ends
  // in a space.
  const std::pair<std::pair<const char*, const char*>, const char*> refused[] = {
      {{"other", "close"}, "no window labelled other"},
      {{"", "minimize"}, "no window labelled "},
      {{"main", "exec"}, "unknown window command: exec"},
      {{"main", ""}, "unknown window command: "},
  };
  for (const auto& [call, text] : refused) {
    const auto outcome = window_command(call.first, call.second, ops);
    ASSERT_FALSE(outcome.ok()) << call.first << " " << call.second;
    EXPECT_EQ(outcome.error(), text);
  }
  // The log was cleared before these calls, so an empty one shows that no refused call reached an
  // operation.
  EXPECT_TRUE(done.empty());
}
