#pragma once
// Measures one track into its feature record.
#include <cstdint>
#include <span>
#include <string_view>

#include "quaverly/features.hpp"
#include "quaverly/result.hpp"

namespace quaverly {

// Decodes and measures a track. `label` ("A" or "B") only names the track
// in the failure message; decoding is the only step that can fail.
Result<TrackFeatures> analyse_track(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                    std::string_view label);

}  // namespace quaverly
