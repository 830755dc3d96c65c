// The page's side of the command bridge, installed before any page script:
// `window.__QUAVERLY_NATIVE__` with `invoke(command, args)` for the native
// commands and `window(label, action)` for the built-in window commands
// ("minimize", "close", "toggle_maximize", "is_maximized", "start_drag").
// Both answer promises. `post` is the platform's message call, which answers
// a promise of the reply.
#pragma once
#include <string>
#include <string_view>

namespace quaverly::desktop {

inline std::string bridge_script(std::string_view post) {
  return "(() => { const post = " + std::string(post) +
         "; const bridge = Object.freeze({ invoke: (command, args) => post({ command, args: args ?? {} }), "
         "window: (label, action) => post({ window: label, action }) }); "
         "Object.defineProperty(window, '__QUAVERLY_NATIVE__', { value: bridge }); })();";
}

}  // namespace quaverly::desktop
