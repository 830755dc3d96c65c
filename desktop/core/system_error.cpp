/*
 * Fetches the system's message for an error code, using the bare number on Windows when there is
 * none.
 */
#include "system_error.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstring>
#endif

namespace quaverly::desktop {

std::string system_error_text(unsigned long code) {
#ifdef _WIN32
  char text[512] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, DWORD(code), 0,
                                 text, sizeof text, nullptr);
  std::string out = n ? std::string(text, n) : "error " + std::to_string(code);
  // Windows messages usually end in a full stop and a line break, which would spoil a one-line
  // report.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
    out.pop_back();
  }
  return out;
#else
  return std::strerror(int(code));
#endif
}

}  // namespace quaverly::desktop
