// The snap strip's portable half: the look the page sends, compositing,
// premultiplied pixels, the maximise glyph at any scale, the hit test and
// the hover/press state machine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace quaverly::desktop {

struct Rgba {
  double r = 0, g = 0, b = 0;  // 0 to 255
  double a = 0;                // 0 to 1
};

struct StripLook {
  Rgba ground, ink, hover, hover_ink, press;
  bool max = false;
  double glyph = 10;
  double stroke = 1.1;
};

// Left, top, width, height.
struct PageRect {
  double left = 0, top = 0, width = 0, height = 0;
};

struct PixelRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

struct Placement {
  std::optional<PageRect> rect;
  std::optional<StripLook> look;
};

// Reads `caption_max`'s arguments; a shape it does not expect is an error.
Result<Placement> read_placement(const nlohmann::json& args);

// C2 (alpha a2) over C1 (alpha a1).
Rgba composite(const Rgba& over, const Rgba& under);

// Premultiplied blue, green, red, alpha; alpha never below 1.
std::uint32_t premultiplied_bgra(const Rgba& colour);

// The page rectangle in physical pixels (times the scale, rounded).
PixelRect to_physical(const PageRect& rect, double scale);

// Left and top inclusive, right and bottom exclusive.
bool strip_hit(const PixelRect& strip, int x, int y);

// W x H pixels, row by row, each premultiplied BGRA in memory order.
std::vector<std::uint8_t> paint_strip(int width, int height, double scale, const StripLook& look, bool hover,
                                      bool pressed);

// Pointer events over the strip's area, as the frame procedure sees them.
enum class StripEvent { move_over, leave, button_down, button_up };

struct StripState {
  bool hover = false;
  bool pressed = false;
};

struct StripStep {
  StripState next;
  bool consumed = false;         // the message ends here
  bool toggle_maximise = false;  // a press released over the button
  bool repaint = false;
  bool track_leave = false;      // ask for a leave notification
};

StripStep strip_step(StripState state, StripEvent event);

}  // namespace quaverly::desktop
