// The desktop program on Linux: WebKitGTK hosts the page from the archive
// compiled into the executable under the quaverly: scheme, in an undecorated
// window whose title bar is the page's own; the page's window commands map
// to the window manager's.
#include <gtk/gtk.h>
#include <pthread.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "archive.h"
#include "bridge_script.h"
#include "commands.h"
#include "page_host.h"

namespace {

using namespace quaverly::desktop;
using nlohmann::json;

// The start address, the scheme registration, decide_policy and the sender check in on_message
// must all agree on this name.
constexpr const char* kScheme = "quaverly";
constexpr const char* kStartAddress = "quaverly://app/index.html";

// The one instance lives on main's stack until the main loop ends. GTK and WebKit callbacks reach
// it through the global pointer below.
struct App {
  PageArchive archive;
  bool selftest = false;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // services.cancel points at this member, so the App must stay where it is once set_up has run.
  CancelCounter cancel{0};
  ShellServices services;
  WindowOps window_ops;
  int exit_code = 0;
};

// Set before set_up runs, because the handlers connected there read it without a null check.
App* app = nullptr;

// Only presence counts: a variable set to an empty value is still present.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// ---- Start-up ---------------------------------------------------------------

// The context (the page archive's index) is built on a thread of its own
// with a generous stack.
void* build_context(void* out) {
  // out is the optional owned by context_on_big_stack, which joins this thread before reading it,
  // so no lock is needed.
  auto* archive = static_cast<std::optional<Result<PageArchive>>*>(out);
  archive->emplace(read_archive(embedded_archive()));
  return nullptr;
}

std::optional<Result<PageArchive>> context_on_big_stack() {
  std::optional<Result<PageArchive>> archive;
  pthread_attr_t attr;
  pthread_t thread;
  // The stack size is 8 * 1,048,576 = 8,388,608 bytes. The calls run in order and the first
  // failure ends the process, since the program has no page to show without the archive.
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, 8u << 20) != 0 ||
      pthread_create(&thread, &attr, build_context, &archive) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(1);
  }
  pthread_attr_destroy(&attr);
  // The thread writes into the local archive, so it must have finished before this function
  // returns.
  pthread_join(thread, nullptr);
  return archive;
}

// ---- Serving the page archive -----------------------------------------------

void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root page.
  PageResponse page = serve_page(app->archive, path ? path : "/");
  const gsize size = page.body.size();
  // g_bytes_new copies the body, so WebKit can go on reading the stream after page has been
  // destroyed.
  GBytes* bytes = g_bytes_new(page.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
  webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
  // Fetches read the type from the headers (WebAssembly's streaming compile
  // insists on it).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", page.content_type.c_str());
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  // The response takes over the headers here, which is why they are not released below with the
  // other objects.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, guint(page.status), page.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references; WebKit holds its own for as long as it needs the
  // response.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- Navigation rule --------------------------------------------------------

std::optional<std::string> open_outside(const std::string& address) {
  // An empty optional means the launch worked; otherwise the text says why it was refused.
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // The cast below is valid only for these two decision types. FALSE leaves other types, such as
  // response decisions, to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string address = uri ? uri : "";
  switch (navigation_decision(address, {kScheme, ""})) {
    case Navigation::stay:
      // The one window: a new window's address is not opened in it.
      if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    case Navigation::open_outside:
      // A failed launch is only logged. The page stays where it is either way, because the
      // navigation is ignored next.
      if (auto refused = open_outside(address)) std::fprintf(stderr, "could not open %s: %s\n", uri, refused->c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case Navigation::cancel:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  return FALSE;
}

// ---- Commands ---------------------------------------------------------------

struct PendingReply {
  // This and the context are owned references that only deliver_reply releases. Each PendingReply
  // must therefore go through it exactly once; destroying one any other way would leak both and
  // leave the page waiting.
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Starts as a successful null and is replaced by whichever branch of on_message handles the
  // message.
  Result<json> outcome = json(nullptr);
};

// Takes ownership of the pointer. It serves both as a direct call and as an idle callback, and
// G_SOURCE_REMOVE keeps the idle source from running again with a freed pointer. It must run on
// the window's thread, since it uses WebKit objects.
gboolean deliver_reply(gpointer data) {
  std::unique_ptr<PendingReply> pending(static_cast<PendingReply*>(data));
  if (pending->outcome.ok()) {
    const std::string text = pending->outcome.value().dump();
    JSCValue* value = jsc_value_new_from_json(pending->context, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(pending->reply, pending->outcome.error().c_str());
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
  return G_SOURCE_REMOVE;
}

// The functions are matched to WindowOps by position: minimise, close, toggle maximise, is
// maximised, start drag. Swapping two of the same signature would still compile.
WindowOps window_ops(GtkWindow* window) {
  return {
      [window] { gtk_window_iconify(window); },
      [window] { gtk_window_close(window); },
      [window] {
        if (gtk_window_is_maximized(window)) {
          gtk_window_unmaximize(window);
        } else {
          gtk_window_maximize(window);
        }
      },
      [window] { return bool(gtk_window_is_maximized(window)); },
      [window] {
        // The command comes from page script, without the GDK event that began the drag, so the
        // pointer's present position is read from the default seat. With no seat or no pointer the
        // command does nothing.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window)));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        gint x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Button 1 is the primary button, the one assumed to be held during the drag; the
        // coordinates are relative to the root window.
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
      },
  };
}

// Each message is answered once: quick commands and refusals reply before this returns, and a
// blocking command replies later from the main loop. TRUE tells WebKit that the reply is taken
// care of here.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  auto pending = std::make_unique<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  // Only the page served from the archive may call the shell.
  const char* current = webkit_web_view_get_uri(app->view);
  // The JSON text is a fresh allocation, freed once parsed. With exceptions switched off, bad JSON
  // gives a discarded value, which is not an object and so gets the second refusal below.
  char* text = jsc_value_to_json(value, 0);
  const json message = json::parse(text ? text : "null", nullptr, false);
  g_free(text);
  // The colon is part of the comparison, so a longer scheme that merely begins with the same
  // letters does not match. This check comes before any field of the message is used.
  if (!current || std::string_view(current).substr(0, std::strlen(kScheme) + 1) != std::string(kScheme) + ":") {
    pending->outcome = fail("commands are only for the app's own page.");
  } else if (!message.is_object()) {
    pending->outcome = fail("a command must be an object.");
  } else if (message.contains("window")) {
    pending->outcome = window_command(message.value("window", ""), message.value("action", ""), app->window_ops);
  } else {
    const std::string command = message.value("command", "");
    // Missing args become an empty object, so a command can be sent by name alone.
    const json args = message.contains("args") ? message["args"] : json::object();
    // Running a blocking command here would freeze the window, and would also deadlock once it
    // called open_browser, which waits for this thread.
    if (command_kind(command) == CommandKind::blocking) {
      // The sign-in wait runs on a thread of its own; the answer comes back
      // to the window's thread.
      std::thread([pending = pending.release(), command, args] {
        pending->outcome = run_command(command, args, app->services);
        // g_idle_add may be called from another thread; it moves the reply back to the main loop,
        // where deliver_reply takes over the released pointer.
        g_idle_add(deliver_reply, pending);
      }).detach();
      // pending has been released at this point, so control must not reach the direct
      // deliver_reply below.
      return TRUE;
    }
    pending->outcome = run_command(command, args, app->services);
  }
  deliver_reply(pending.release());
  return TRUE;
}

// Opening the browser from the sign-in thread happens on the window's thread.
std::optional<std::string> open_browser(const std::string& address) {
  // The caller sleeps until the main loop has run the idle callback and filled the promise.
  // Calling this on the window's thread would hang, because the loop could never reach that
  // callback.
  struct Call {
    std::string address;
    std::promise<std::optional<std::string>> done;
  } call{address, {}};
  auto answer = call.done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        c->done.set_value(open_outside(c->address));
        return G_SOURCE_REMOVE;
      },
      &call);
  return answer.get();
}

void request_exit(int code) {
  // Stored before the loop is told to stop, as main returns this value once gtk_main ends.
  app->exit_code = code;
  gtk_main_quit();
}

// ---- Set-up -----------------------------------------------------------------

void set_up(App& state) {
  state.selftest = env_present("QUAVERLY_SELFTEST");
  state.services.open_browser = open_browser;
  // No native strip is placed on Linux. The empty optional means no error, so a well-formed
  // caption_max still succeeds.
  state.services.place_strip = [](const Placement&) { return std::optional<std::string>(); };
  state.services.exit_app = request_exit;
  state.services.temp_dir = g_get_tmp_dir();
  state.services.selftest_exit = env_present("QUAVERLY_SELFTEST_EXIT");
  state.services.sign_in_page = QUAVERLY_SIGN_IN_PAGE;
  state.services.sign_in_log = env_present("QUAVERLY_SIGNIN_URL_LOG");
  state.services.cancel = &state.cancel;

  WebKitWebContext* context = webkit_web_context_get_default();
  // The scheme has to be known to the context before the view loads its first address at the end
  // of this function.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string scripts =
      init_script({QUAVERLY_STORE, QUAVERLY_API}, state.selftest) + "\n" +
      bridge_script("(message) => window.webkit.messageHandlers.quaverly.postMessage(message)");
  // Injected at document start so that the bridge exists before the page's own scripts run, and in
  // the top frame only, so embedded frames do not receive it.
  WebKitUserScript* script = webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // name after the colons must match both the registration and the handler named in the bridge
  // script.
  g_signal_connect(content, "script-message-with-reply-received::quaverly", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quaverly", nullptr);

  // The context and content manager can only be given at construction, so both are prepared first.
  state.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(state.view);
  webkit_settings_set_enable_developer_extras(settings, env_present("QUAVERLY_DEVTOOLS"));
  // A self-test run shows the page's console among its diagnostics.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, state.selftest);
  g_signal_connect(state.view, "decide-policy", G_CALLBACK(decide_policy), nullptr);

  state.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(state.window, "Quaverly");
  gtk_window_set_icon_name(state.window, "quaverly-desktop");
  gtk_window_set_default_size(state.window, 1280, 860);
  gtk_window_set_decorated(state.window, FALSE);
  // The request on the view also sets the smallest size the window can be given, as the view is
  // its only child.
  gtk_widget_set_size_request(GTK_WIDGET(state.view), 380, 600);
  gtk_container_add(GTK_CONTAINER(state.window), GTK_WIDGET(state.view));
  // Filled in before the page loads, because on_message passes these to window_command.
  state.window_ops = window_ops(state.window);
  // Closing the window ends the main loop without touching exit_code, so the program returns 0
  // unless request_exit set another value.
  g_signal_connect(state.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(state.view, kStartAddress);
  gtk_widget_show_all(GTK_WIDGET(state.window));
}

}  // namespace

int main(int argc, char** argv) {
  // Reading the archive comes before GTK starts, so a damaged one is reported even where no
  // display is available.
  auto archive = context_on_big_stack();
  if (!archive || !archive->ok()) {
    std::fprintf(stderr, "Quaverly: %s\n", archive ? archive->error().c_str() : "no page archive");
    return 101;
  }
  g_set_prgname("quaverly-desktop");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "Quaverly failed to start\n");
    return 1;
  }
  App state;
  state.archive = std::move(archive->value());
  app = &state;
  set_up(state);
  gtk_main();
  return state.exit_code;
}
