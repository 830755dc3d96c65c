#pragma once
// Fixed data of the timbre measurement: the mel filter bank, the
// standardisation of the timbre words, the 32 reference timbres and the
// comparison scales.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quaverly {

inline constexpr std::size_t kMelFilters = 40;
inline constexpr std::size_t kMfccCoefficients = 13;
inline constexpr std::size_t kTimbreWords = 32;

// Triangular filters as (bin, weight) pairs, filter m's pairs at
// [offsets[m], offsets[m + 1]). Weights are not normalised by width.
struct MelFilterBank {
  std::array<uint32_t, kMelFilters + 2> points{};  // bin of each of the 42 mel points
  std::vector<uint32_t> bins;
  std::vector<float> weights;
  std::array<std::size_t, kMelFilters + 1> offsets{};
  // cos(pi n (m + 0.5) / 40) at [n * 40 + m]
  std::array<float, kMfccCoefficients * kMelFilters> dct{};
};

MelFilterBank mel_filter_bank(uint32_t n_fft, uint32_t sample_rate);

// Coefficients 1..12 (index 0 = coefficient 1).
extern const std::array<float, 12> kTimbreWordMean;
extern const std::array<float, 12> kTimbreWordDeviation;
extern const std::array<std::array<float, 12>, kTimbreWords> kTimbreCodebook;
extern const std::array<float, 12> kTimbreComparisonScale;

}  // namespace quaverly
