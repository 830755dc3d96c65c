// The snap strip on Windows: a layered child window over the page's
// maximise button, painted like it, with the web view cut away beneath it;
// the top-level window's frame procedure answers the system's hit test
// there with "maximise button", so Windows 11 offers its snap layouts.
#pragma once
#include <windows.h>

#include <optional>
#include <string>

#include "strip.h"

namespace quaverly::desktop::windows {

// Places (rect and look present) or hides the strip of `top`, making it on
// the first call; `web_host` is the web view's host child window. An error
// text on failure.
std::optional<std::string> place_strip(HWND top, HWND web_host, const Placement& placement);

}  // namespace quaverly::desktop::windows
