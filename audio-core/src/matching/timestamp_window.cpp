/*
 * Renders matching time spans of two tracks as text and shifts them, rebuilding that text from the
 * moved times.
 */
#include "quaverly/timestamp_window.hpp"

#include <cstdio>

namespace quaverly {

// Fractions are dropped and minutes never roll into hours: 3725.9 gives "62:05".
std::string clock_text(float secs) {
  uint32_t s = 0;
  // The literal rounds to 2^32 as a float, so every value reaching the cast fits; NaN fails both
  // tests and stays 0.
  if (secs >= 4294967295.0f) {
    s = 4294967295u;
  } else if (secs > 0.0f) {
    s = static_cast<uint32_t>(secs);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u", static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
  return buf;
}

std::string window_range_text(float a_start_sec, float a_end_sec, float b_start_sec, float b_end_sec) {
  return "Track A [" + clock_text(a_start_sec) + " - " + clock_text(a_end_sec) + "] <==> Track B [" +
         clock_text(b_start_sec) + " - " + clock_text(b_end_sec) + "]";
}

TimestampWindow offset_window(TimestampWindow window, float a_offset_sec, float b_offset_sec) {
  window.track_a_start_sec += a_offset_sec;
  window.track_a_end_sec += a_offset_sec;
  window.track_b_start_sec += b_offset_sec;
  window.track_b_end_sec += b_offset_sec;
  // Must follow the four additions, or the text would show the old times.
  window.formatted_range = window_range_text(window.track_a_start_sec, window.track_a_end_sec,
                                             window.track_b_start_sec, window.track_b_end_sec);
  return window;
}

}  // namespace quaverly
