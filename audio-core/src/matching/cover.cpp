#include "quaverly/matching/cover.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>

#include "quaverly/matching/dtw.hpp"
#include "avx2_clones.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

// Clamp to [0, 1] that lets NaN through, so callers can see it. Both
// comparisons always run, so loops using it can still be vectorised.
float clamp01(float v) {
  const float lo = v < 0.0f ? 0.0f : v;
  return lo > 1.0f ? 1.0f : lo;
}

// 1 / norm of the 96 values of window w, or 1 when the norm is at most 1e-9
// (such a window stays as summed, like an embedded vector).
float window_scale(std::span<const ChromaFrame> frames, std::size_t w) {
  float sq = 0.0f;
  for (std::size_t t = 0; t < kEmbedBeats; ++t) {
    for (const float v : frames[w + t]) sq += v * v;
  }
  const float norm = std::sqrt(sq);
  return norm > 1e-9f ? 1.0f / norm : 1.0f;
}

// Histogram bins (0..255) of similarities in [-1, 1], monotonic in the
// value; NaN and anything below -1 go to bin 0, anything above 1 to 255.
// Branch-free, so it vectorises.
QUAVERLY_AVX2_CLONES void similarity_bins(const float* values, std::size_t n, uint8_t* bins) {
  for (std::size_t i = 0; i < n; ++i) {
    const float t = (values[i] + 1.0f) * 127.5f;
    const float c = t >= 0.0f ? (t <= 255.0f ? t : 255.0f) : 0.0f;
    bins[i] = static_cast<uint8_t>(static_cast<int32_t>(c));
  }
}

// How many of the n bins are at least b, 16 bins per step.
std::size_t count_at_least(const uint8_t* bins, std::size_t n, unsigned b) {
  if (b > 255) return 0;
  using u8x16 = uint8_t __attribute__((vector_size(16)));
  const u8x16 wanted = u8x16{} + static_cast<uint8_t>(b);
  std::size_t total = 0;
  std::size_t j = 0;
  while (j + 16 <= n) {
    // Byte counters, emptied before they can wrap.
    const std::size_t end = std::min(n - (n - j) % 16, j + 255 * 16);
    u8x16 acc{};
    for (; j < end; j += 16) {
      u8x16 chunk;
      std::memcpy(&chunk, bins + j, sizeof chunk);
      acc -= (u8x16)(chunk >= wanted);  // a true compare is all ones
    }
    for (std::size_t l = 0; l < 16; ++l) total += acc[l];
  }
  for (; j < n; ++j) total += bins[j] >= b ? 1 : 0;
  return total;
}

// The bin that holds the k-th largest (1-based) of n binned values, the
// highest bin with at least k values in it or above, and how many lie above
// it. Neighbouring rows of the similarity matrix put their k-th largest in
// the same or a nearby bin, so the search starts from `guess` and usually
// needs two counts.
unsigned kth_bin(const uint8_t* bins, std::size_t n, std::size_t k, unsigned guess, std::size_t& above) {
  unsigned lo = 0, hi = 256;  // at least k from lo up; fewer than k from hi up
  std::size_t count_hi = 0;
  const auto test = [&](unsigned b) {
    const std::size_t c = count_at_least(bins, n, b);
    if (c >= k) {
      lo = b;
    } else {
      hi = b;
      count_hi = c;
    }
  };
  if (guess > 0 && guess < 256) test(guess);
  const bool up = lo == guess;
  for (int step = 0; guess > 0 && step < 3 && hi - lo > 1; ++step) test(up ? lo + 1 : hi - 1);
  while (hi - lo > 1) test((lo + hi) / 2);
  above = count_hi;
  return lo;
}

// The k-th largest (1-based) of n values, exactly, from their histogram
// bins: only the values in the k-th's bin are partially sorted. Value l is
// values[l * stride]. `guess` carries the bin from one row to the next.
float kth_largest(const float* values, std::size_t stride, const uint8_t* bins, std::size_t n, std::size_t k,
                  unsigned& guess, float* buf) {
  std::size_t above = 0;
  const unsigned bin = kth_bin(bins, n, k, guess, above);
  guess = bin;
  // Few values share the k-th's bin: take them 16 bins at a time.
  std::size_t kept = 0;
  std::size_t j = 0;
  for (; j + 16 <= n; j += 16) {
    for (uint32_t hits = vec::equal_bytes_mask(bins + j, static_cast<uint8_t>(bin)); hits != 0; hits &= hits - 1) {
      buf[kept++] = values[(j + static_cast<std::size_t>(__builtin_ctz(hits))) * stride];
    }
  }
  for (; j < n; ++j) {
    buf[kept] = values[j * stride];
    kept += bins[j] == bin ? 1 : 0;
  }
  const std::size_t rank = k - above;  // 1..kept
  std::nth_element(buf, buf + (rank - 1), buf + kept, std::greater<float>());
  return buf[rank - 1];
}

// Largest of n finite values (n >= 1), in eight lanes so it vectorises.
float max_of(const float* v, std::size_t n) {
  std::array<float, 8> lane;
  lane.fill(v[0]);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) lane[l] = v[i + l] > lane[l] ? v[i + l] : lane[l];
  }
  float m = v[0];
  for (; i < n; ++i) m = v[i] > m ? v[i] : m;
  for (const float x : lane) m = x > m ? x : m;
  return m;
}

// Transposes a rows x cols byte matrix in tiles of 16 x 16: four rounds of
// interleaving row i with row i + 8 leave each tile transposed; the ragged
// edges go byte by byte.
void transpose_bytes(const uint8_t* in, std::size_t rows, std::size_t cols, uint8_t* out) {
  using u8x16 = uint8_t __attribute__((vector_size(16)));
  constexpr std::size_t kTile = 16;
  const std::size_t full_rows = rows - rows % kTile, full_cols = cols - cols % kTile;
  for (std::size_t i0 = 0; i0 < full_rows; i0 += kTile) {
    for (std::size_t j0 = 0; j0 < full_cols; j0 += kTile) {
      u8x16 x[kTile], y[kTile];
      for (std::size_t r = 0; r < kTile; ++r) std::memcpy(&x[r], in + (i0 + r) * cols + j0, kTile);
      for (int round = 0; round < 4; ++round) {
        for (std::size_t r = 0; r < kTile / 2; ++r) {
          y[2 * r] = __builtin_shufflevector(x[r], x[r + 8], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
          y[2 * r + 1] =
              __builtin_shufflevector(x[r], x[r + 8], 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
        }
        std::memcpy(x, y, sizeof x);
      }
      for (std::size_t c = 0; c < kTile; ++c) std::memcpy(out + (j0 + c) * rows + i0, &x[c], kTile);
    }
  }
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t j_begin = i < full_rows ? full_cols : 0;
    for (std::size_t j = j_begin; j < cols; ++j) out[j * rows + i] = in[i * cols + j];
  }
}

// One row of frame products: row[j] = q . frame j, with B held pitch class
// by pitch class (stride n). The 12 terms run in pitch-class order.
QUAVERLY_AVX2_CLONES void product_row(const float* __restrict q, const float* __restrict bc, std::size_t n, float* __restrict row) {
  for (std::size_t j = 0; j < n; ++j) row[j] = vec::class_dot(q, bc, n, j);
}

// One row of embedded-vector similarities: the 8 frame products along each
// diagonal, summed in frame order, times both windows' scales. rows[t]
// points at the products of query frame i + t, from B frame t on.
QUAVERLY_AVX2_CLONES void window_row(const float* const* rows, std::size_t n, float sa, const float* __restrict sb, float* __restrict s) {
  const float* __restrict r0 = rows[0];
  const float* __restrict r1 = rows[1];
  const float* __restrict r2 = rows[2];
  const float* __restrict r3 = rows[3];
  const float* __restrict r4 = rows[4];
  const float* __restrict r5 = rows[5];
  const float* __restrict r6 = rows[6];
  const float* __restrict r7 = rows[7];
  for (std::size_t j = 0; j < n; ++j) {
    float v = r0[j];
    v += r1[j];
    v += r2[j];
    v += r3[j];
    v += r4[j];
    v += r5[j];
    v += r6[j];
    v += r7[j];
    s[j] = v * (sa * sb[j]);
  }
}

// One row of the cumulative matrix from the two rows above (all padded by
// two leading zeros, which stand for missing predecessors: both cases take
// the larger of 0 and the predecessors). g holds Q minus the gap penalty of
// each cell: 5 after a recurrent cell (a disruption begins), 0.5 otherwise.
QUAVERLY_AVX2_CLONES void qmax_row(const float* __restrict s, float rt, const float* __restrict ct, const float* __restrict q1,
              const float* __restrict q2, const float* __restrict g1, const float* __restrict g2, std::size_t n,
              float* __restrict q0, float* __restrict g0) {
  for (std::size_t j = 0; j < n; ++j) {
    // Recurrent: each vector is among the other's nearest tenth.
    const float rec = (s[j] >= rt) & (s[j] >= ct[j]) ? 1.0f : 0.0f;
    float m = q1[j + 1] > q2[j + 1] ? q1[j + 1] : q2[j + 1];
    m = q1[j] > m ? q1[j] : m;
    float g = g1[j + 1] > g2[j + 1] ? g1[j + 1] : g2[j + 1];
    g = g1[j] > g ? g1[j] : g;
    g = g > 0.0f ? g : 0.0f;
    // Exact blends: Q is finite, and rec is 0 or 1.
    const float v = rec * (1.0f + m) + (1.0f - rec) * g;
    q0[j] = v;
    g0[j] = v - (0.5f + 4.5f * rec);
  }
}

}  // namespace

ChromaFrame mean_chroma(std::span<const ChromaFrame> frames) {
  ChromaFrame mean{};
  if (frames.empty()) return mean;
  for (const auto& f : frames) {
    for (std::size_t p = 0; p < 12; ++p) mean[p] += f[p];
  }
  const float count = static_cast<float>(frames.size());
  for (auto& v : mean) v /= count;
  return mean;
}

float profile_cosine(const ChromaFrame& a, const ChromaFrame& b) {
  return chroma_cosine(a, b, chroma_norm(a), chroma_norm(b));
}

namespace detail {

std::array<int, 12> profile_order(const ChromaFrame& mean_a, const ChromaFrame& mean_b) {
  std::array<float, 12> score{};
  for (int k = 0; k < 12; ++k) {
    const float s = profile_cosine(mean_a, transpose_chroma(mean_b, k));
    score[static_cast<std::size_t>(k)] = std::isnan(s) ? 0.0f : s;  // keeps the sort well defined
  }
  std::array<int, 12> order{};
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return score[static_cast<std::size_t>(x)] > score[static_cast<std::size_t>(y)]; });
  return order;
}

std::vector<int> key_shift_candidates(const ChromaFrame& mean_a, const ChromaFrame& mean_b, int hint) {
  const auto order = profile_order(mean_a, mean_b);
  std::vector<int> out{hint};
  for (std::size_t r = 0; r < 3; ++r) {
    if (order[r] != hint) out.push_back(order[r]);
  }
  return out;
}

bool clearly_better(float value, float best) { return value - best > 0.0001f; }

int settle_key_shift(std::span<const int> candidates, std::span<const float> values, int hint, int profile) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t win = candidates.size();
  float v_hint = -std::numeric_limits<float>::infinity(), v_profile = v_hint;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (clearly_better(values[i], best)) {
      best = values[i];
      win = i;
    }
    const float v = std::isnan(values[i]) ? -std::numeric_limits<float>::infinity() : values[i];
    if (candidates[i] == hint) v_hint = v;
    if (candidates[i] == profile) v_profile = v;
  }
  if (win == candidates.size()) return hint;
  const int k = candidates[win];
  if (k == hint || k == profile) return k;
  // Neither the key estimates nor the profiles back the winner: it stands
  // only when the measure is decisive, which it is not when the tempo (so
  // the frames it pairs) was misjudged.
  const bool profile_first = clearly_better(v_profile, v_hint);
  const float v_agreed = profile_first ? v_profile : v_hint;
  if (best - v_agreed > kDecisiveShiftMargin) return k;
  return profile_first ? profile : hint;
}

float beat_diagonal_similarity(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b) {
  const auto na = static_cast<std::ptrdiff_t>(a.size());
  const auto nb = static_cast<std::ptrdiff_t>(b.size());
  if (na == 0 || nb == 0) return 0.0f;
  std::vector<float> norm_a(a.size()), norm_b(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) norm_a[i] = chroma_norm(a[i]);
  for (std::size_t j = 0; j < b.size(); ++j) norm_b[j] = chroma_norm(b[j]);
  // Diagonals overlapping at least half the shorter sequence, as at the
  // frame rate.
  const std::ptrdiff_t m = std::max<std::ptrdiff_t>(1, std::min(na, nb) / 2);
  float best = 0.0f;
  for (std::ptrdiff_t g = m - na; g <= nb - m; ++g) {
    const std::ptrdiff_t i0 = std::max<std::ptrdiff_t>(0, -g);
    const std::ptrdiff_t i1 = std::min(na, nb - g);
    float sum = 0.0f;
    for (std::ptrdiff_t i = i0; i < i1; ++i) {
      const auto ia = static_cast<std::size_t>(i);
      const auto jb = static_cast<std::size_t>(i + g);
      const float c = chroma_cosine(a[ia], b[jb], norm_a[ia], norm_b[jb]);
      sum += std::isnan(c) ? 0.0f : std::clamp(c, 0.0f, 1.0f);
    }
    best = std::max(best, sum / static_cast<float>(i1 - i0));
  }
  return best;
}

}  // namespace detail

namespace {

// The candidate shift (from both tracks' mean chroma and their tonics) that
// `measure` rates clearly best; the tonics' own shift when none is.
template <class Measure>
int best_candidate_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b,
                         const std::optional<TrackProfiles>& profiles, const TaskRunner& tasks, const Measure& measure) {
  const int hint = (((tonic_a - tonic_b) % 12) + 12) % 12;
  const ChromaFrame mean_a = mean_chroma(a), mean_b = mean_chroma(b);
  auto candidates = detail::key_shift_candidates(mean_a, mean_b, hint);
  // The whole tracks' profiles, when given, speak for the tracks even where
  // the compared stretches are not the same passage.
  const int profile = profiles ? detail::profile_order(profiles->a, profiles->b)[0]
                               : detail::profile_order(mean_a, mean_b)[0];
  if (std::find(candidates.begin(), candidates.end(), profile) == candidates.end()) candidates.push_back(profile);
  std::vector<float> values(candidates.size());
  std::vector<std::function<void()>> measures;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    measures.emplace_back([&, i] { values[i] = measure(candidates[i]); });
  }
  run_tasks(measures, tasks);
  return detail::settle_key_shift(candidates, values, hint, profile);
}

int frame_key_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b,
                    const std::optional<TrackProfiles>& profiles, const TaskRunner& tasks) {
  return best_candidate_shift(a, b, tonic_a, tonic_b, profiles, tasks, [&](int k) {
    return std::clamp(diagonal_similarity(a, transpose_frames(b, k), true), 0.0f, 1.0f);
  });
}

}  // namespace

int choose_key_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b,
                     const TaskRunner& tasks) {
  return frame_key_shift(a, b, tonic_a, tonic_b, std::nullopt, tasks);
}

namespace {

// Median gap between consecutive beats, in frames; 0 for fewer than two.
float median_beat_gap(std::span<const uint32_t> beats) {
  if (beats.size() < 2) return 0.0f;
  std::vector<uint32_t> gaps;
  for (std::size_t k = 1; k < beats.size(); ++k) gaps.push_back(beats[k] - beats[k - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
  return static_cast<float>(gaps[gaps.size() / 2]);
}

std::vector<uint32_t> every_other(std::span<const uint32_t> beats) {
  std::vector<uint32_t> out;
  for (std::size_t k = 0; k < beats.size(); k += 2) out.push_back(beats[k]);
  return out;
}

}  // namespace

int choose_key_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b,
                     std::span<const uint32_t> beats_a, std::span<const uint32_t> beats_b,
                     const std::optional<TrackProfiles>& profiles, const TaskRunner& tasks) {
  // Tempos are folded into one octave, so one track may count two beats
  // where the other counts one: its beats are then taken in pairs.
  std::vector<uint32_t> paired;
  const float gap_a = median_beat_gap(beats_a), gap_b = median_beat_gap(beats_b);
  if (gap_a > 0.0f && gap_b > 0.0f && gap_b > 1.5f * gap_a) {
    paired = every_other(beats_a);
    beats_a = paired;
  } else if (gap_a > 0.0f && gap_b > 0.0f && gap_a > 1.5f * gap_b) {
    paired = every_other(beats_b);
    beats_b = paired;
  }
  const auto ba = beat_synchronous_chroma(a, beats_a);
  const auto bb = beat_synchronous_chroma(b, beats_b);
  if (ba.size() < kMinKeyShiftBeats || bb.size() < kMinKeyShiftBeats) {
    return frame_key_shift(a, b, tonic_a, tonic_b, profiles, tasks);
  }
  // Beat by beat, the chords line up along one diagonal whatever the two
  // tempos; frame by frame they drift apart when the tempos differ.
  return best_candidate_shift(a, b, tonic_a, tonic_b, profiles, tasks, [&](int k) {
    return detail::beat_diagonal_similarity(ba, transpose_frames(bb, k));
  });
}

std::vector<ChromaFrame> beat_synchronous_chroma(std::span<const ChromaFrame> chroma, std::span<const uint32_t> beats) {
  std::vector<ChromaFrame> out;
  if (beats.size() < 2) return out;
  out.reserve(beats.size() - 1);
  for (std::size_t k = 0; k + 1 < beats.size(); ++k) {
    const std::size_t start = beats[k];
    const std::size_t end = std::min<std::size_t>(beats[k + 1], chroma.size());
    if (start >= end) continue;
    ChromaFrame sum{};
    for (std::size_t t = start; t < end; ++t) {
      for (std::size_t p = 0; p < 12; ++p) sum[p] += chroma[t][p];
    }
    scale_to_unit(sum);
    out.push_back(sum);
  }
  return out;
}

std::vector<EmbeddedVector> embed_frames(std::span<const ChromaFrame> frames) {
  std::vector<EmbeddedVector> out;
  if (frames.size() < kEmbedBeats) return out;
  out.resize(frames.size() - (kEmbedBeats - 1));
  for (std::size_t w = 0; w < out.size(); ++w) {
    auto& v = out[w];
    for (std::size_t t = 0; t < kEmbedBeats; ++t) std::copy(frames[w + t].begin(), frames[w + t].end(), v.begin() + static_cast<std::ptrdiff_t>(12 * t));
    float sq = 0.0f;
    for (const float x : v) sq += x * x;
    const float norm = std::sqrt(sq);
    if (norm > 1e-9f) {
      for (auto& x : v) x /= norm;
    }
  }
  return out;
}

QmaxMatcher::QmaxMatcher(std::span<const ChromaFrame> query) : query_(query.begin(), query.end()) {
  if (query_.size() >= kEmbedBeats) {
    query_scale_.resize(query_.size() - (kEmbedBeats - 1));
    for (std::size_t w = 0; w < query_scale_.size(); ++w) query_scale_[w] = window_scale(query_, w);
  }
  for (const auto& f : query_) {
    for (const float v : f) query_finite_ = query_finite_ && std::isfinite(v);
  }
}

QmaxMatch QmaxMatcher::match(std::span<const ChromaFrame> b) {
  QmaxMatch result;
  const std::size_t nfa = query_.size();
  const std::size_t nfb = b.size();
  // Fewer than 4 embedded vectors (11 frames) on either side: no match.
  if (nfa < kEmbedBeats + 3 || nfb < kEmbedBeats + 3) return result;
  const std::size_t na = nfa - (kEmbedBeats - 1);
  const std::size_t nb = nfb - (kEmbedBeats - 1);

  // Embedded similarities from frame products summed along diagonals: the
  // dot product of two 8-frame windows is the sum of 8 frame products.
  b_by_class_.resize(12 * nfb);
  bool finite = query_finite_;
  for (std::size_t j = 0; j < nfb; ++j) {
    for (std::size_t p = 0; p < 12; ++p) {
      b_by_class_[p * nfb + j] = b[j][p];
      finite = finite && std::isfinite(b[j][p]);
    }
  }
  b_scale_.resize(nb);
  for (std::size_t w = 0; w < nb; ++w) b_scale_[w] = window_scale(b, w);

  // Frame products of the 8 query frames a window row needs, in a ring.
  products_.resize(kEmbedBeats * nfb);
  const float* __restrict bc = b_by_class_.data();
  const auto product_slot = [&](std::size_t frame) { return &products_[(frame % kEmbedBeats) * nfb]; };
  for (std::size_t f = 0; f + 1 < kEmbedBeats; ++f) product_row(query_[f].data(), bc, nfb, product_slot(f));
  sim_.resize(na * nb);
  for (std::size_t i = 0; i < na; ++i) {
    product_row(query_[i + kEmbedBeats - 1].data(), bc, nfb, product_slot(i + kEmbedBeats - 1));
    std::array<const float*, kEmbedBeats> rows;
    for (std::size_t t = 0; t < kEmbedBeats; ++t) rows[t] = product_slot(i + t) + t;
    float* s = &sim_[i * nb];
    window_row(rows.data(), nb, query_scale_[i], b_scale_.data(), s);
    if (!finite) {
      for (std::size_t j = 0; j < nb; ++j) {
        if (std::isnan(s[j])) s[j] = -1.0f;  // a NaN frame is as unlike as can be
      }
    }
  }

  // Each vector's nearest tenth of the other sequence: the k-th largest of
  // every row and column.
  const std::size_t k_b = std::max<std::size_t>(1, (nb + 9) / 10);
  const std::size_t k_a = std::max<std::size_t>(1, (na + 9) / 10);
  row_thr_.resize(na);
  col_thr_.resize(nb);
  select_.resize(std::max(na, nb));
  bins_.resize(na * nb);
  similarity_bins(sim_.data(), na * nb, bins_.data());
  unsigned guess = 0;
  for (std::size_t i = 0; i < na; ++i) {
    row_thr_[i] = kth_largest(&sim_[i * nb], 1, &bins_[i * nb], nb, k_b, guess, select_.data());
  }
  // Columns: their bins transposed, their few candidate values read in place.
  bins_t_.resize(na * nb);
  transpose_bytes(bins_.data(), na, nb, bins_t_.data());
  guess = 0;
  for (std::size_t j = 0; j < nb; ++j) {
    col_thr_[j] = kth_largest(&sim_[j], nb, &bins_t_[j * na], na, k_a, guess, select_.data());
  }

  // Qmax: a recurrence extends the best path ending at a predecessor
  // ((i-1, j-1), (i-2, j-1), (i-1, j-2)); otherwise a gap costs 5 to open
  // (from a recurrent predecessor) and 0.5 to continue. Rows and columns are
  // padded by two zeros in front, which stand for the missing predecessors
  // (both cases take the larger of 0 and the predecessors), so a row is one
  // loop without branches.
  const std::size_t stride = nb + 2;
  q_.resize((na + 2) * stride);
  for (std::size_t i = 0; i < na + 2; ++i) std::fill_n(&q_[i * stride], i < 2 ? stride : 2, 0.0f);
  // The gap scores are only needed two rows back: a ring of three, whose
  // padding columns are never written.
  gap_.assign(3 * stride, 0.0f);
  const auto gap_row = [&](std::size_t padded_row) { return &gap_[(padded_row % 3) * stride]; };
  const auto Q = [&](std::size_t i, std::size_t j) { return q_[(i + 2) * stride + j + 2]; };
  float best = 0.0f;
  std::size_t bi = 0, bj = 0;
  for (std::size_t i = 0; i < na; ++i) {
    const float* __restrict s = &sim_[i * nb];
    const float rt = row_thr_[i];
    const float* __restrict ct = col_thr_.data();
    float* q0 = &q_[(i + 2) * stride + 2];
    qmax_row(s, rt, ct, &q_[(i + 1) * stride], &q_[i * stride], gap_row(i + 1), gap_row(i), nb, q0, gap_row(i + 2) + 2);
    // The first cell, in row-major order, that beats everything before it.
    const float row_max = max_of(q0, nb);
    if (row_max > best) {
      best = row_max;
      bi = i;
      bj = static_cast<std::size_t>(std::find(q0, q0 + nb, row_max) - q0);
    }
  }

  std::size_t i = bi, j = bj;
  while (Q(i, j) > 0.0f && i >= 1 && j >= 1) {
    std::size_t pi = i - 1, pj = j - 1;
    if (i >= 2 && !(Q(i - 1, j - 1) > Q(i - 2, j - 1))) {
      pi = i - 2;
      pj = j - 1;
    }
    if (j >= 2 && !(Q(pi, pj) > Q(i - 1, j - 2))) {
      pi = i - 1;
      pj = j - 2;
    }
    if (!(Q(pi, pj) > 0.0f)) break;
    i = pi;
    j = pj;
  }
  result.a_start = static_cast<uint32_t>(i);
  result.b_start = static_cast<uint32_t>(j);
  result.a_end = static_cast<uint32_t>(bi + kEmbedBeats);
  result.b_end = static_cast<uint32_t>(bj + kEmbedBeats);
  result.score = best;
  return result;
}

QmaxMatch qmax_match(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b) {
  return QmaxMatcher(a).match(b);
}

float cover_score(float real, float chance) {
  if (std::isnan(chance)) chance = 1.0f;
  const float excess = clamp01(((real - chance) - 8.0f) * 0.125f);
  const float ratio = clamp01((real / std::max(chance, 1.0f) - 1.6f) / 2.4f);
  return std::sqrt(excess * ratio) * 100.0f;
}

}  // namespace quaverly
