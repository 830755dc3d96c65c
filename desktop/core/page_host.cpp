/*
 * Builds the script that hands the build settings to the page, and sorts addresses into those that
 * stay in the window, go to the default handler outside, or are dropped. Both jobs work on text
 * alone and keep no state.
 */
#include "page_host.h"

#include <nlohmann/json.hpp>

namespace quaverly::desktop {
namespace {

// The JSON dump adds the quotes and escapes, so a quote or backslash in a setting can't end the
// script's string early.
std::string literal(const std::string& setting) {
  return setting.empty() ? "null" : nlohmann::json(setting).dump();
}

// Changes ASCII letters only, so the result doesn't vary with the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

}  // namespace

std::string init_script(const BuildSettings& settings, bool selftest) {
  return "window.__QUAVERLY_STORE__ = " + literal(settings.store) + "; window.__QUAVERLY_API__ = " +
         literal(settings.api) + "; window.__QUAVERLY_SELFTEST__ = " + (selftest ? "true" : "false") + ";";
}

Navigation navigation_decision(std::string_view url, const PageOrigin& origin) {
  const auto colon = url.find(':');
  // A relative address such as "/index.html" has no scheme and is cancelled too.
  if (colon == std::string_view::npos || colon == 0) return Navigation::cancel;
  const std::string scheme = lower(url.substr(0, colon));
  for (char c : scheme) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return Navigation::cancel;
  }
  if (scheme == "data" || scheme == "blob" || scheme == "about" || scheme == lower(origin.scheme)) {
    return Navigation::stay;
  }
  // The host: after "//", up to the path, query or fragment, without the
  // user information and the port.
  std::string host;
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A bracketed IPv6 host contains colons itself, so it is cut after "]" and not at the first
    // colon: "[::1]:80" gives "[::1]".
    if (!authority.empty() && authority[0] == '[') {
      host = lower(authority.substr(0, authority.find(']') + 1));
    } else {
      host = lower(authority.substr(0, authority.find(':')));
    }
  }
  const bool web = scheme == "http" || scheme == "https";
  // An origin with its own scheme may leave the host empty; without the emptiness check, a web
  // address with no "//" part would match it.
  if (web && !origin.host.empty() && host == lower(origin.host)) return Navigation::stay;
  if (web || scheme == "mailto") return Navigation::open_outside;
  return Navigation::cancel;
}

}  // namespace quaverly::desktop
