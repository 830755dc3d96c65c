/*
 * Describes the timbre of a stretch of spectrogram and compares two such descriptions. Each frame
 * is reduced to cepstral coefficients, a centroid and a rolloff, eight frames at a time where
 * possible and singly otherwise, with both paths meant to agree. analyse_timbre averages these and
 * has timbre_words sort blocks of frames into a histogram over a fixed codebook. compare_timbre
 * then works from the two profiles alone, mixing histogram overlap with the distance between mean
 * coefficients.
 */
#include "quaverly/features/mfcc.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "avx2_clones.hpp"
#include "nan_order.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

// Frames averaged into one timbre word.
constexpr std::size_t kWordFrames = 8;
// Added to each filter energy, so that silence gives a finite logarithm.
constexpr float kLogFloor = 1e-6f;

// Squeezes any score into 0 to 1, with 0 landing on 0.5.
float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The pattern must hold exactly one floating-point conversion; text beyond the buffer is cut off.
std::string format_hz(const char* pattern, float hz) {
  char buf[96];
  std::snprintf(buf, sizeof buf, pattern, static_cast<double>(hz));
  return buf;
}

// frame_mfcc of eight whole spectrogram frames at once, one frame per vector
// lane: each lane does frame_mfcc's arithmetic in its order, so the results
// are the same, but eight sums are in flight instead of one. `rows` points at
// the first frame; the frames follow each other (kBins apart). `scratch`
// holds kBins x 8 floats, the frames bin by bin.
QUAVERLY_AVX2_CLONES void frames_mfcc8(const float* rows, const MelFilterBank& bank, uint32_t n_fft,
                                        uint32_t sample_rate, std::vector<float>& scratch, FrameTimbre* out) {
  using vec::f32x8;
  using vec::i32x8;
  constexpr std::size_t kLanes = 8;
  // Transposed so that one load fetches the same bin of all eight frames: bin 3 of frame 2 sits at
  // 3 * 8 + 2 = 26.
  scratch.resize(kBins * kLanes);
  float* bins = scratch.data();
  for (std::size_t l = 0; l < kLanes; ++l) {
    const float* row = rows + l * kBins;
    for (std::size_t k = 0; k < kBins; ++k) bins[k * kLanes + l] = row[k];
  }
  const auto at = [&](std::size_t k) { return vec::load<f32x8>(bins + k * kLanes); };

  std::array<f32x8, kMelFilters> log_energy{};
  for (std::size_t m = 0; m < kMelFilters; ++m) {
    const std::size_t begin = bank.offsets[m];
    const std::size_t end = bank.offsets[m + 1];
    f32x8 energy{};
    for (std::size_t i = begin; i < end; ++i) {
      const f32x8 x = at(bank.bins[i]);
      energy += vec::broadcast<f32x8>(bank.weights[i]) * x * x;
    }
    // The logarithm is taken lane by lane with std::log, as frame_mfcc does, because a vector
    // approximation could round differently.
    for (std::size_t l = 0; l < kLanes; ++l) {
      log_energy[m][l] = begin == end ? std::log(kLogFloor) : std::log(energy[l] + kLogFloor);
    }
  }
  std::array<f32x8, kMfccCoefficients> mfcc{};
  for (std::size_t n = 0; n < kMfccCoefficients; ++n) {
    const float* cosines = bank.dct.data() + n * kMelFilters;
    f32x8 c{};
    for (std::size_t m = 0; m < kMelFilters; ++m) c += log_energy[m] * vec::broadcast<f32x8>(cosines[m]);
    mfcc[n] = c;
  }

  const float hz_per_bin = n_fft > 0 ? static_cast<float>(sample_rate) / static_cast<float>(n_fft) : 0.0f;
  f32x8 weighted{}, total{}, power{};
  for (std::size_t k = 0; k < kBins; ++k) {
    const f32x8 x = at(k);
    weighted += vec::broadcast<f32x8>(static_cast<float>(k) * hz_per_bin) * x;
    total += x;
    power += x * x;
  }
  // Each lane's first bin where the running power reaches 85 % of the whole.
  const f32x8 threshold = 0.85f * power;
  f32x8 running{};
  // A lane that never reaches the threshold, as with NaN input, keeps the last bin, like
  // frame_mfcc.
  i32x8 rolloff = vec::splat<i32x8>(static_cast<int32_t>(kBins - 1));
  i32x8 found{};
  for (std::size_t k = 0; k < kBins; ++k) {
    const f32x8 x = at(k);
    running += x * x;
    // Masking with ~found lets a lane report only its first hit, so later bins can't overwrite it.
    const i32x8 reached = (running >= threshold) & ~found;
    rolloff = vec::select(reached, vec::splat<i32x8>(static_cast<int32_t>(k)), rolloff);
    found |= reached;
    // Stops once all lanes have their bin. Testing only every 64 bins keeps the check cheap, and
    // the extra bins change nothing as found lanes are masked.
    if (k % 64 == 63 && !vec::any(~found)) break;
  }
  for (std::size_t l = 0; l < kLanes; ++l) {
    for (std::size_t n = 0; n < kMfccCoefficients; ++n) out[l].mfcc[n] = mfcc[n][l];
    out[l].centroid_hz = total[l] > 1e-6f ? weighted[l] / total[l] : 0.0f;
    out[l].rolloff_hz = static_cast<float>(rolloff[l]) * hz_per_bin;
  }
}

}  // namespace

// The one-frame path, which takes a frame of any length: filter bins past its end are skipped.
// Changes to the arithmetic or its order must be made in frames_mfcc8 too, or a frame's result
// would depend on its place in the range.
FrameTimbre frame_mfcc(std::span<const float> frame, const MelFilterBank& bank, uint32_t n_fft, uint32_t sample_rate) {
  FrameTimbre out;
  std::array<float, kMelFilters> log_energy{};
  for (std::size_t m = 0; m < kMelFilters; ++m) {
    const std::size_t begin = bank.offsets[m];
    const std::size_t end = bank.offsets[m + 1];
    if (begin == end) {
      log_energy[m] = std::log(kLogFloor);
      continue;
    }
    float energy = 0.0f;
    for (std::size_t i = begin; i < end; ++i) {
      const uint32_t bin = bank.bins[i];
      if (bin >= frame.size()) continue;
      energy += bank.weights[i] * frame[bin] * frame[bin];
    }
    log_energy[m] = std::log(energy + kLogFloor);
  }
  for (std::size_t n = 0; n < kMfccCoefficients; ++n) {
    const float* cosines = bank.dct.data() + n * kMelFilters;
    float c = 0.0f;
    for (std::size_t m = 0; m < kMelFilters; ++m) c += log_energy[m] * cosines[m];
    out.mfcc[n] = c;
  }

  const float hz_per_bin = n_fft > 0 ? static_cast<float>(sample_rate) / static_cast<float>(n_fft) : 0.0f;
  float weighted = 0.0f;
  float total = 0.0f;
  float power = 0.0f;
  for (std::size_t k = 0; k < frame.size(); ++k) {
    weighted += static_cast<float>(k) * hz_per_bin * frame[k];
    total += frame[k];
    power += frame[k] * frame[k];
  }
  // A nearly silent frame gets 0 instead of a quotient of tiny numbers.
  out.centroid_hz = total > 1e-6f ? weighted / total : 0.0f;

  // The empty case is split off because size() - 1 would wrap around. In an all-zero frame the
  // threshold is 0 and bin 0 already meets it, so the rolloff is 0 Hz.
  std::size_t rolloff_bin = frame.empty() ? 0 : frame.size() - 1;
  const float threshold = 0.85f * power;
  float running = 0.0f;
  for (std::size_t k = 0; k < frame.size(); ++k) {
    running += frame[k] * frame[k];
    if (running >= threshold) {
      rolloff_bin = k;
      break;
    }
  }
  out.rolloff_hz = static_cast<float>(rolloff_bin) * hz_per_bin;
  return out;
}

// Averages each block of frames into a word, assigns it to the nearest codebook entry and returns
// the share of counted words per entry.
std::array<float, kTimbreWords> timbre_words(std::span<const MfccVector> frames) {
  std::array<float, kTimbreWords> histogram{};
  // Rounds up, so a short last block counts too: 20 frames give 27 / 8 = 3 blocks, the last with 4
  // frames.
  const std::size_t blocks = (frames.size() + kWordFrames - 1) / kWordFrames;
  if (blocks == 0) return histogram;

  std::vector<MfccVector> words(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t lo = b * kWordFrames;
    const std::size_t hi = std::min(lo + kWordFrames, frames.size());
    MfccVector sum{};
    for (std::size_t t = lo; t < hi; ++t) {
      for (std::size_t i = 0; i < kMfccCoefficients; ++i) sum[i] += frames[t][i];
    }
    for (std::size_t i = 0; i < kMfccCoefficients; ++i) words[b][i] = sum[i] / static_cast<float>(hi - lo);
  }

  // Level gate: with enough blocks, the quietest twentieth is not counted.
  const bool gated = blocks >= 20;
  float gate = 0.0f;
  if (gated) {
    std::vector<float> levels(blocks);
    for (std::size_t b = 0; b < blocks; ++b) levels[b] = words[b][0];
    // A plain < is no valid ordering for std::sort once a NaN is present.
    std::sort(levels.begin(), levels.end(), less_nan_last);
    // With 40 blocks this is levels[2], the third lowest. Words must lie strictly above it, so
    // ties with the gate drop out, and equal levels throughout leave nothing counted.
    gate = levels[blocks / 20];
  }

  std::size_t counted = 0;
  for (const auto& word : words) {
    if (gated && !(word[0] > gate)) continue;
    std::array<float, 12> z{};
    // Coefficient 0 serves as the level for the gate and is left out here, hence i + 1.
    for (std::size_t i = 0; i < 12; ++i) z[i] = (word[i + 1] - kTimbreWordMean[i]) / kTimbreWordDeviation[i];
    std::size_t nearest = 0;
    float nearest_dist = std::numeric_limits<float>::infinity();
    for (std::size_t v = 0; v < kTimbreWords; ++v) {
      float dist = 0.0f;
      for (std::size_t i = 0; i < 12; ++i) {
        const float d = z[i] - kTimbreCodebook[v][i];
        dist += d * d;
      }
      // Ties keep the lower entry. A NaN distance never compares smaller, so a word of NaNs ends
      // up in entry 0.
      if (dist < nearest_dist) {
        nearest_dist = dist;
        nearest = v;
      }
    }
    histogram[nearest] += 1.0f;
    ++counted;
  }
  // At least 1, so that a histogram with nothing counted stays zero instead of becoming 0 / 0.
  const float scale = static_cast<float>(std::max<std::size_t>(counted, 1));
  for (float& h : histogram) h /= scale;
  return histogram;
}

// The bounds belong to the upper class: exactly 1800 Hz is balanced and exactly 3000 Hz is bright.
std::string describe_brightness(float centroid_hz) {
  if (centroid_hz < 1800.0f) return format_hz("Warm, mid-focused (%.0f Hz average brightness)", centroid_hz);
  if (centroid_hz < 3000.0f) return format_hz("Balanced (%.0f Hz average brightness)", centroid_hz);
  return format_hz("Bright (%.0f Hz average brightness)", centroid_hz);
}

// Takes the half-open range [start, end), clamped to the spectrogram. An empty range returns early
// with fixed values, as the means below divide by the frame count.
TimbreProfile analyse_timbre(const Spectrogram& spec, std::size_t start, std::size_t end) {
  end = std::min(end, spec.n_frames);
  start = std::min(start, end);
  TimbreProfile profile;
  if (start == end) {
    profile.description = "Silent / Empty";
    profile.rolloff_hz = 3000.0f;
    return profile;
  }

  // Depends only on transform size and sample rate, so one bank serves the whole range.
  const MelFilterBank bank = mel_filter_bank(spec.n_fft, spec.sample_rate);
  const std::size_t n = end - start;
  std::vector<MfccVector> coefficients(n);
  float centroid_sum = 0.0f;
  float rolloff_sum = 0.0f;
  MfccVector sum{};
  // Whole blocks of eight frames side by side (when every filter bin lies
  // inside a frame, as for any spectrogram of this size), the rest one by one.
  const bool bins_inside = std::all_of(bank.bins.begin(), bank.bins.end(), [](uint32_t b) { return b < kBins; });
  // For n = 21 the first 16 frames go in blocks and the last 5 singly.
  const std::size_t in_blocks = bins_inside ? n - n % 8 : 0;
  std::vector<float> scratch;
  std::array<FrameTimbre, 8> block;
  for (std::size_t t = 0; t < n; ++t) {
    if (t < in_blocks && t % 8 == 0) {
      // Fills `block` for this frame and the next seven, which the following passes read. All
      // eight lie in the range because in_blocks is a multiple of 8.
      frames_mfcc8(spec.frame(start + t).data(), bank, spec.n_fft, spec.sample_rate, scratch, block.data());
    }
    const FrameTimbre ft =
        t < in_blocks ? block[t % 8] : frame_mfcc(spec.frame(start + t), bank, spec.n_fft, spec.sample_rate);
    coefficients[t] = ft.mfcc;
    for (std::size_t i = 0; i < kMfccCoefficients; ++i) sum[i] += ft.mfcc[i];
    centroid_sum += ft.centroid_hz;
    rolloff_sum += ft.rolloff_hz;
  }
  const float count = static_cast<float>(n);
  for (std::size_t i = 0; i < kMfccCoefficients; ++i) profile.mfcc_mean[i] = sum[i] / count;
  // A second pass, since the deviations need the finished mean; the sum is divided by n, not n -
  // 1.
  MfccVector squares{};
  for (const auto& c : coefficients) {
    for (std::size_t i = 0; i < kMfccCoefficients; ++i) {
      const float d = c[i] - profile.mfcc_mean[i];
      squares[i] += d * d;
    }
  }
  for (std::size_t i = 0; i < kMfccCoefficients; ++i) profile.mfcc_variance[i] = squares[i] / count;
  profile.centroid_hz = centroid_sum / count;
  profile.rolloff_hz = rolloff_sum / count;
  profile.description = describe_brightness(profile.centroid_hz);
  profile.texture_histogram = timbre_words(coefficients);
  return profile;
}

TimbreAnalysis compare_timbre(const TimbreProfile& a, const TimbreProfile& b) {
  TimbreAnalysis out;
  out.spectral_centroid_delta_hz = std::fabs(a.centroid_hz - b.centroid_hz);
  out.spectral_rolloff_delta_hz = std::fabs(a.rolloff_hz - b.rolloff_hz);

  float overlap = 0.0f;
  // Sums the shared part of each entry: shares of 0.7 and 0.3 against 0.4 and 0.6 overlap by 0.4 +
  // 0.3 = 0.7.
  for (std::size_t i = 0; i < kTimbreWords; ++i) overlap += std::min(a.texture_histogram[i], b.texture_histogram[i]);
  out.mfcc_similarity = overlap;
  // No overlap counts as exactly 0; the curve alone would still give about 0.02.
  const float histogram_term = overlap > 0.0f ? logistic((overlap - 0.36083f) / 0.096181f) : 0.0f;

  float squares = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    // Coefficient 0 is left out here as well, so a difference in it does not affect the match.
    const float d = (a.mfcc_mean[i + 1] - b.mfcc_mean[i + 1]) / kTimbreComparisonScale[i];
    squares += d * d;
  }
  const float distance = std::sqrt(squares / 12.0f);
  // The minus sign makes a larger distance score lower: 1.2748 gives 0.5 and identical means give
  // about 0.99.
  const float coefficient_term = logistic(-(distance - 1.2748f) / 0.26094f);
  // Both terms weigh the same, 50 points each at most.
  out.texture_match_pct = std::clamp(50.0f * (histogram_term + coefficient_term), 0.0f, 100.0f);

  // The delta has no sign, so the centroids are compared again to name the brighter track; exactly
  // 300 Hz already counts as a difference.
  if (out.spectral_centroid_delta_hz >= 300.0f) {
    out.warmth_vs_brightness_contrast = format_hz(
        a.centroid_hz > b.centroid_hz ? "Track A sounds brighter (+%.0f Hz)" : "Track B sounds brighter (+%.0f Hz)",
        out.spectral_centroid_delta_hz);
  } else {
    out.warmth_vs_brightness_contrast = "Very similar tone and mix balance";
  }
  return out;
}

}  // namespace quaverly
