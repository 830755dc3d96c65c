#pragma once
// Beat tracking by dynamic programming over an onset envelope.
#include <cstdint>
#include <span>
#include <vector>

namespace quaverly {

// Ascending frame indices of the beats. The tempo is folded into [75, 150]
// first; fewer than 4 envelope values give no beats.
std::vector<uint32_t> track_beats(std::span<const float> onset_envelope, float tempo_bpm);

}  // namespace quaverly
