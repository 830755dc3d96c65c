#pragma once
// Tempo change without pitch change: a phase vocoder whose bins keep their
// phase relation to the nearest spectral peak (identity phase locking).
#include <span>
#include <vector>

namespace quaverly {

// Returns round(ratio * n) samples (half away from zero); ratio > 1 makes the
// signal longer and slower. A ratio within 1e-6 of 1 returns a copy. Never
// fails; empty input or a zero output length gives no samples.
std::vector<float> time_stretch(std::span<const float> samples, double ratio);

}  // namespace quaverly
