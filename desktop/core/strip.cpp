/*
 * Turns a JSON request from the page into checked geometry and colours, paints a maximise button
 * from them as raw pixels, and tracks how the pointer affects it. read_placement rejects malformed
 * input first, so the later steps do no shape checks of their own. paint_strip blends the ground
 * and glyph colours with composite and packs them with premultiplied_bgra. strip_step keeps no
 * state itself: the caller stores the returned next state and passes it back with the next event.
 */
#include "strip.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace quaverly::desktop {
namespace {

// Half away from zero, as everywhere in the program.
int round_half_away(double v) { return int(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

// Numbers outside 0 to 255 pass here; premultiplied_bgra clamps them. out is already written when
// the finite check fails, so a caller must drop it on false.
bool read_colour(const nlohmann::json& value, Rgba& out) {
  if (!value.is_array() || value.size() != 4) return false;
  for (const auto& part : value) {
    if (!part.is_number()) return false;
  }
  out = {value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>()};
  return std::isfinite(out.r) && std::isfinite(out.g) && std::isfinite(out.b) && std::isfinite(out.a);
}

}  // namespace

Result<Placement> read_placement(const nlohmann::json& args) {
  Placement placement;
  if (!args.is_object()) return fail("caption_max: the arguments are not an object.");
  const auto rect = args.find("rect");
  // A missing rect and a null one both leave the optional empty; only a present value of the wrong
  // shape is an error.
  if (rect != args.end() && !rect->is_null()) {
    if (!rect->is_array() || rect->size() != 4) return fail("caption_max: rect must be four numbers.");
    double v[4];
    for (int i = 0; i < 4; ++i) {
      if (!(*rect)[i].is_number()) return fail("caption_max: rect must be four numbers.");
      v[i] = (*rect)[i].get<double>();
      if (!std::isfinite(v[i]) || std::abs(v[i]) > 100'000) return fail("caption_max: rect is out of range.");
    }
    placement.rect = PageRect{v[0], v[1], v[2], v[3]};
  }
  const auto look = args.find("look");
  if (look != args.end() && !look->is_null()) {
    if (!look->is_object()) return fail("caption_max: look must be an object.");
    StripLook out;
    const std::pair<const char*, Rgba*> colours[] = {
        {"ground", &out.ground}, {"ink", &out.ink}, {"hover", &out.hover}, {"hover_ink", &out.hover_ink},
        {"press", &out.press}};
    for (const auto& [name, target] : colours) {
      // contains comes first because operator[] on a const json object must not be given a missing
      // key.
      if (!look->contains(name) || !read_colour((*look)[name], *target)) {
        return fail(std::string("caption_max: look.") + name + " must be four numbers.");
      }
    }
    out.max = look->value("max", false);
    // Unlike the colours, the two sizes are optional: a missing or non-numeric value falls back to
    // the default.
    out.glyph = look->contains("glyph") && (*look)["glyph"].is_number() ? (*look)["glyph"].get<double>() : 10.0;
    out.stroke = look->contains("stroke") && (*look)["stroke"].is_number() ? (*look)["stroke"].get<double>() : 1.1;
    if (!std::isfinite(out.glyph) || !std::isfinite(out.stroke) || out.glyph > 1000 || out.stroke > 1000) {
      return fail("caption_max: the glyph's size is out of range.");
    }
    placement.look = out;
  }
  return placement;
}

// Works on straight alpha. White at 0.5 over opaque black gives a = 1 * 0.5 + 0.5 = 1 and channels
// of 255 * 0.5 / 1 = 127.5.
Rgba composite(const Rgba& over, const Rgba& under) {
  const double a = under.a * (1 - over.a) + over.a;
  // Two fully transparent colours would otherwise divide by zero in mix.
  if (a == 0) return {0, 0, 0, 0};
  const auto mix = [&](double c1, double c2) { return (c1 * under.a * (1 - over.a) + c2 * over.a) / a; };
  return {mix(under.r, over.r), mix(under.g, over.g), mix(under.b, over.b), a};
}

std::uint32_t premultiplied_bgra(const Rgba& colour) {
  // The floor keeps a fully transparent colour at alpha byte 1: transparent white becomes
  // 0x01010101. Red at alpha 0.5 becomes 0x80800000, as 127.5 rounds up to 128 in both bytes.
  const double alpha = std::clamp(colour.a, 1.0 / 255.0, 1.0);
  const int alpha_byte = std::max(1, std::min(255, round_half_away(255 * alpha)));
  const auto channel = [&](double c) { return std::uint32_t(std::clamp(round_half_away(c * alpha), 0, 255)); };
  // Memory order blue, green, red, alpha: a little-endian word.
  return channel(colour.b) | channel(colour.g) << 8 | channel(colour.r) << 16 | std::uint32_t(alpha_byte) << 24;
}

PixelRect to_physical(const PageRect& rect, double scale) {
  const int left = round_half_away(rect.left * scale);
  const int top = round_half_away(rect.top * scale);
  // The width is rounded by itself, so the size does not vary with the position. At scale 1.5,
  // left 1 and width 3 give 2 and 2 + 5 = 7, where rounding the right edge would give 6.
  return {left, top, left + round_half_away(rect.width * scale), top + round_half_away(rect.height * scale)};
}

bool strip_hit(const PixelRect& strip, int x, int y) {
  return x >= strip.left && x < strip.right && y >= strip.top && y < strip.bottom;
}

std::vector<std::uint8_t> paint_strip(int width, int height, double scale, const StripLook& look, bool hover,
                                      bool pressed) {
  width = std::max(0, width);
  height = std::max(0, height);
  Rgba ground = look.ground;
  // A press wins over a hover, and its tint goes on the plain ground, not on the hover tint.
  if (pressed) {
    ground = composite(look.press, ground);
  } else if (hover) {
    ground = composite(look.hover, ground);
  }
  const Rgba glyph = composite(hover || pressed ? look.hover_ink : look.ink, ground);
  // One flag per pixel lets the bars overlap at the corners without a translucent ink being
  // blended twice.
  std::vector<bool> ink(std::size_t(width) * std::size_t(height), false);
  const auto fill = [&](int x0, int y0, int x1, int y1) {  // inclusive
    for (int y = std::max(0, y0); y <= std::min(height - 1, y1); ++y) {
      for (int x = std::max(0, x0); x <= std::min(width - 1, x1); ++x) ink[std::size_t(y) * width + x] = true;
    }
  };
  const auto outline = [&](int x, int y, int side, int line) {
    fill(x, y, x + side - 1, y + line - 1);
    fill(x, y + side - line, x + side - 1, y + side - 1);
    fill(x, y, x + line - 1, y + side - 1);
    fill(x + side - line, y, x + side - 1, y + side - 1);
  };
  const int d = std::max(6, round_half_away(look.glyph * scale));
  const int l = std::max(1, round_half_away(look.stroke * scale));
  // Both go negative when the bitmap is smaller than the glyph; fill clips to the bitmap.
  const int x0 = (width - d) / 2, y0 = (height - d) / 2;
  if (!look.max) {
    outline(x0, y0, d, l);
  } else {
    // The restore glyph: a front square at the lower left and the visible top and right edges of
    // one behind it. At scale 1 with d = 10 and g = 2, the front square has side 8, the top bar
    // covers columns 4 to 9 and the right bar rows 0 to 5.
    const int g = std::max(2, round_half_away(2 * scale));
    fill(x0 + 2 * g, y0, x0 + d - 1, y0 + l - 1);
    fill(x0 + d - l, y0, x0 + d - 1, y0 + d - 2 * g - 1);
    outline(x0, y0 + g, d - g, l);
  }
  const std::uint32_t back = premultiplied_bgra(ground), front = premultiplied_bgra(glyph);
  std::vector<std::uint8_t> pixels(ink.size() * 4);
  for (std::size_t i = 0; i < ink.size(); ++i) {
    const std::uint32_t v = ink[i] ? front : back;
    // Shifting out the lowest byte first gives blue, green, red, alpha whatever the machine's byte
    // order.
    for (int k = 0; k < 4; ++k) pixels[i * 4 + k] = std::uint8_t(v >> (8 * k));
  }
  return pixels;
}

StripStep strip_step(StripState state, StripEvent event) {
  StripStep step;
  step.next = state;
  switch (event) {
    case StripEvent::move_over:
      step.next.hover = true;
      step.track_leave = true;
      break;
    case StripEvent::leave:
      step.next = {false, false};
      break;
    case StripEvent::button_down:
      step.next = {true, true};
      step.consumed = true;
      break;
    case StripEvent::button_up:
      step.next = {true, false};
      // Reads the state before this event. A leave clears pressed, so a press dragged off the
      // strip and released after coming back does not toggle.
      step.toggle_maximise = state.pressed;
      step.consumed = true;
      break;
  }
  step.repaint = step.next.hover != state.hover || step.next.pressed != state.pressed;
  return step;
}

}  // namespace quaverly::desktop
