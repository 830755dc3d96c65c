// The system web view as the Windows shell uses it: a small interface of
// our own over what the shell needs from it (an initialisation script,
// answers for the page's private host, a say over navigations, messages
// with the page, and the child window it draws in). The adapter that binds
// it to the system's web view is created by create_web_view.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.h"

namespace quaverly::desktop::windows {

struct WebResource {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Runs before any page script in every document of the main frame.
  virtual void add_init_script(const std::string& script) = 0;
  // Answers every request to https://<host>/… with `serve(path)`.
  virtual void serve_host(const std::string& host, std::function<WebResource(const std::string& path)> serve) = 0;
  // Asked before every navigation and new-window request; false cancels it.
  virtual void on_navigation(std::function<bool(const std::string& url)> allow) = 0;
  // JSON text posted by the page, delivered on the window's thread.
  virtual void on_message(std::function<void(const std::string& json)> receive) = 0;
  // JSON text to the page's message listeners.
  virtual void post_message(const std::string& json) = 0;
  virtual void navigate(const std::string& url) = 0;
  // Fits the view to the parent's client rectangle.
  virtual void fit(const RECT& bounds) = 0;
  // The child window the web view draws in (the snap strip cuts it away).
  virtual HWND host_window() const = 0;
};

// Creates the web view inside `parent`; `ready` runs on the window's thread
// with the view or the reason it could not start.
void create_web_view(HWND parent, std::function<void(Result<std::unique_ptr<WebView>>)> ready);

}  // namespace quaverly::desktop::windows
