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

// For web views whose page side only posts messages and receives messages
// (no reply to a post): each call carries an id, and the shell's answer
// {id, ok, value | error} settles the matching promise. `view` names the
// page object with postMessage and addEventListener("message").
inline std::string message_post_function(std::string_view view) {
  return "(() => { const view = " + std::string(view) +
         "; let next = 0; const waiting = new Map(); "
         "view.addEventListener('message', (event) => { const answer = event.data; const call = waiting.get(answer && "
         "answer.id); if (!call) return; waiting.delete(answer.id); if (answer.ok) call.resolve(answer.value); else "
         "call.reject(new Error(answer.error)); }); "
         "return (message) => new Promise((resolve, reject) => { const id = ++next; waiting.set(id, { resolve, reject "
         "}); view.postMessage({ ...message, id }); }); })()";
}

}  // namespace quaverly::desktop
