#pragma once
// A matched passage: where it lies in both tracks and how alike they are
// there. Found by the matching steps and carried into the report.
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

}  // namespace quaverly
