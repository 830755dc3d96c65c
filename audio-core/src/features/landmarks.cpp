#include "quaverly/features/landmarks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "avx2_clones.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

constexpr std::size_t kLowBin = 10;
constexpr std::size_t kHighBin = 512;               // min(transform size, 1024) / 2, exclusive
constexpr std::size_t kWidth = kHighBin - kLowBin;  // 502
constexpr std::ptrdiff_t kFreqReach = 6;            // 13 bins
constexpr std::size_t kTimeReach = 3;               // 7 frames
constexpr std::size_t kRing = 2 * kTimeReach + 1;
constexpr std::size_t kPeaksPerFrame = 4;
constexpr float kAboveMean = 1.0f;

// Log spectrum, its 13-bin running maximum and its mean for one frame.
struct RingFrame {
  std::array<float, kWidth> level{};
  std::array<float, kWidth> freq_max{};
  float mean = 0.0f;
};

// Inlined, so that it takes the instruction set of the search.
QUAVERLY_VEC_INLINE void fill(RingFrame& out, std::span<const float> frame) {
  // Bins past the frame's end read as silence.
  const std::size_t present = frame.size() > kLowBin ? std::min(frame.size() - kLowBin, kWidth) : 0;
  if (present > 0) vec::log_one_plus_scaled(frame.data() + kLowBin, out.level.data(), present, 1000.0f);
  std::fill(out.level.begin() + static_cast<std::ptrdiff_t>(present), out.level.end(), 0.0f);
  float sum = 0.0f;
  for (std::size_t k = 0; k < kWidth; ++k) sum += out.level[k];
  out.mean = sum / static_cast<float>(kWidth);
  // Running maximum over 13 bins, eight bins at a time: for each bin the
  // larger of the two (the first on a tie or a NaN), from the window's lowest
  // bin up, as the clipped windows at both ends are worked out one by one.
  using vec::f32x8;
  const auto reach = static_cast<std::size_t>(kFreqReach);
  const float* level = out.level.data();
  std::size_t k = reach;
  for (; k + 8 + reach <= kWidth; k += 8) {
    f32x8 m = vec::load<f32x8>(level + k - reach);
    for (std::size_t j = 1; j <= 2 * reach; ++j) {
      const f32x8 x = vec::load<f32x8>(level + k - reach + j);
      m = vec::select(m < x, x, m);
    }
    vec::store(out.freq_max.data() + k, m);
  }
  const auto one_by_one = [&](std::size_t bin) {
    const std::size_t lo = bin >= reach ? bin - reach : 0;
    const std::size_t hi = std::min(bin + reach, kWidth - 1);
    float m = level[lo];
    for (std::size_t j = lo + 1; j <= hi; ++j) m = std::max(m, level[j]);
    out.freq_max[bin] = m;
  };
  for (std::size_t bin = 0; bin < reach; ++bin) one_by_one(bin);
  for (; k < kWidth; ++k) one_by_one(k);
}

struct Candidate {
  float level;
  uint16_t bin;
};

}  // namespace

QUAVERLY_AVX2_CLONES std::vector<LandmarkPeak> pick_landmark_peaks(const Spectrogram& spec) {
  std::vector<LandmarkPeak> peaks;
  const std::size_t n = spec.n_frames;
  if (n == 0) return peaks;

  // Only 7 frames are kept: frame t + 3 is computed while frame t is examined.
  std::array<RingFrame, kRing> ring;
  std::size_t computed = 0;
  for (std::size_t t = 0; t < n; ++t) {
    const std::size_t ahead = std::min(t + kTimeReach, n - 1);
    for (; computed <= ahead; ++computed) fill(ring[computed % kRing], spec.frame(computed));

    const RingFrame& now = ring[t % kRing];
    const std::size_t u_lo = t >= kTimeReach ? t - kTimeReach : 0;
    std::array<Candidate, kPeaksPerFrame> best{};
    std::size_t count = 0;
    const float above = now.mean + kAboveMean;
    for (std::size_t k = 0; k < kWidth; ++k) {
      // Few bins pass the first tests: eight are ruled out at once.
      if (k % 8 == 0 && k + 8 <= kWidth) {
        const auto lv = vec::load<vec::f32x8>(now.level.data() + k);
        if (!vec::any((lv > above) & (lv >= vec::load<vec::f32x8>(now.freq_max.data() + k)))) {
          k += 7;
          continue;
        }
      }
      const float level = now.level[k];
      if (!(level > above) || !(level >= now.freq_max[k])) continue;
      bool is_max = true;
      for (std::size_t u = u_lo; u <= ahead && is_max; ++u) is_max = ring[u % kRing].freq_max[k] <= level;
      if (!is_max) continue;
      // Strongest first; equal levels keep increasing bin order. Only four stay.
      std::size_t pos = count;
      while (pos > 0 && best[pos - 1].level < level) --pos;
      if (pos >= kPeaksPerFrame) continue;
      for (std::size_t i = std::min(count, kPeaksPerFrame - 1); i > pos; --i) best[i] = best[i - 1];
      best[pos] = {level, static_cast<uint16_t>(k + kLowBin)};
      count = std::min(count + 1, kPeaksPerFrame);
    }
    for (std::size_t i = 0; i < count; ++i) peaks.push_back({static_cast<uint32_t>(t), best[i].bin});
  }
  return peaks;
}

}  // namespace quaverly
