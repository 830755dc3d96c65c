/*
 * Turns audio samples into one twelve-value pitch class vector per frame. ChromaSpectra windows
 * and transforms frames in batches, the spectral peaks reveal how far the music sits from the 440
 * Hz grid, and the peaks are then shared out between neighbouring pitch classes on the corrected
 * grid. compute_chromagram does all this and smooths the result, and estimate_tuning,
 * pitch_class_map and raw_chroma offer the same steps singly. The tuning must be known before any
 * peak is assigned to a class. Spectra live in a shared buffer that the next transform overwrites.
 */
#include "quaverly/features/chromagram.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quaverly/signal/grid.hpp"
#include "vec.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace quaverly {

namespace {

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

void scale_to_unit(ChromaFrame& c) {
  float sum = 0.0f;
  for (float v : c) sum += v * v;
  const float len = std::sqrt(sum);
  // Vectors at or below this length stay as they are, so silence remains zero and is not blown up
  // into noise.
  if (len > 1e-6f) {
    for (float& v : c) v /= len;
  }
}

// Square roots four at a time where the target has them; the same
// correctly rounded results as one at a time.
void sqrt_in_place(float* v, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE__)
  for (; i + 4 <= n; i += 4) _mm_storeu_ps(v + i, _mm_sqrt_ps(_mm_loadu_ps(v + i)));
#elif defined(__wasm_simd128__)
  for (; i + 4 <= n; i += 4) wasm_v128_store(v + i, wasm_f32x4_sqrt(wasm_v128_load(v + i)));
#endif
  for (; i < n; ++i) v[i] = std::sqrt(v[i]);
}

// Above this sample size a frame's squared magnitudes could overflow
// (8192 * 1e15 squared stays below the float maximum).
constexpr float kSafeSample = 1e15f;

// Note number of a frequency on the 440 Hz grid.
float note_number(float hz) { return 12.0f * std::log2(hz / 440.0f) + 69.0f; }

}  // namespace

ChromaSpectra::ChromaSpectra(std::span<const float> samples)
    : samples_(samples),
      n_frames_(frame_count_for(samples.size())),
      fft_(kChromaFftSize),
      window_(kChromaFftSize),
      bins_(kBatch * kChromaMagnitudes),
      magnitudes_(kBatch * kChromaMagnitudes) {
  for (std::size_t i = 0; i < kChromaFftSize; ++i) {
    window_[i] = static_cast<float>(
        0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kChromaFftSize - 1))));
  }
  for (float x : samples) {
    // The negated comparison also sends NaN samples to the slower hypot path. One such sample
    // decides for the whole track.
    if (!(std::fabs(x) <= kSafeSample)) {
      huge_samples_ = true;
      break;
    }
  }
}

// The returned view points at slot 0 of the shared buffer, so it holds these values only until the
// next transform.
std::span<const float> ChromaSpectra::frame_spectrum(std::size_t k) {
  frame_spectra(std::span<const std::size_t>(&k, 1));
  return spectrum(0);
}

std::span<const float> ChromaSpectra::spectrum(std::size_t j) const {
  return std::span<const float>(magnitudes_).subspan(j * kChromaMagnitudes, kChromaMagnitudes);
}

// Transforms up to kBatch frames in one go; indices beyond that are ignored, so callers have to
// split longer lists themselves. Afterwards spectrum(j) belongs to frames[j].
void ChromaSpectra::frame_spectra(std::span<const std::size_t> frames) {
  const std::size_t used = std::min(frames.size(), kBatch);
  const auto n = static_cast<std::ptrdiff_t>(samples_.size());
  const auto size = static_cast<std::ptrdiff_t>(kChromaFftSize);
  const float* __restrict window = window_.data();
  std::complex<float>* bins[kBatch] = {};
  for (std::size_t j = 0; j < used; ++j) {
    const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(frames[j] * kHop) - kChromaLead;
    // Positions before sample 0 or at or after sample n read as zero.
    const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(-start, 0, size);
    // The lower bound lo keeps the range valid when a frame lies wholly past the samples, which
    // then reads as silence. With a start of -100, lo is 100 and input[100] takes sample 0 times
    // window[100].
    const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(n - start, lo, size);
    float* __restrict input = fft_.input(j);
    std::fill(input, input + lo, 0.0f);
    // The sample pointer is formed only when there is something to read, so it never points
    // outside the samples.
    if (hi > lo) {
      const float* __restrict x = samples_.data() + (start + lo);
      for (std::ptrdiff_t i = lo; i < hi; ++i) input[i] = x[i - lo] * window[i];
    }
    std::fill(input + hi, input + size, 0.0f);
    bins[j] = bins_.data() + j * kChromaMagnitudes;
  }
  fft_.forward_inputs(used, bins, kChromaMagnitudes);

  for (std::size_t j = 0; j < used; ++j) {
    const std::complex<float>* frame_bins = bins[j];
    float* mag = magnitudes_.data() + j * kChromaMagnitudes;
    // hypot avoids squaring values that would overflow. Normal tracks take the faster route below,
    // with the square roots done afterwards in bulk.
    if (huge_samples_) {
      for (std::size_t b = 0; b < kChromaMagnitudes; ++b) mag[b] = std::hypot(frame_bins[b].real(), frame_bins[b].imag());
      continue;
    }
    for (std::size_t b = 0; b < kChromaMagnitudes; ++b) {
      const float re = frame_bins[b].real();
      const float im = frame_bins[b].imag();
      mag[b] = re * re + im * im;
    }
    sqrt_in_place(mag, kChromaMagnitudes);
  }
}

namespace {

// Adds one frame's peaks to the circular sums of their deviations from the
// 440 Hz grid.
void accumulate_tuning(std::span<const float> m, float& s, float& c) {
  float peak = 0.0f;
  for (float v : m) {
    if (v > peak) peak = v;  // NaN never wins
  }
  if (peak < 1e-6f) return;
  // Peaks weaker than a tenth of the frame's strongest bin are ignored, which keeps noise out of
  // the tuning estimate.
  const float floor = 0.1f * peak;
  for (std::size_t b = kChromaLowPeakBin; b <= kChromaHighPeakBin; ++b) {
    // Strict on the left and loose on the right, so a flat top of equal bins counts once, at its
    // left edge. NaN fails the test and is skipped.
    if (!(m[b] >= floor && m[b] > m[b - 1] && m[b] >= m[b + 1])) continue;
    const float d = m[b - 1] - 2.0f * m[b] + m[b + 1];
    // Fits a parabola through three bins to place the peak between them: magnitudes 1, 4, 3 give d
    // = -4 and delta = 0.25, a quarter bin upwards. A nearly flat top keeps the bin centre.
    const float delta = std::fabs(d) > 1e-9f ? 0.5f * (m[b - 1] - m[b + 1]) / d : 0.0f;
    const float p = note_number((static_cast<float>(b) + delta) * kChromaBinHz);
    const float r = p - std::round(p);
    // Deviations wrap around, since +0.5 and -0.5 semitone are the same offset. Summing them as
    // angles lets +0.49 and -0.49 reinforce each other instead of cancelling to 0.
    s += m[b] * std::sin(kTwoPi * r);
    c += m[b] * std::cos(kTwoPi * r);
  }
}

// Largest magnitude of the peak bins 20..1856, ignoring NaN.
float peak_range_max(std::span<const float> m) {
  // Eight running maxima so the compiler can keep them in vector lanes.
  constexpr std::size_t kLanes = 8;
  std::array<float, kLanes> lane{};
  std::size_t b = kChromaLowPeakBin;
  for (; b + kLanes <= kChromaHighPeakBin + 1; b += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lane[l] = m[b + l] > lane[l] ? m[b + l] : lane[l];
  }
  float peak = 0.0f;
  for (; b <= kChromaHighPeakBin; ++b) peak = m[b] > peak ? m[b] : peak;
  for (float v : lane) peak = v > peak ? v : peak;
  return peak;
}

// weights[b] = m[b] where bin b (20..1856) is a local maximum, plateaus
// included, else 0. Branch-free: about a third of the bins are peaks.
void peak_weights(std::span<const float> m, std::span<float> weights) {
  for (std::size_t b = kChromaLowPeakBin; b <= kChromaHighPeakBin; ++b) {
    // The plain & evaluates both comparisons, which avoids a jump. Comparisons with NaN are false,
    // so such a bin gets weight 0.
    const bool is_peak = (m[b] >= m[b - 1]) & (m[b] >= m[b + 1]);
    weights[b] = is_peak ? m[b] : 0.0f;
  }
}

// Splits the peak weights between the tuned classes, relative to the
// frame's strongest bin, and scales to unit length.
ChromaFrame chroma_from_weights(std::span<const float> weights, float peak, const PitchClassMap& map) {
  // Four partial sums each, in one 128-bit vector, so the additions need
  // not wait on each other.
  using v4 = vec::f32x4;
  const v4 ones = {1.0f, 1.0f, 1.0f, 1.0f};
  ChromaFrame c{};
  // Bins of a run share both target classes, so their parts are summed first and added to the two
  // classes once per run.
  for (const PitchClassMap::Run& run : map.runs) {
    v4 to_lower = {};
    v4 to_upper = {};
    std::size_t b = run.first_bin;
    for (; b + 4 <= run.end_bin; b += 4) {
      const v4 w = vec::load<v4>(&weights[b]);
      const v4 f = vec::load<v4>(&map.fraction[b]);
      // The fraction is the share of the upper class: a weight of 2 at fraction 0.25 gives 1.5 to
      // the lower class and 0.5 to the upper.
      to_lower += w * (ones - f);
      to_upper += w * f;
    }
    // At most three bins remain here, each added to its own lane, so the final sum of four lanes
    // covers them too.
    for (int l = 0; b < run.end_bin; ++b, ++l) {
      to_lower[l] += weights[b] * (1.0f - map.fraction[b]);
      to_upper[l] += weights[b] * map.fraction[b];
    }
    c[map.lower[run.first_bin]] += ((to_lower[0] + to_lower[1]) + (to_lower[2] + to_lower[3])) / peak;
    c[map.upper[run.first_bin]] += ((to_upper[0] + to_upper[1]) + (to_upper[2] + to_upper[3])) / peak;
  }
  scale_to_unit(c);
  return c;
}

}  // namespace

// Samples every eighth frame and returns the average deviation in semitones, between -0.5 and 0.5.
// Silence leaves both sums at 0, and atan2 then gives a tuning of 0.
float estimate_tuning(ChromaSpectra& spectra) {
  float s = 0.0f;
  float c = 0.0f;
  for (std::size_t k = 0; k < spectra.frame_count(); k += 8) accumulate_tuning(spectra.frame_spectrum(k), s, c);
  return std::atan2(s, c) / kTwoPi;
}

float estimate_tuning(std::span<const float> samples) {
  ChromaSpectra spectra(samples);
  return estimate_tuning(spectra);
}

PitchClassMap pitch_class_map(float tuning) {
  PitchClassMap map;
  for (std::size_t b = 0; b <= kChromaTopBin; ++b) {
    // Bin 0 has frequency 0, whose logarithm is minus infinity; the small floor keeps its note
    // number finite.
    const float f = std::max(static_cast<float>(b) * kChromaBinHz, 0.001f);
    // Subtracting the tuning moves notes played sharp or flat back onto whole numbers, so their
    // energy isn't split by the offset.
    const float q = note_number(f) - tuning;
    const float fl = std::floor(q);
    const long pc = static_cast<long>(fl) % 12;
    // Note numbers below 0 leave a negative remainder: -5 stays -5 and has to become class 7.
    map.lower[b] = static_cast<uint8_t>(pc < 0 ? pc + 12 : pc);
    map.upper[b] = static_cast<uint8_t>((map.lower[b] + 1) % 12);
    map.fraction[b] = q - fl;
  }
  // Groups neighbouring bins with the same lower class into half-open runs. Only the peak range is
  // covered, so chroma_from_weights never reads weights outside it.
  for (std::size_t b = kChromaLowPeakBin; b <= kChromaHighPeakBin; ++b) {
    if (b == kChromaLowPeakBin || map.lower[b] != map.lower[b - 1]) {
      map.runs.push_back({static_cast<uint16_t>(b), static_cast<uint16_t>(b + 1)});
    } else {
      map.runs.back().end_bin = static_cast<uint16_t>(b + 1);
    }
  }
  return map;
}

namespace {

ChromaFrame chroma_of_spectrum(std::span<const float> m, const PitchClassMap& map) {
  const float peak = peak_range_max(m);
  if (!(peak > 1e-6f)) return ChromaFrame{};
  // Left uninitialised on purpose of speed alone is harmless here because peak_weights fills the
  // whole range that the runs read.
  std::array<float, kChromaMagnitudes> weights;
  peak_weights(m, weights);
  return chroma_from_weights(weights, peak, map);
}

}  // namespace

ChromaFrame raw_chroma(ChromaSpectra& spectra, std::size_t k, const PitchClassMap& map) {
  return chroma_of_spectrum(spectra.frame_spectrum(k), map);
}

std::vector<ChromaFrame> smooth_chroma(std::span<const ChromaFrame> frames) {
  const std::size_t n = frames.size();
  std::vector<ChromaFrame> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The five-frame window shrinks at the ends: frame 0 averages frames 0 to 2. Dividing by the
    // real count keeps the average correct there.
    const std::size_t lo = i >= 2 ? i - 2 : 0;
    const std::size_t hi = std::min(i + 3, n);
    ChromaFrame& avg = out[i];
    for (std::size_t j = lo; j < hi; ++j) {
      for (std::size_t p = 0; p < 12; ++p) avg[p] += frames[j][p];
    }
    const auto count = static_cast<float>(hi - lo);
    for (float& v : avg) v /= count;
    scale_to_unit(avg);
  }
  return out;
}

std::vector<ChromaFrame> compute_chromagram(std::span<const float> samples) {
  ChromaSpectra spectra(samples);
  const std::size_t n = spectra.frame_count();
  constexpr std::size_t kBatch = ChromaSpectra::kBatch;
  std::array<std::size_t, kBatch> group{};

  // The tuning pass visits every eighth frame; their peaks are kept (sparse,
  // about a third of the bins) so the chroma pass need not transform them
  // again.
  struct CachedFrame {
    float peak;
    std::size_t first;  // into bins/mags
  };
  std::vector<CachedFrame> cached;
  cached.reserve(n / 8 + 1);
  std::vector<uint16_t> bins;
  std::vector<float> mags;
  std::vector<float> weights(kChromaMagnitudes, 0.0f);
  float s = 0.0f;
  float c = 0.0f;
  // Gathers kBatch frames that lie eight apart, so each round advances by 8 * kBatch frames.
  for (std::size_t first = 0; first < n; first += 8 * kBatch) {
    std::size_t used = 0;
    for (std::size_t k = first; k < n && used < kBatch; k += 8) group[used++] = k;
    spectra.frame_spectra(std::span<const std::size_t>(group.data(), used));
    for (std::size_t j = 0; j < used; ++j) {
      const std::span<const float> m = spectra.spectrum(j);
      accumulate_tuning(m, s, c);
      const float peak = peak_range_max(m);
      // Pushed before the silence test so that frame k always sits in slot k / 8. A silent frame
      // has an entry but no stored peaks.
      cached.push_back({peak, bins.size()});
      if (!(peak > 1e-6f)) continue;
      peak_weights(m, weights);
      for (std::size_t b = kChromaLowPeakBin; b <= kChromaHighPeakBin; ++b) {
        if (weights[b] != 0.0f) {
          bins.push_back(static_cast<uint16_t>(b));
          mags.push_back(weights[b]);
        }
      }
    }
  }
  // All sampled frames have to be summed before this point, since the map depends on the final
  // tuning.
  const PitchClassMap map = pitch_class_map(std::atan2(s, c) / kTwoPi);

  std::vector<ChromaFrame> raw(n);
  // The frames the tuning pass left, kBatch at a time.
  std::size_t used = 0;
  const auto transform_group = [&] {
    spectra.frame_spectra(std::span<const std::size_t>(group.data(), used));
    // The group holds frame numbers, so results land in their proper places even though cached
    // frames are filled in between.
    for (std::size_t j = 0; j < used; ++j) raw[group[j]] = chroma_of_spectrum(spectra.spectrum(j), map);
    used = 0;
  };
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 8 != 0) {
      group[used++] = k;
      if (used == kBatch) transform_group();
      continue;
    }
    const std::size_t slot = k / 8;
    const CachedFrame& frame = cached[slot];
    if (!(frame.peak > 1e-6f)) continue;
    // A slot's peaks end where the next slot's begin, and the last slot's end with the list. If
    // slot 0 starts at 0 and slot 1 at 600, slot 0 owns entries 0 to 599.
    const std::size_t last = slot + 1 < cached.size() ? cached[slot + 1].first : bins.size();
    // Only the peaks are stored, so the weights left by the previous frame have to be cleared
    // first.
    std::fill(weights.begin(), weights.end(), 0.0f);
    for (std::size_t i = frame.first; i < last; ++i) weights[bins[i]] = mags[i];
    raw[k] = chroma_from_weights(weights, frame.peak, map);
  }
  // Transforms the last, incomplete group; without it those frames would stay zero and also pull
  // down their neighbours in the smoothing.
  if (used > 0) transform_group();
  return smooth_chroma(raw);
}

}  // namespace quaverly
