/*
 * Keeps a layered child window over part of a top-level window and lets that area act as the
 * system's maximise button. place_strip creates the child, swaps in frame_procedure on the
 * top-level window and records both in strips, keyed by that window. The child declines hit tests,
 * so the mouse reaches frame_procedure, which answers HTMAXBUTTON inside the strip and feeds the
 * resulting non-client messages to apply. That steps the hover and press state and repaints
 * through paint. Records are read and changed under strips_mutex, while painting works from
 * copies.
 */
#include "strip_window.h"

#include <windowsx.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "system_error.h"

namespace quaverly::desktop::windows {
namespace {

constexpr wchar_t kStripClass[] = L"QuaverlySnapStrip";

// The rect is in physical pixels of the top-level window's client area, and replaced is the window
// procedure that frame_procedure hands messages on to.
struct StripRecord {
  HWND strip = nullptr;
  HWND web_host = nullptr;
  PixelRect rect;
  bool shown = false;
  StripLook look;
  double scale = 1;
  StripState state;
  WNDPROC replaced = nullptr;
};

// Not recursive, and frame_procedure takes it for each message, so a call that can send the
// top-level window a message, such as ShowWindow in apply, has to come after the lock is released.
std::mutex strips_mutex;
std::map<HWND, StripRecord> strips;

double scale_of(HWND window) {
  const UINT dpi = GetDpiForWindow(window);
  // GetDpiForWindow gives 0 for an invalid window, which counts as unscaled; 144 dpi gives 1.5.
  return dpi ? dpi / 96.0 : 1.0;
}

// Hands the painted pixels to the system as the layered window's image.
void paint(const StripRecord& record) {
  const int width = record.rect.right - record.rect.left;
  const int height = record.rect.bottom - record.rect.top;
  if (!record.strip || width <= 0 || height <= 0) return;
  const auto pixels = paint_strip(width, height, record.scale, record.look, record.state.hover, record.state.pressed);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  HDC memory = CreateCompatibleDC(screen);
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    // Rows of a 32-bit bitmap need no padding, so it holds width * height * 4 bytes (46 by 32
    // makes 5,888), and the painted buffer must not be longer.
    std::memcpy(bits, pixels.data(), pixels.size());
    HGDIOBJ old = SelectObject(memory, bitmap);
    SIZE size{width, height};
    POINT source{0, 0};
    // The constant alpha of 255 leaves transparency to each pixel's own alpha, and AC_SRC_ALPHA
    // expects colours already multiplied by it.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(record.strip, screen, nullptr, &size, memory, &source, 0, &blend, ULW_ALPHA);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(memory, old);
  }
  if (bitmap) DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

LRESULT CALLBACK strip_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_NCHITTEST:
      // The system passes the test on only to windows of the same thread, so the strip must be
      // created on the thread that owns the top-level window.
      return HTTRANSPARENT;  // the top-level window answers for this area
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// One pointer event over the strip: the new state, repainted when it
// changed; whether the message ends here.
bool apply(HWND top, StripEvent event) {
  StripRecord copy;
  StripStep step;
  {
    std::lock_guard lock(strips_mutex);
    const auto found = strips.find(top);
    if (found == strips.end()) return false;
    step = strip_step(found->second.state, event);
    found->second.state = step.next;
    copy = found->second;
  }
  if (step.track_leave) {
    // Tracking ends once the leave message is sent, so it has to be asked for again whenever
    // strip_step says so. TME_NONCLIENT makes it arrive as WM_NCMOUSELEAVE.
    TRACKMOUSEEVENT track{sizeof track, TME_LEAVE | TME_NONCLIENT, top, 0};
    TrackMouseEvent(&track);
  }
  if (step.repaint) paint(copy);
  if (step.toggle_maximise) ShowWindow(top, IsZoomed(top) ? SW_RESTORE : SW_MAXIMIZE);
  return step.consumed;
}

LRESULT CALLBACK frame_procedure(HWND top, UINT message, WPARAM wparam, LPARAM lparam) {
  WNDPROC replaced = nullptr;
  bool shown = false;
  PixelRect rect;
  {
    std::lock_guard lock(strips_mutex);
    const auto found = strips.find(top);
    if (found == strips.end()) return DefWindowProcW(top, message, wparam, lparam);
    replaced = found->second.replaced;
    shown = found->second.shown;
    rect = found->second.rect;
    // This is the window's last message. The procedure to call was copied above, so the message
    // can still be passed on after the record is gone.
    if (message == WM_NCDESTROY) strips.erase(found);
  }
  const auto pass_on = [&] { return CallWindowProcW(replaced, top, message, wparam, lparam); };
  switch (message) {
    case WM_NCHITTEST: {
      if (!shown) return pass_on();
      // The signed macros matter: on a monitor left of the primary one, x is negative.
      POINT point{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      ScreenToClient(top, &point);
      const bool hit = strip_hit(rect, point.x, point.y);
      if (GetEnvironmentVariableW(L"QUAVERLY_SNAP_DEBUG", nullptr, 0) > 0) {
        std::fprintf(stderr, "snap hit test at %ld,%ld on [%d,%d,%d,%d]: %s\n", point.x, point.y, rect.left, rect.top,
                     rect.right, rect.bottom, hit ? "true" : "false");
      }
      return hit ? HTMAXBUTTON : pass_on();
    }
    case WM_NCMOUSEMOVE:
      if (wparam == HTMAXBUTTON) apply(top, StripEvent::move_over);
      return pass_on();
    case WM_NCMOUSELEAVE:
      apply(top, StripEvent::leave);
      return pass_on();
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
      // The second press of a double click arrives as WM_NCLBUTTONDBLCLK, so both messages count
      // as a press. Returning 0 keeps the replaced procedure from handling it too.
      if (wparam == HTMAXBUTTON && apply(top, StripEvent::button_down)) return 0;
      return pass_on();
    case WM_NCLBUTTONUP:
      if (wparam == HTMAXBUTTON && apply(top, StripEvent::button_up)) return 0;
      return pass_on();
    default:
      return pass_on();
  }
}

bool register_strip_class() {
  // Runs once per process and keeps its result; a class that is already registered counts as
  // success.
  static const bool registered = [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = strip_procedure;
    type.hInstance = GetModuleHandleW(nullptr);
    type.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    type.lpszClassName = kStripClass;
    return RegisterClassExW(&type) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

}  // namespace

std::optional<std::string> place_strip(HWND top, HWND web_host, const Placement& placement) {
  if (!top || GetAncestor(top, GA_ROOT) != top) return "the page is not in a top-level window.";
  StripRecord copy;
  {
    std::lock_guard lock(strips_mutex);
    auto found = strips.find(top);
    if (found == strips.end()) {
      if (!web_host || !IsWindow(web_host)) return "the web view's window was not found.";
      if (!register_strip_class()) {
        return "the native maximise button could not be made (" + system_error_text(GetLastError()) + ")";
      }
      HWND strip = CreateWindowExW(WS_EX_LAYERED | WS_EX_NOACTIVATE, kStripClass, L"", WS_CHILD, 0, 0, 0, 0, top,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
      if (!strip) return "the native maximise button could not be made (" + system_error_text(GetLastError()) + ")";
      StripRecord record;
      record.strip = strip;
      record.web_host = web_host;
      // Done only when the window has no record yet. A second swap would store frame_procedure as
      // its own predecessor, and passing a message on would never end.
      record.replaced =
          reinterpret_cast<WNDPROC>(SetWindowLongPtrW(top, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(frame_procedure)));
      found = strips.emplace(top, record).first;
    }
    StripRecord& record = found->second;
    record.scale = scale_of(top);
    if (placement.rect && placement.look) {
      record.rect = to_physical(*placement.rect, record.scale);
      record.look = *placement.look;
      record.shown = true;
    } else {
      record.shown = false;
    }
    copy = record;
  }
  if (copy.shown) {
    // The page is cut away under the strip.
    HRGN region = CreateRectRgn(-32000, -32000, 32000, 32000);
    // Region coordinates start at the web host's own corner and rect at the parent's client
    // corner, so the hole fits only while the two coincide.
    HRGN hole = CreateRectRgn(copy.rect.left, copy.rect.top, copy.rect.right, copy.rect.bottom);
    CombineRgn(region, region, hole, RGN_DIFF);
    DeleteObject(hole);
    SetWindowRgn(copy.web_host, region, TRUE);  // the system owns the region now
    SetWindowPos(copy.strip, HWND_TOP, copy.rect.left, copy.rect.top, copy.rect.right - copy.rect.left,
                 copy.rect.bottom - copy.rect.top, SWP_NOACTIVATE | SWP_SHOWWINDOW);
    paint(copy);
  } else {
    // A null region makes the whole web view visible again.
    SetWindowRgn(copy.web_host, nullptr, TRUE);
    ShowWindow(copy.strip, SW_HIDE);
  }
  return std::nullopt;
}

}  // namespace quaverly::desktop::windows
