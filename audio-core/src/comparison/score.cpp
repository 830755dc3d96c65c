/*
 * Maps a raw similarity to the shown score and its verdict, and supplies the weights and the
 * shared-recording floor from which finish builds that raw value.
 */
#include "quaverly/comparison/compare.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

namespace quaverly {

namespace {

// Up to the verdict's lower bound, in shown-score order.
struct Verdict {
  // Inclusive: a shown score of exactly 70 gets the 70 row.
  float from;
  const char* label;
  const char* explanation;
};

// Must stay in descending order, as verdict_for takes the first row that fits. The last bound is
// minus infinity, so every number finds a row.
constexpr Verdict kVerdicts[] = {
    {85.0f, "Near-identical or shared recording",
     "Consistent with the same recording being reused (a sample) or a faithful cover or re-recording."},
    {70.0f, "Very strong similarity", "Most of the music lines up, about as much as between a song and a cover of it."},
    {50.0f, "Strong similarity",
     "Long stretches line up in harmony, melody or groove, more than in almost any unrelated pair we tested. Covers "
     "and borrowings score here, but so can a coincidence: check which parts line up and listen to them."},
    {30.0f, "Some shared material",
     "More in common than almost all unrelated pairs. Listen to the matching passages: this can be a shared style or "
     "stock chord progression, or a borrowed section."},
    {15.0f, "Little in common",
     "Some general likeness, such as a key, a tempo or a common chord, of the kind unrelated songs often share."},
    {-std::numeric_limits<float>::infinity(), "Unrelated",
     "These tracks have no more in common than unrelated songs usually do."},
};

// Raw score -> shown score.
constexpr float kCalibration[][2] = {{0, 0},   {25, 2},  {33, 5},  {43, 12}, {51, 22}, {59, 40},
                                     {68, 62}, {75, 75}, {85, 88}, {92, 94}, {100, 100}};

}  // namespace

Calibration calibrate_score(float raw_pct) {
  float raw = std::isnan(raw_pct) ? 0.0f : std::clamp(raw_pct, 0.0f, 100.0f);
  float shown = 0.0f;
  for (std::size_t s = 0; s + 1 < std::size(kCalibration); ++s) {
    const float x0 = kCalibration[s][0], y0 = kCalibration[s][1];
    const float x1 = kCalibration[s + 1][0], y1 = kCalibration[s + 1][1];
    if (raw >= x0 && raw <= x1) {
      // Straight line between neighbouring points: raw 55 lies between (51, 22) and (59, 40),
      // giving 22 + 18 * 4 / 8 = 31. The raw column must rise strictly, or the divisor could be 0.
      shown = y0 + (y1 - y0) * (raw - x0) / (x1 - x0);
      break;
    }
  }
  return verdict_for(std::clamp(shown, 0.0f, 100.0f));
}

Calibration verdict_for(float shown_pct) {
  for (const Verdict& v : kVerdicts) {
    if (shown_pct >= v.from) return Calibration{shown_pct, v.label, v.explanation};
  }
  const Verdict& last = kVerdicts[std::size(kVerdicts) - 1];  // NaN
  return Calibration{shown_pct, last.label, last.explanation};
}

ScoreWeights score_weights(float voiced_pct_a, float voiced_pct_b) {
  const float w = melody_weight(voiced_pct_a, voiced_pct_b);
  // Whatever melody gains is taken from the first weight, so the four always add up to 1.
  return ScoreWeights{0.80f - w, w, 0.15f, 0.05f};
}

float melody_weight(float voiced_pct_a, float voiced_pct_b) {
  // The less voiced track decides. Up to 10 percent melody has no weight, at 20 it has 0.125, and
  // from 30 the full 0.25. fmin skips a single NaN.
  const float m = std::fmin(voiced_pct_a, voiced_pct_b);
  if (std::isnan(m)) return 0.0f;
  return 0.25f * std::clamp((m - 10.0f) / 20.0f, 0.0f, 1.0f);
}

float sample_floor(float confidence_pct, float b_span_secs) {
  float cover = std::min(b_span_secs / 15.0f, 1.0f);
  if (std::isnan(cover)) cover = 1.0f;
  float confidence = confidence_pct / 100.0f;
  if (std::isnan(confidence)) confidence = 1.0f;
  // Confidence 60 over 7.5 seconds of B gives 90 + 10 * 0.6 * 0.5 = 93. Spans beyond 15 seconds
  // add nothing more.
  return 90.0f + 10.0f * confidence * cover;
}

}  // namespace quaverly
