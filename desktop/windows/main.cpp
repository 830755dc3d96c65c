// The desktop program on Windows: one window without the system's title bar
// (the page draws its own), the system web view inside it serving the page
// archive under a private host, the native commands, and the snap strip.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "archive.h"
#include "bridge_script.h"
#include "commands.h"
#include "page_host.h"
#include "strip_window.h"
#include "webview.h"

namespace {

using namespace quaverly::desktop;
using namespace quaverly::desktop::windows;
using nlohmann::json;

// The served host, the navigation rule and the first address all use this one constant. If they
// differed, the page's own address would be treated as foreign.
constexpr char kHost[] = "app.quaverly.localhost";
constexpr wchar_t kWindowClass[] = L"QuaverlyMain";
constexpr UINT kReplyMessage = WM_APP + 1;

// State shared by the window procedure, the web view's callbacks and the sign-in threads, all of
// which reach it through the shell pointer. The view stays null until attach_web_view runs, so
// code that may run earlier checks it. services.cancel points at the counter in here, so the
// object must not move.
struct Shell {
  PageArchive archive;
  HWND window = nullptr;
  std::unique_ptr<WebView> view;
  CancelCounter cancel{0};
  ShellServices services;
  WindowOps window_ops;
  bool selftest = false;
};

Shell* shell = nullptr;

[[noreturn]] void fatal(const char* message, int code) {
  std::fprintf(stderr, "%s\n", message);
  OutputDebugStringA(message);
  ExitProcess(UINT(code));
}

// The first call measures and the second fills. The length is passed explicitly, so no terminator
// is counted in the result. Empty text returns early because the conversion treats a length of 0
// as an error.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// With no buffer the call returns the size it would need, terminator included, and 0 if the
// variable is not set. Presence alone counts, so a value of 0 switches the option on as well.
bool env_present(const wchar_t* name) { return GetEnvironmentVariableW(name, nullptr, 0) > 0; }

std::string temp_dir() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, path);
  return n ? narrow(std::wstring(path, n)) : ".";
}

std::optional<std::string> open_outside(const std::string& address) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success as a value above 32 and failure as a code up to 32. An empty
  // optional means the address was opened; text is the reason it was not.
  if (result > 32) return std::nullopt;
  return "the system could not open it (code " + std::to_string(result) + ")";
}

// ---- Commands ---------------------------------------------------------------

struct Reply {
  json id;
  Result<json> outcome;
};

// Runs on the window's thread, either straight from on_page_message or through kReplyMessage. The
// id is sent back as it came, so the page can pair answers that arrive out of order, and a reply
// is dropped if there is no view.
void deliver(const Reply& reply) {
  json answer = {{"id", reply.id}, {"ok", reply.outcome.ok()}};
  if (reply.outcome.ok()) {
    answer["value"] = reply.outcome.value();
  } else {
    answer["error"] = reply.outcome.error();
  }
  if (shell->view) shell->view->post_message(answer.dump());
}

WindowOps window_ops(HWND window) {
  return {
      [window] { ShowWindow(window, SW_MINIMIZE); },
      [window] { PostMessageW(window, WM_CLOSE, 0, 0); },
      [window] { ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE); },
      [window] { return bool(IsZoomed(window)); },
      [window] {
        // A made-up press on the caption starts the system's own move loop, which lets the page's
        // title bar drag the window. The mouse capture has to be released first, and SendMessageW
        // returns when the drag is over.
        ReleaseCapture();
        SendMessageW(window, WM_NCLBUTTONDOWN, HTCAPTION, 0);
      },
  };
}

void on_page_message(const std::string& text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so is dropped by the next line.
  const json message = json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id")) return;
  Reply reply{message["id"], json(nullptr)};
  if (message.contains("window")) {
    reply.outcome = window_command(message.value("window", ""), message.value("action", ""), shell->window_ops);
  } else {
    const std::string command = message.value("command", "");
    const json args = message.contains("args") ? message["args"] : json::object();
    if (command_kind(command) == CommandKind::blocking) {
      // The sign-in wait runs on a thread of its own; its answer comes back
      // through the window's message queue.
      auto* pending = new Reply{reply.id, json(nullptr)};
      HWND window = shell->window;
      // The thread owns pending until the post succeeds. From then on the window procedure owns it
      // and frees it, so the thread deletes it only when posting fails. Command, arguments and
      // window handle are copied because this function returns first.
      std::thread([pending, command, args, window] {
        // The services are filled in before the message loop starts, ahead of the threads made
        // here. Changing them later would race with this read.
        pending->outcome = run_command(command, args, shell->services);
        if (!PostMessageW(window, kReplyMessage, 0, reinterpret_cast<LPARAM>(pending))) delete pending;
      }).detach();
      return;
    }
    // Runs on the window's thread, so a command that waits here would freeze the window. Such
    // commands have to be classed as blocking.
    reply.outcome = run_command(command, args, shell->services);
  }
  deliver(reply);
}

// ---- The window -------------------------------------------------------------

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCCALCSIZE:
      if (wparam) {
        // The client area covers the caption; a maximised window keeps
        // its frame off the screen's edge.
        if (IsZoomed(window)) {
          auto* sizes = reinterpret_cast<NCCALCSIZE_PARAMS*>(lparam);
          const UINT dpi = GetDpiForWindow(window);
          const int frame = GetSystemMetricsForDpi(SM_CXFRAME, dpi) + GetSystemMetricsForDpi(SM_CXPADDEDBORDER, dpi);
          // Negative amounts shrink the rectangle. The system places a maximised window with its
          // frame beyond the screen's edges, so without this the page's border would be cut off.
          InflateRect(&sizes->rgrc[0], -frame, -frame);
        }
        return 0;
      }
      break;
    case WM_GETMINMAXINFO: {
      const UINT dpi = GetDpiForWindow(window);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      // Sizes are given for 96 dpi and scaled: at 144 dpi the minimum of 380 x 600 becomes 570 x
      // 900 pixels.
      limits->ptMinTrackSize = {MulDiv(380, int(dpi), 96), MulDiv(600, int(dpi), 96)};
      return 0;
    }
    case WM_SIZE:
      // Sizes can arrive before the view exists. Those are skipped, and attach_web_view does the
      // first fit itself.
      if (shell && shell->view) {
        RECT bounds;
        GetClientRect(window, &bounds);
        shell->view->fit(bounds);
      }
      return 0;
    case kReplyMessage: {
      // Takes back ownership of the reply posted by the sign-in thread, so it is freed once
      // delivered.
      std::unique_ptr<Reply> reply(reinterpret_cast<Reply*>(lparam));
      deliver(*reply);
      return 0;
    }
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void exit_app(int code) {
  // The self-test's verdict is the process's exit code.
  if (shell->window) DestroyWindow(shell->window);
  // Destroying the window queues a quit with code 0. Leaving through the message loop would return
  // that 0, so the process ends here with the code it was given.
  ExitProcess(UINT(code));
}

// Scripts and handlers are all in place before navigate, the last step, so the first page load
// already finds them. A failed creation ends the message loop with code 1 instead of leaving an
// empty window.
void attach_web_view(Result<std::unique_ptr<WebView>> created) {
  if (!created) {
    std::fprintf(stderr, "Quaverly failed to start: %s\n", created.error().c_str());
    PostQuitMessage(1);
    return;
  }
  shell->view = std::move(created.value());
  WebView& view = *shell->view;
  view.add_init_script(init_script({QUAVERLY_STORE, QUAVERLY_API}, shell->selftest) + "\n" +
                       bridge_script(message_post_function("window.chrome.webview")));
  view.serve_host(kHost, [](const std::string& path) {
    PageResponse page = serve_page(shell->archive, path);
    return WebResource{page.status, page.content_type, std::move(page.body)};
  });
  view.on_navigation([](const std::string& url) {
    switch (navigation_decision(url, {"", kHost})) {
      case Navigation::stay:
        return true;
      case Navigation::open_outside:
        // A failure to open is just logged. The view still refuses the navigation, so the app's
        // page stays where it is.
        if (auto refused = open_outside(url)) std::fprintf(stderr, "could not open %s: %s\n", url.c_str(), refused->c_str());
        return false;
      case Navigation::cancel:
        return false;
    }
    return false;
  });
  view.on_message(on_page_message);
  RECT bounds;
  GetClientRect(shell->window, &bounds);
  view.fit(bounds);
  view.navigate(std::string("https://") + kHost + "/index.html");
}

DWORD WINAPI build_context(void* out) {
  static_cast<std::optional<Result<PageArchive>>*>(out)->emplace(read_archive(embedded_archive()));
  return 0;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  // The context is built on a thread with a generous stack.
  std::optional<Result<PageArchive>> archive;
  // 8u << 20 is 8 MiB. The flag makes that the reserved stack size, where the default meaning
  // would be the amount committed at the start. The thread writes into the local archive, so it
  // has to be waited for before archive is read.
  HANDLE thread = CreateThread(nullptr, 8u << 20, build_context, &archive, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) fatal("unable to create thread with 8MiB stack", 1);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  if (!archive || !archive->ok()) {
    std::fprintf(stderr, "Quaverly: %s\n", archive ? archive->error().c_str() : "no page archive");
    return 101;
  }

  // Has to precede the first window and the dpi query below, since both depend on the process's
  // awareness.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  // Static, so the state outlives this function's locals and is still there for callbacks and
  // detached sign-in threads.
  static Shell state;
  shell = &state;
  state.archive = std::move(archive->value());
  state.selftest = env_present(L"QUAVERLY_SELFTEST");
  state.services.open_browser = open_outside;
  state.services.place_strip = [](const Placement& placement) {
    return place_strip(shell->window, shell->view ? shell->view->host_window() : nullptr, placement);
  };
  state.services.exit_app = exit_app;
  state.services.temp_dir = temp_dir();
  state.services.selftest_exit = env_present(L"QUAVERLY_SELFTEST_EXIT");
  state.services.sign_in_page = QUAVERLY_SIGN_IN_PAGE;
  state.services.sign_in_log = env_present(L"QUAVERLY_SIGNIN_URL_LOG");
  state.services.cancel = &state.cancel;

  WNDCLASSEXW type{};
  type.cbSize = sizeof type;
  type.lpfnWndProc = window_procedure;
  type.hInstance = instance;
  type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  type.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&type)) fatal("Quaverly failed to start", 1);
  const UINT dpi = GetDpiForSystem();
  RECT frame{0, 0, MulDiv(1280, int(dpi), 96), MulDiv(860, int(dpi), 96)};
  // Turns the wanted client size, 1280 x 860 at 96 dpi, into an outer size. Left and top become
  // negative, so width and height are taken as differences below.
  AdjustWindowRectExForDpi(&frame, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  state.window = CreateWindowExW(0, kWindowClass, L"Quaverly", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                 frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (!state.window) fatal("Quaverly failed to start", 1);
  state.window_ops = window_ops(state.window);
  ShowWindow(state.window, show);
  create_web_view(state.window, attach_web_view);

  MSG message;
  // GetMessageW returns 0 for the quit message and -1 on an error, and the comparison stops at
  // both. After a quit, wParam holds the code given to PostQuitMessage.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return int(message.wParam);
}
