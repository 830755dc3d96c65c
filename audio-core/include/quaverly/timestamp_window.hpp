#pragma once
// A matched passage: where it lies in both tracks and how alike they are
// there. Found by the matching steps and carried into the report, with the
// text its times are shown in.
#include <cstdint>
#include <string>

namespace quaverly {

struct TimestampWindow {
  float track_a_start_sec = 0.0f;
  float track_a_end_sec = 0.0f;
  float track_b_start_sec = 0.0f;
  float track_b_end_sec = 0.0f;
  float window_similarity_pct = 0.0f;  // similarity x 100, not rounded
  std::string formatted_range{};  // {}: the four times alone may start one
  int32_t semitone_shift = 0;
  float similarity = 0.0f;  // 0..1, kept for callers, not serialised
};

// "mm:ss" of whole seconds (truncated; NaN or negative is 0; saturates at the
// unsigned 32-bit range). Minutes keep all their digits: "125:00".
std::string clock_text(float secs);

// "Track A [mm:ss - mm:ss] <==> Track B [mm:ss - mm:ss]".
std::string window_range_text(float a_start_sec, float a_end_sec, float b_start_sec, float b_end_sec);

// The window with a_offset_sec added to A's times and b_offset_sec to B's, and
// its text rebuilt from the moved times (for windows found inside sections).
TimestampWindow offset_window(TimestampWindow window, float a_offset_sec, float b_offset_sec);

}  // namespace quaverly
