/*
 * Pins down two rules of the page host: the exact text of the start-up script, and what happens
 * when the page tries to go to an address. Both tests call plain functions and compare whole
 * results, so they need no window or web view. Because the script is matched as one string, the
 * order and spacing of its three assignments are part of the contract.
 */
#include <gtest/gtest.h>

#include "page_host.h"

using namespace quaverly::desktop;

TEST(InitScript, GlobalsWithAndWithoutSelftest) {
  EXPECT_EQ(init_script({}, false),
            "window.__QUAVERLY_STORE__ = null; window.__QUAVERLY_API__ = null; window.__QUAVERLY_SELFTEST__ = false;");
  EXPECT_EQ(init_script({"msstore", "staging"}, true),
            "window.__QUAVERLY_STORE__ = \"msstore\"; window.__QUAVERLY_API__ = \"staging\"; "
            "window.__QUAVERLY_SELFTEST__ = true;");
  // A setting is a string literal, never script text.
  EXPECT_EQ(init_script({"a\"b</script>", ""}, false),
            "window.__QUAVERLY_STORE__ = \"a\\\"b</script>\"; window.__QUAVERLY_API__ = null; "
            "window.__QUAVERLY_SELFTEST__ = false;");
}

TEST(NavigationRule, Table) {
  const PageOrigin linux_origin{"quaverly", ""};
  const PageOrigin windows_origin{"quaverly", "app.quaverly.localhost"};
  const struct {
    const char* url;
    const PageOrigin& origin;
    Navigation expected;
  } cases[] = {
      {"quaverly://app/index.html", linux_origin, Navigation::stay},
      {"QUAVERLY://app/", linux_origin, Navigation::stay},
      {"data:text/plain,hi", linux_origin, Navigation::stay},
      {"blob:quaverly://app/1234", linux_origin, Navigation::stay},
      {"about:blank", linux_origin, Navigation::stay},
      {"https://app.quaverly.localhost/index.html", windows_origin, Navigation::stay},
      {"https://APP.quaverly.localhost:443/x", windows_origin, Navigation::stay},
      {"https://example.com/", linux_origin, Navigation::open_outside},
      {"http://example.com/a?b#c", linux_origin, Navigation::open_outside},
      {"mailto:someone@example.com", linux_origin, Navigation::open_outside},
      {"https://app.quaverly.localhost@evil.example/", windows_origin, Navigation::open_outside},
      {"https://evil.example/?app.quaverly.localhost", windows_origin, Navigation::open_outside},
      {"https://app.quaverly.localhost.evil.example/", windows_origin, Navigation::open_outside},
      {"file:///etc/passwd", linux_origin, Navigation::cancel},
      {"javascript:alert(1)", linux_origin, Navigation::cancel},
      {"ms-settings:display", windows_origin, Navigation::cancel},
      {"no scheme here", linux_origin, Navigation::cancel},
      {"", linux_origin, Navigation::cancel},
      {":nothing", linux_origin, Navigation::cancel},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_decision(c.url, c.origin), c.expected) << c.url;
}
