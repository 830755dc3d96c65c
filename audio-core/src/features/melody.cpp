#include "quaverly/features/melody.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "avx2_clones.hpp"
#include "vec.hpp"

#if defined(__SSE__)
#include <xmmintrin.h>
#elif defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace quaverly {
namespace {

constexpr int kHarmonics = 10;
constexpr float kHarmonicDecay = 0.84f;
constexpr float kVoicingRatio = 2.2f;
constexpr float kJumpCost = 0.08f;  // per semitone, capped at an octave

float grid_pitch(float c) { return 45.0f + 0.2f * c; }

// Candidates in ascending pitch order inserted after every candidate at
// least as strong: a stable sort by strength cut at five.
void insert_stable(FrameCandidates& out, PitchCandidate cand) {
  std::size_t pos = out.count;
  while (pos > 0 && out.items[pos - 1].strength < cand.strength) --pos;
  if (pos >= kMaxFrameCandidates) return;
  const std::size_t last = std::min(out.count, kMaxFrameCandidates - 1);
  for (std::size_t i = last; i > pos; --i) out.items[i] = out.items[i - 1];
  out.items[pos] = cand;
  out.count = std::min(out.count + 1, kMaxFrameCandidates);
}

}  // namespace

namespace {

// Where each candidate's harmonics fall: the same for every frame, so it is
// worked out once per track. Entries of candidate c are at
// [offsets[c], offsets[c + 1]), harmonic 1 first.
struct HarmonicTable {
  std::vector<uint32_t> lo;
  std::vector<float> frac;
  std::vector<float> weight;
  std::array<std::size_t, kPitchCandidates + 1> offsets{};
};

HarmonicTable harmonic_table(uint32_t n_fft, uint32_t sample_rate, std::size_t frame_bins) {
  HarmonicTable table;
  // Harmonics stop at bin n/2 - 1, and never read past the frame.
  const float limit = n_fft >= 4 && sample_rate > 0 && frame_bins >= 2
                          ? std::min(static_cast<float>(n_fft / 2 - 1), static_cast<float>(frame_bins) - 1.0f)
                          : 0.0f;
  const float bin_width = static_cast<float>(sample_rate) / static_cast<float>(n_fft);
  for (std::size_t c = 0; c < kPitchCandidates; ++c) {
    table.offsets[c] = table.lo.size();
    const float f0 = 440.0f * std::exp2((grid_pitch(static_cast<float>(c)) - 69.0f) / 12.0f);
    float weight = 1.0f;
    for (int h = 1; h <= kHarmonics; ++h) {
      const float x = static_cast<float>(h) * f0 / bin_width;
      if (!(x < limit)) break;
      const auto lo = static_cast<uint32_t>(x);
      table.lo.push_back(lo);
      table.frac.push_back(x - static_cast<float>(lo));
      table.weight.push_back(weight);
      weight *= kHarmonicDecay;
    }
  }
  table.offsets[kPitchCandidates] = table.lo.size();
  return table;
}

// `terms` is scratch space of the table's size.
std::optional<PitchSaliences> salience_with(const HarmonicTable& table, std::span<const float> frame,
                                            std::vector<float>& terms) {
  const float peak = detail::frame_peak(frame);
  if (frame.empty() || peak < 1e-6f) return std::nullopt;

  const std::size_t count = table.lo.size();
  terms.resize(count);
  for (std::size_t k = 0; k < count; ++k) {
    const float a = frame[table.lo[k]];
    const float b = frame[table.lo[k] + 1];
    terms[k] = a + (b - a) * table.frac[k];
  }
  // Compressed and weighted four at a time where the target has vector
  // square roots: correctly rounded, so the same values as one at a time.
  std::size_t i = 0;
  float* v = terms.data();
  const float* w = table.weight.data();
#if defined(__SSE__)
  const __m128 scale = _mm_set1_ps(peak);
  for (; i + 4 <= count; i += 4) {
    _mm_storeu_ps(v + i, _mm_mul_ps(_mm_loadu_ps(w + i), _mm_sqrt_ps(_mm_div_ps(_mm_loadu_ps(v + i), scale))));
  }
#elif defined(__wasm_simd128__)
  const v128_t scale = wasm_f32x4_splat(peak);
  for (; i + 4 <= count; i += 4) {
    wasm_v128_store(
        v + i, wasm_f32x4_mul(wasm_v128_load(w + i), wasm_f32x4_sqrt(wasm_f32x4_div(wasm_v128_load(v + i), scale))));
  }
#endif
  for (; i < count; ++i) v[i] = w[i] * std::sqrt(v[i] / peak);
  PitchSaliences s{};
  for (std::size_t c = 0; c < kPitchCandidates; ++c) {
    float sum = 0.0f;
    for (std::size_t k = table.offsets[c]; k < table.offsets[c + 1]; ++k) sum += terms[k];
    s[c] = sum;
  }
  return s;
}

}  // namespace

std::optional<PitchSaliences> pitch_salience(std::span<const float> frame, uint32_t n_fft, uint32_t sample_rate) {
  std::vector<float> terms;
  return salience_with(harmonic_table(n_fft, sample_rate, frame.size()), frame, terms);
}

namespace detail {

// Each float as an integer of the same order (negatives' magnitudes turned
// around, every NaN the largest), then the 129th smallest found bit by bit
// from the top, counting the keys below each guess a vector at a time: no
// branch on the data, where a selection by partitions mispredicts at random.
QUAVERLY_AVX2_CLONES SalienceLevels salience_levels(const PitchSaliences& s) {
  using vec::i32x8;
  constexpr std::size_t kVectors = kPitchCandidates / 8;
  static_assert(kPitchCandidates % 8 == 0 && kPitchCandidates > 128);
  constexpr int32_t kNanKey = std::numeric_limits<int32_t>::max();
  i32x8 keys[kVectors];
  i32x8 top = vec::splat<i32x8>(std::numeric_limits<int32_t>::min());
  for (std::size_t v = 0; v < kVectors; ++v) {
    i32x8 bits;
    std::memcpy(&bits, s.data() + 8 * v, sizeof bits);
    const i32x8 key = bits ^ ((bits >> 31) & 0x7fffffff);
    keys[v] = vec::select((bits & 0x7fffffff) > 0x7f800000, vec::splat<i32x8>(kNanKey), key);
    top = vec::select(keys[v] > top, keys[v], top);
  }
  // The largest u (keys offset to unsigned order) with at most 128 keys
  // below it: the 129th smallest key.
  uint32_t u = 0;
  for (int bit = 31; bit >= 0; --bit) {
    const uint32_t guess = u | (1u << bit);
    const i32x8 bound = vec::splat<i32x8>(static_cast<int32_t>(guess ^ 0x80000000u));
    i32x8 below{};
    for (std::size_t v = 0; v < kVectors; ++v) below -= keys[v] < bound;  // a true compare is -1
    int32_t count = 0;
    for (int l = 0; l < 8; ++l) count += below[l];
    if (count <= 128) u = guess;
  }
  const auto value_of = [](int32_t key) {
    if (key == kNanKey) return std::numeric_limits<float>::quiet_NaN();
    const int32_t bits = key ^ ((key >> 31) & 0x7fffffff);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  };
  int32_t peak = top[0];
  for (int l = 1; l < 8; ++l) peak = std::max(peak, top[l]);
  return {value_of(static_cast<int32_t>(u ^ 0x80000000u)), value_of(peak)};
}

// A value only ever replaces a strictly smaller one, so the order does not
// matter: 16 lanes at a time instead of one chain of dependent comparisons.
// (Eight-lane vectors in an AVX2 clone ran slower here, between the
// caller's four-lane code.)
float frame_peak(std::span<const float> frame) {
  using vec::f32x4;
  const float* f = frame.data();
  const std::size_t n = frame.size();
  f32x4 lanes[4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (std::size_t j = 0; j < 4; ++j) {
      const f32x4 v = vec::load<f32x4>(f + i + 4 * j);
      lanes[j] = vec::select(lanes[j] < v, v, lanes[j]);
    }
  }
  float peak = 0.0f;
  for (const f32x4& v : lanes) {
    for (int l = 0; l < 4; ++l) peak = std::max(peak, v[l]);
  }
  for (; i < n; ++i) peak = std::max(peak, f[i]);
  return peak;
}

}  // namespace detail

FrameCandidates frame_candidates(const PitchSaliences& s) {
  FrameCandidates out;
  auto [median, peak] = detail::salience_levels(s);
  if (std::isnan(median)) median = 1e-6f;
  if (peak / std::max(median, 1e-6f) < kVoicingRatio) return out;

  for (std::size_t c = 1; c + 1 < kPitchCandidates; ++c) {
    if (!(s[c] >= s[c - 1] && s[c] > s[c + 1])) continue;
    const float d = s[c - 1] - 2.0f * s[c] + s[c + 1];
    float delta = std::fabs(d) > 1e-9f ? 0.5f * (s[c - 1] - s[c + 1]) / d : 0.0f;
    delta = std::clamp(delta, -0.5f, 0.5f);
    insert_stable(out, {grid_pitch(static_cast<float>(c) + delta), std::log(s[c] / peak)});
  }
  return out;
}

MelodyLine track_runs(std::span<const FrameCandidates> frames) {
  MelodyLine line(frames.size());
  const std::size_t n = frames.size();
  // Scores and back links of the current run, reused across runs.
  std::vector<std::array<float, kMaxFrameCandidates>> score;
  std::vector<std::array<uint8_t, kMaxFrameCandidates>> back;
  score.reserve(n);
  back.reserve(n);

  std::size_t t = 0;
  while (t < n) {
    if (frames[t].count == 0) {
      ++t;
      continue;
    }
    const std::size_t first = t;
    while (t < n && frames[t].count > 0) ++t;
    const std::size_t len = t - first;
    score.assign(len, {});
    back.assign(len, {});

    const auto& head = frames[first];
    for (std::size_t j = 0; j < head.count; ++j) score[0][j] = head.items[j].strength;
    for (std::size_t r = 1; r < len; ++r) {
      const auto& prev = frames[first + r - 1];
      const auto& cur = frames[first + r];
      for (std::size_t j = 0; j < cur.count; ++j) {
        float best = -std::numeric_limits<float>::infinity();
        std::size_t best_i = 0;
        for (std::size_t i = 0; i < prev.count; ++i) {
          float dist = std::fabs(cur.items[j].pitch - prev.items[i].pitch);
          dist = std::isnan(dist) ? 12.0f : std::min(dist, 12.0f);
          const float value = score[r - 1][i] - kJumpCost * dist;
          if (i == 0 || value >= best) {  // the later predecessor wins ties
            best = value;
            best_i = i;
          }
        }
        score[r][j] = best + cur.items[j].strength;
        back[r][j] = static_cast<uint8_t>(best_i);
      }
    }

    const auto& tail = frames[t - 1];
    std::size_t pick = 0;
    for (std::size_t j = 1; j < tail.count; ++j) {
      if (score[len - 1][j] >= score[len - 1][pick]) pick = j;
    }
    for (std::size_t r = len; r-- > 0;) {
      line[first + r] = frames[first + r].items[pick].pitch;
      if (r > 0) pick = back[r][pick];
    }
  }
  return line;
}

MelodyLine melody_line(const Spectrogram& spec) {
  std::vector<FrameCandidates> candidates(spec.n_frames);
  if (spec.n_frames == 0) return {};
  const HarmonicTable table = harmonic_table(spec.n_fft, spec.sample_rate, spec.frame(0).size());
  std::vector<float> terms;
  for (std::size_t t = 0; t < spec.n_frames; ++t) {
    const auto s = salience_with(table, spec.frame(t), terms);
    if (s) candidates[t] = frame_candidates(*s);
  }
  return track_runs(candidates);
}

}  // namespace quaverly
