#pragma once
// Measures one track into its feature record.
#include <cstdint>
#include <span>
#include <string_view>

#include "quaverly/features.hpp"
#include "quaverly/result.hpp"

namespace quaverly {

// A track's record and the one figure the record does not keep: the whole
// track's tempo folded into 75..150, as the beat tracker used it.
struct TrackMeasurement {
  TrackFeatures features;
  float tempo_bpm = 120.0f;
};

Result<TrackMeasurement> measure_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                       std::string_view label);

// Decodes and measures a track. `label` ("A" or "B") only names the track
// in the failure message; decoding is the only step that can fail.
Result<TrackFeatures> analyse_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                    std::string_view label);

}  // namespace quaverly
