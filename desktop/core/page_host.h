// What the shell tells the page and which addresses stay inside the window.
#pragma once
#include <string>
#include <string_view>

namespace quaverly::desktop {

// Build settings compiled into the shell; empty means "none" (null globals).
struct BuildSettings {
  std::string store;
  std::string api;
};

// The initialisation script run before any page script in every document:
// the store, the API selector and whether this is a self-test run.
std::string init_script(const BuildSettings& settings, bool selftest);

enum class Navigation { stay, open_outside, cancel };

// Where the page archive is served: its own scheme (Linux) or a private host
// name under https (Windows).
struct PageOrigin {
  std::string scheme;
  std::string host;
};

Navigation navigation_decision(std::string_view url, const PageOrigin& origin);

}  // namespace quaverly::desktop
