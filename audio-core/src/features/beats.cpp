/*
 * Picks beat frames that fall on strong onsets while staying close to the spacing of a given
 * tempo. A forward pass gives each frame the score of the best chain of beats ending there, and a
 * backward pass follows the stored links from a strong frame near the end.
 */
#include "quaverly/features/beats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "quaverly/features/rhythm.hpp"

namespace quaverly {
namespace {

// Weight of the penalty for beat intervals away from the tempo's period.
constexpr float kTightness = 100.0f;

std::size_t round_lag(float x) { return static_cast<std::size_t>(std::max(0.0f, std::round(x))); }

}  // namespace

std::vector<uint32_t> track_beats(std::span<const float> onset_envelope, float tempo_bpm) {
  const float tempo = apparent_tempo(tempo_bpm);
  const std::size_t n = onset_envelope.size();
  if (n < 4) return {};

  float squares = 0.0f;
  for (float v : onset_envelope) squares += v * v;
  float rms = std::sqrt(squares / static_cast<float>(n));
  if (std::isnan(rms) || rms < 1e-9f) rms = 1e-9f;

  const float period = kFramesPerMinute / tempo;
  const std::size_t lmin = std::max<std::size_t>(1, round_lag(period / 2.0f));
  const std::size_t lmax = round_lag(2.0f * period);
  std::vector<float> penalty(lmax + 1, 0.0f);
  for (std::size_t l = lmin; l <= lmax; ++l) {
    // The logarithm makes half and double the period equally costly, about 48 each, while a lag
    // equal to the period costs nothing.
    const float x = std::log(static_cast<float>(l) / period);
    penalty[l] = kTightness * x * x;
  }

  std::vector<float> cumulative(n);
  std::vector<std::ptrdiff_t> back(n, -1);
  for (std::size_t t = 0; t < n; ++t) {
    float best = -std::numeric_limits<float>::infinity();
    std::size_t best_lag = 0;
    for (std::size_t l = lmin; l <= lmax && l <= t; ++l) {
      const float candidate = cumulative[t - l] - penalty[l];
      if (best_lag == 0 || candidate > best) {  // the first maximum wins
        best = candidate;
        best_lag = l;
      }
    }
    // A link is made only if it adds to the score; otherwise the frame starts a new chain and its
    // back entry stays -1, which ends the backward walk.
    const bool linked = best_lag != 0 && best > 0.0f;
    cumulative[t] = onset_envelope[t] / rms + (linked ? best : 0.0f);
    if (linked) back[t] = static_cast<std::ptrdiff_t>(t - best_lag);
  }

  const std::size_t window = std::min(n, std::max<std::size_t>(1, lmax));
  // The last beat is sought only in the final lmax frames, so the chain reaches close to the end
  // of the track.
  std::size_t last = n - window;
  for (std::size_t t = n - window + 1; t < n; ++t) {
    if (cumulative[t] >= cumulative[last]) last = t;  // the later frame wins ties
  }

  std::vector<uint32_t> beats;
  for (std::ptrdiff_t t = static_cast<std::ptrdiff_t>(last); t >= 0; t = back[static_cast<std::size_t>(t)]) {
    beats.push_back(static_cast<uint32_t>(t));
  }
  return {beats.rbegin(), beats.rend()};
}

}  // namespace quaverly
