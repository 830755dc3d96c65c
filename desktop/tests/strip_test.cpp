/*
 * Checks the logic behind the maximise button's strip without creating a window. Colours are mixed
 * and packed into pixels, the painter turns a size, scale and look into a pixel buffer, and the
 * tests read that buffer back as rows of text to compare glyphs exactly. Pointer handling is a
 * function from state and event to a step, so a test feeds each step's next state into the
 * following call. The remaining tests cover physical coordinates, hit testing and the reading of
 * placement arguments from JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "strip.h"

using namespace quaverly::desktop;

namespace {

StripLook light_look(bool max = false) {
  StripLook look;
  look.ground = {255, 255, 255, 1};
  look.ink = {24, 24, 27, 1};
  look.hover = {0, 0, 0, 0.1};
  look.hover_ink = {0, 0, 0, 1};
  look.press = {0, 0, 0, 0.2};
  look.max = max;
  return look;
}

std::uint32_t pixel(const std::vector<std::uint8_t>& pixels, int width, int x, int y) {
  // Rows follow each other without padding, four bytes a pixel. At width 46, pixel (18, 11) starts
  // at (11 x 46 + 18) x 4 = 2096. The bytes lie in the order blue, green, red, alpha and combine
  // to 0xAARRGGBB. Coordinates are not checked, so they must lie inside the buffer.
  const std::size_t at = (std::size_t(y) * width + x) * 4;
  return std::uint32_t(pixels[at]) | std::uint32_t(pixels[at + 1]) << 8 | std::uint32_t(pixels[at + 2]) << 16 |
         std::uint32_t(pixels[at + 3]) << 24;
}

// The glyph as text rows: '#' for ink, '.' for background.
std::vector<std::string> picture(const std::vector<std::uint8_t>& pixels, int width, int height,
                                 std::uint32_t ink) {
  std::vector<std::string> rows;
  for (int y = 0; y < height; ++y) {
    std::string row;
    // The comparison is exact, so a dot means "not ink" and not necessarily background. A blended
    // edge pixel would show up as a dot as well.
    for (int x = 0; x < width; ++x) row += pixel(pixels, width, x, y) == ink ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

int count_ink(const std::vector<std::string>& rows) {
  int n = 0;
  for (const auto& row : rows) n += int(std::count(row.begin(), row.end(), '#'));
  return n;
}

}  // namespace

TEST(StripColours, CompositingTable) {
  // Colours go in and come out with their channels not multiplied by alpha. For half red over half
  // blue, alpha is 0.5 + 0.5 x 0.5 = 0.75, red is 255 x 0.5 / 0.75 = 170 and blue is 255 x 0.25 /
  // 0.75 = 85. Two fully transparent colours give all zeros, where that division would be 0 / 0.
  const struct {
    Rgba over, under, expected;
  } cases[] = {
      {{10, 20, 30, 1}, {200, 200, 200, 1}, {10, 20, 30, 1}},
      {{10, 20, 30, 0}, {200, 100, 50, 1}, {200, 100, 50, 1}},
      {{10, 20, 30, 0}, {200, 100, 50, 0}, {0, 0, 0, 0}},
      {{255, 0, 0, 0.5}, {0, 0, 255, 1}, {127.5, 0, 127.5, 1}},
      {{255, 0, 0, 0.5}, {0, 0, 255, 0.5}, {170, 0, 85, 0.75}},
      {{0, 0, 0, 0.1}, {255, 255, 255, 1}, {229.5, 229.5, 229.5, 1}},
  };
  for (const auto& c : cases) {
    const Rgba got = composite(c.over, c.under);
    EXPECT_NEAR(got.r, c.expected.r, 1e-9);
    EXPECT_NEAR(got.g, c.expected.g, 1e-9);
    EXPECT_NEAR(got.b, c.expected.b, 1e-9);
    EXPECT_NEAR(got.a, c.expected.a, 1e-9);
  }
}

TEST(StripColours, PremultipliedPixelsAlwaysHaveSomeOpacity) {
  const struct {
    Rgba colour;
    std::uint32_t bgra;
  } cases[] = {
      {{255, 128, 0, 1}, 0xffff8000},
      {{255, 0, 0, 0.5}, 0x80800000},   // alpha 127.5 rounds up; red 127.5 too
      {{255, 255, 255, 0}, 0x01010101},  // alpha held at 1/255
      {{300, -5, 10, 2}, 0xffff000a},    // out-of-range values clamp
  };
  for (const auto& c : cases) EXPECT_EQ(premultiplied_bgra(c.colour), c.bgra);
}

TEST(StripPainting, SquareAtOneHundredPercent) {
  const auto look = light_look();
  // The glyph's side is 10, so centring puts it at ((46-10)/2, (32-10)/2) = (18, 11). It fills
  // columns 18 to 27 and rows 11 to 20, which is where the offsets below come from.
  const auto pixels = paint_strip(46, 32, 1.0, look, false, false);
  ASSERT_EQ(pixels.size(), 46u * 32 * 4);
  const auto rows = picture(pixels, 46, 32, premultiplied_bgra(look.ink));
  EXPECT_EQ(count_ink(rows), 100 - 64);  // a 10 x 10 outline, 1 thick
  EXPECT_EQ(rows[11].substr(18, 10), "##########");
  EXPECT_EQ(rows[12].substr(17, 12), ".#........#.");
  EXPECT_EQ(rows[20].substr(18, 10), "##########");
  EXPECT_EQ(rows[10].substr(18, 10), "..........");
  EXPECT_EQ(pixel(pixels, 46, 0, 0), 0xffffffffu);
}

TEST(StripPainting, SquareAtOneHundredFiftyPercent) {
  const auto look = light_look();
  const auto pixels = paint_strip(69, 48, 1.5, look, false, false);
  const auto rows = picture(pixels, 69, 48, premultiplied_bgra(look.ink));
  // Side round(10 x 1.5) = 15, line round(1.1 x 1.5) = 2, at ((69-15)/2, (48-15)/2) = (27, 16).
  EXPECT_EQ(count_ink(rows), 15 * 15 - 11 * 11);
  // The cut starts one pixel left of the glyph and ends one pixel right of it, so a shifted or
  // widened outline fails too. Rows 16 and 17 are both solid because the line is 2 thick.
  EXPECT_EQ(rows[16].substr(26, 17), "." + std::string(15, '#') + ".");
  EXPECT_EQ(rows[17].substr(26, 17), "." + std::string(15, '#') + ".");
  EXPECT_EQ(rows[18].substr(26, 17), ".##" + std::string(11, '.') + "##.");
  EXPECT_EQ(rows[30].substr(27, 15), std::string(15, '#'));
  EXPECT_EQ(rows[31].substr(27, 15), std::string(15, '.'));
}

TEST(StripPainting, RestoreGlyphWhenMaximised) {
  const auto look = light_look(true);
  const auto pixels = paint_strip(46, 32, 1.0, look, false, false);
  const auto rows = picture(pixels, 46, 32, premultiplied_bgra(look.ink));
  const std::vector<std::string> glyph = {
      "....######",  // the back square's top stroke starts 2G in
      ".........#",  // its right stroke
      "########.#",  // the front square, side D - G, G lower
      "#......#.#", "#......#.#", "#......#.#", "#......#..", "#......#..", "#......#..", "########..",
  };
  for (int i = 0; i < 10; ++i) EXPECT_EQ(rows[11 + i].substr(18, 10), glyph[i]) << "row " << i;
  // The back square's two visible strokes are each 6 long and share a corner, which leaves 6 + 5.
  // The front outline adds 8 x 8 - 6 x 6 = 28, for 39 in total.
  EXPECT_EQ(count_ink(rows), 6 + 5 + 28);
}

TEST(StripPainting, HoverAndPressColours) {
  const auto look = light_look();
  const auto hovered = paint_strip(46, 32, 1.0, look, true, false);
  const auto pressed = paint_strip(46, 32, 1.0, look, true, true);
  const Rgba hover_ground = composite(look.hover, look.ground);
  const Rgba press_ground = composite(look.press, look.ground);
  EXPECT_EQ(pixel(hovered, 46, 0, 0), premultiplied_bgra(hover_ground));
  EXPECT_EQ(pixel(pressed, 46, 0, 0), premultiplied_bgra(press_ground));
  // Pixel (18, 11) is the glyph's top left corner. Its colour is mixed over the ground that
  // already carries the hover or press tint, so the order of mixing matters once hover_ink is
  // translucent. When both flags are set, the press tint replaces the hover tint.
  EXPECT_EQ(pixel(hovered, 46, 18, 11), premultiplied_bgra(composite(look.hover_ink, hover_ground)));
  EXPECT_EQ(pixel(pressed, 46, 18, 11), premultiplied_bgra(composite(look.hover_ink, press_ground)));
  EXPECT_EQ(pixel(pressed, 46, 0, 0), 0xffccccccu);  // 255 x 0.8
}

TEST(StripPainting, TinyStripsKeepTheirBounds) {
  // A glyph of side 10 cannot fit in 4 x 3, so painting has to stay within the 48 bytes. An empty
  // strip gives an empty buffer.
  const auto pixels = paint_strip(4, 3, 1.0, light_look(), false, false);
  EXPECT_EQ(pixels.size(), 4u * 3 * 4);
  EXPECT_TRUE(paint_strip(0, 0, 2.0, light_look(), false, false).empty());
}

TEST(StripGeometry, HitTestBoundsAndPhysicalPixels) {
  const PixelRect strip{10, 5, 30, 20};
  const struct {
    int x, y;
    bool hit;
  } cases[] = {{10, 5, true}, {29, 19, true}, {30, 19, false}, {29, 20, false}, {9, 5, false}, {10, 4, false}};
  // Left and top edges belong to the strip, right and bottom do not: with the right edge at 30, x
  // = 29 hits and x = 30 misses.
  for (const auto& c : cases) EXPECT_EQ(strip_hit(strip, c.x, c.y), c.hit) << c.x << "," << c.y;
  // The input is left, top, width and height. 100.4 x 1.5 = 150.6 rounds to 151, and the width 46
  // x 1.5 = 69 is added to that, giving a right edge of 220.
  const PixelRect scaled = to_physical({100.4, 0, 46, 32}, 1.5);
  EXPECT_EQ(scaled.left, 151);
  EXPECT_EQ(scaled.top, 0);
  EXPECT_EQ(scaled.right, 151 + 69);
  EXPECT_EQ(scaled.bottom, 48);
}

TEST(StripStates, PressMoveOffAndReleaseElsewhereDoesNotToggle) {
  StripState s;
  auto step = strip_step(s, StripEvent::move_over);
  EXPECT_TRUE(step.next.hover && step.track_leave && step.repaint && !step.consumed);
  step = strip_step(step.next, StripEvent::button_down);
  EXPECT_TRUE(step.next.pressed && step.consumed && step.repaint);
  step = strip_step(step.next, StripEvent::move_over);  // still pressed while over
  EXPECT_TRUE(step.next.pressed && !step.repaint);
  // Leaving drops the press along with the hover. Coming back does not restore it, so the release
  // that follows is still consumed but toggles nothing.
  step = strip_step(step.next, StripEvent::leave);
  EXPECT_FALSE(step.next.hover || step.next.pressed);
  EXPECT_TRUE(step.repaint);
  step = strip_step(step.next, StripEvent::move_over);
  EXPECT_FALSE(step.next.pressed);
  step = strip_step(step.next, StripEvent::button_up);
  EXPECT_FALSE(step.toggle_maximise);
  EXPECT_TRUE(step.consumed);
}

TEST(StripStates, PressAndReleaseOverTheButtonToggles) {
  // The press comes without a move before it, and the state after the release still reports hover.
  auto step = strip_step({}, StripEvent::button_down);
  step = strip_step(step.next, StripEvent::button_up);
  EXPECT_TRUE(step.toggle_maximise);
  EXPECT_TRUE(step.next.hover);
  EXPECT_FALSE(step.next.pressed);
  // A second release without a press does nothing.
  EXPECT_FALSE(strip_step(step.next, StripEvent::button_up).toggle_maximise);
}

TEST(StripPlacement, ReadsTheCommandsArguments) {
  const auto hidden = read_placement(nlohmann::json::parse(R"({"rect":null,"look":null})"));
  ASSERT_TRUE(hidden.ok());
  EXPECT_FALSE(hidden.value().rect || hidden.value().look);
  const auto shown = read_placement(nlohmann::json::parse(
      R"({"rect":[1200,0,46,44],"look":{"ground":[255,255,255,1],"ink":[24,24,27,1],"hover":[240,240,240,1],
          "hover_ink":[24,24,27,1],"press":[226,223,216,1],"max":true,"glyph":10,"stroke":1.1}})"));
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(shown.value().rect->left, 1200);
  EXPECT_TRUE(shown.value().look->max);
  EXPECT_EQ(shown.value().look->press.g, 223);
  // Each text is valid JSON, so the refusal has to come from read_placement, and as an error
  // result: an exception would fail the test. The rows cover a wrong outer type, a short rect, a
  // non-number, a coordinate out of range, an incomplete look and a look that is no object.
  for (const char* bad : {R"([])", R"({"rect":[1,2,3]})", R"({"rect":["a",2,3,4]})", R"({"rect":[1e9,0,1,1]})",
                          R"({"look":{"ground":[1,2,3,1]}})", R"({"look":5})"}) {
    EXPECT_FALSE(read_placement(nlohmann::json::parse(bad)).ok()) << bad;
  }
}
