// No adapter to the system web view is bound in this build: the shell
// starts, finds no web view and ends with its start-up failure.
#include "webview.h"

namespace quaverly::desktop::windows {

void create_web_view(HWND, std::function<void(Result<std::unique_ptr<WebView>>)> ready) {
  ready(fail("this build has no adapter to the system web view"));
}

}  // namespace quaverly::desktop::windows
