#pragma once
// The analysis frame grid every per-frame measurement shares.
#include <cstddef>
#include <cstdint>

namespace quaverly {

inline constexpr uint32_t kAnalysisRate = 22050;
inline constexpr std::size_t kFftSize = 2048;
inline constexpr std::size_t kHop = 512;
inline constexpr std::size_t kBins = kFftSize / 2 + 1;  // 1025

// Frames of a signal of n samples: floor(max(n - 2048, 0) / 512) + 1.
constexpr std::size_t frame_count_for(std::size_t n) {
  return (n > kFftSize ? (n - kFftSize) / kHop : 0) + 1;
}

}  // namespace quaverly
