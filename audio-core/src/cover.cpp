/*
 * Finds the stretch where two chroma sequences run alike and rates its strength from 0 to 100.
 * choose_key_shift picks a transposition for the second sequence, and beat_synchronous_chroma
 * reduces frames to one per beat interval. QmaxMatcher::match compares windows of kEmbedBeats
 * frames, marks mutual near neighbours and runs a dynamic programme over those marks. cover_score
 * then weighs a real match score against a chance one. A matcher keeps its query and its work
 * buffers between calls, so one object must not run two matches at the same time.
 */
#include "quaverly/cover.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "quaverly/dtw.hpp"

namespace quaverly {
namespace {

// Clamp to [0, 1] that lets NaN through.
float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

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

// The k-th largest value (1-based) of `values`, reordering them.
float kth_largest(std::span<float> values, std::size_t k) {
  // A k beyond the size falls back to the smallest value. The span must not be empty and k must be
  // at least 1, or nth would point before the first element.
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(std::min(k, values.size()) - 1);
  std::nth_element(values.begin(), nth, values.end(), std::greater<float>());
  return *nth;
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

std::vector<int> key_shift_candidates(const ChromaFrame& mean_a, const ChromaFrame& mean_b, int hint) {
  std::array<float, 12> score{};
  for (int k = 0; k < 12; ++k) {
    const float s = profile_cosine(mean_a, transpose_chroma(mean_b, k));
    score[static_cast<std::size_t>(k)] = std::isnan(s) ? 0.0f : s;  // keeps the sort well defined
  }
  std::array<int, 12> order{};
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int x, int y) { return score[static_cast<std::size_t>(x)] > score[static_cast<std::size_t>(y)]; });
  // The hint leads, followed by those of the three best-scoring shifts that differ from it, so the
  // list holds three or four distinct shifts.
  std::vector<int> out{hint};
  for (std::size_t r = 0; r < 3; ++r) {
    if (order[r] != hint) out.push_back(order[r]);
  }
  return out;
}

// Against a best of minus infinity the difference is infinite, so any finite value passes. A NaN
// value fails the comparison and can't win.
bool clearly_better(float value, float best) { return value - best > 0.0001f; }

}  // namespace detail

int choose_key_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int tonic_a, int tonic_b) {
  // The extra + 12 is needed because the remainder keeps the sign: tonics 2 and 9 give -7, then 5,
  // and 9 + 5 lands on 2 again modulo 12.
  const int hint = (((tonic_a - tonic_b) % 12) + 12) % 12;
  const auto candidates = detail::key_shift_candidates(mean_chroma(a), mean_chroma(b), hint);
  float best = -std::numeric_limits<float>::infinity();
  int best_k = hint;
  for (const int k : candidates) {
    const float v = std::clamp(diagonal_similarity(a, transpose_frames(b, k), true), 0.0f, 1.0f);
    // The hint is tried first and the margin is 0.0001, so it survives near ties: after 0.80000, a
    // rival at 0.80005 changes nothing. If every similarity is NaN, the hint is returned.
    if (detail::clearly_better(v, best)) {
      best = v;
      best_k = k;
    }
  }
  return best_k;
}

std::vector<ChromaFrame> beat_synchronous_chroma(std::span<const ChromaFrame> chroma, std::span<const uint32_t> beats) {
  std::vector<ChromaFrame> out;
  if (beats.size() < 2) return out;
  out.reserve(beats.size() - 1);
  for (std::size_t k = 0; k + 1 < beats.size(); ++k) {
    const std::size_t start = beats[k];
    const std::size_t end = std::min<std::size_t>(beats[k + 1], chroma.size());
    // Repeated beats and beats past the end of the chroma add no frame, so the output can be
    // shorter than beats.size() - 1 and its indices need not match beat numbers.
    if (start >= end) continue;
    ChromaFrame sum{};
    for (std::size_t t = start; t < end; ++t) {
      for (std::size_t p = 0; p < 12; ++p) sum[p] += chroma[t][p];
    }
    const float norm = chroma_norm(sum);
    if (norm > 1e-9f) {
      for (auto& v : sum) v /= norm;
    }
    out.push_back(sum);
  }
  return out;
}

// Lays kEmbedBeats consecutive frames end to end for every start position and scales each vector
// to unit length. Exactly kEmbedBeats frames give one vector, fewer give none. A vector with a
// norm of at most 1e-9 stays unscaled, the same rule window_scale applies.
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

// Copies the query, so the caller's frames need not outlive the matcher, and works out the window
// scales once for all later matches.
QmaxMatcher::QmaxMatcher(std::span<const ChromaFrame> query) : query_(query.begin(), query.end()) {
  if (query_.size() >= kEmbedBeats) {
    query_scale_.resize(query_.size() - (kEmbedBeats - 1));
    for (std::size_t w = 0; w < query_scale_.size(); ++w) query_scale_[w] = window_scale(query_, w);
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
  // Stores b by pitch class instead of by frame, so the product loops below read consecutive
  // values for consecutive j.
  for (std::size_t j = 0; j < nfb; ++j) {
    for (std::size_t p = 0; p < 12; ++p) b_by_class_[p * nfb + j] = b[j][p];
  }
  b_scale_.resize(nb);
  for (std::size_t w = 0; w < nb; ++w) b_scale_[w] = window_scale(b, w);

  products_.resize(nfa * nfb);
  for (std::size_t i = 0; i < nfa; ++i) {
    float* row = &products_[i * nfb];
    const ChromaFrame& q = query_[i];
    for (std::size_t j = 0; j < nfb; ++j) row[j] = q[0] * b_by_class_[j];
    for (std::size_t p = 1; p < 12; ++p) {
      const float qp = q[p];
      const float* col = &b_by_class_[p * nfb];
      for (std::size_t j = 0; j < nfb; ++j) row[j] += qp * col[j];
    }
  }
  sim_.resize(na * nb);
  for (std::size_t i = 0; i < na; ++i) {
    float* s = &sim_[i * nb];
    std::copy_n(&products_[i * nfb], nb, s);
    // Window i against window j needs the products of frames i + t and j + t. Row i + t offset by
    // t lines these up, so one pass over j adds the same step for all windows of b.
    for (std::size_t t = 1; t < kEmbedBeats; ++t) {
      const float* p = &products_[(i + t) * nfb + t];
      for (std::size_t j = 0; j < nb; ++j) s[j] += p[j];
    }
    const float sa = query_scale_[i];
    for (std::size_t j = 0; j < nb; ++j) {
      // Multiplying by both scales turns the summed product into a cosine. Replacing NaN also
      // keeps the ordering valid for nth_element in kth_largest.
      const float v = s[j] * (sa * b_scale_[j]);
      s[j] = std::isnan(v) ? -1.0f : v;  // a NaN frame is as unlike as can be
    }
  }

  // Each vector's nearest tenth of the other sequence, by partial selection.
  const std::size_t k_b = std::max<std::size_t>(1, (nb + 9) / 10);
  // Rounds a tenth upwards: 25 windows give (25 + 9) / 10 = 3, and a short side still keeps one
  // neighbour.
  const std::size_t k_a = std::max<std::size_t>(1, (na + 9) / 10);
  row_thr_.resize(na);
  col_thr_.resize(nb);
  scratch_.resize(std::max(na, nb));
  for (std::size_t i = 0; i < na; ++i) {
    std::copy_n(&sim_[i * nb], nb, scratch_.begin());
    row_thr_[i] = kth_largest(std::span<float>(scratch_.data(), nb), k_b);
  }
  for (std::size_t j = 0; j < nb; ++j) {
    for (std::size_t i = 0; i < na; ++i) scratch_[i] = sim_[i * nb + j];
    col_thr_[j] = kth_largest(std::span<float>(scratch_.data(), na), k_a);
  }
  rec_.resize(na * nb);
  for (std::size_t i = 0; i < na; ++i) {
    const float* s = &sim_[i * nb];
    uint8_t* r = &rec_[i * nb];
    const float rt = row_thr_[i];
    // A cell counts only if it is near in both directions. Values equal to a threshold pass, so
    // ties can mark more than k cells. The largest similarity of the table passes both tests, so
    // at least one cell is marked.
    for (std::size_t j = 0; j < nb; ++j) r[j] = (s[j] >= rt && s[j] >= col_thr_[j]) ? 1 : 0;
  }

  // Qmax: a recurrence extends the best path ending at a predecessor; a gap
  // costs 5 to open and 0.5 to continue.
  q_.assign(na * nb, 0.0f);
  const auto Q = [&](std::size_t i, std::size_t j) { return q_[i * nb + j]; };
  // The cost depends on the predecessor: leaving a marked cell opens a gap, leaving an unmarked
  // one continues it. A score of 7 on a marked cell drops to 2, then to 1.5. Since v starts at 0,
  // an exhausted path ends and a new one can begin.
  const auto gap = [&](std::size_t i, std::size_t j) { return Q(i, j) - (rec_[i * nb + j] ? 5.0f : 0.5f); };
  float best = 0.0f;
  std::size_t bi = 0, bj = 0;
  for (std::size_t i = 0; i < na; ++i) {
    for (std::size_t j = 0; j < nb; ++j) {
      float v = 0.0f;
      if (rec_[i * nb + j]) {
        float m = 0.0f;
        // The three steps advance by (1, 1), (2, 1) or (1, 2), so a path can follow one side
        // running up to twice as fast as the other.
        if (i >= 1 && j >= 1) m = std::max(m, Q(i - 1, j - 1));
        if (i >= 2 && j >= 1) m = std::max(m, Q(i - 2, j - 1));
        if (i >= 1 && j >= 2) m = std::max(m, Q(i - 1, j - 2));
        v = 1.0f + m;
      } else {
        if (i >= 1 && j >= 1) v = std::max(v, gap(i - 1, j - 1));
        if (i >= 2 && j >= 1) v = std::max(v, gap(i - 2, j - 1));
        if (i >= 1 && j >= 2) v = std::max(v, gap(i - 1, j - 2));
      }
      q_[i * nb + j] = v;
      if (v > best) {
        best = v;
        bi = i;
        bj = j;
      }
    }
  }

  std::size_t i = bi, j = bj;
  // Walks back from the best cell to the predecessor with the highest score, with ties going to
  // the one tested later. It stops at the border or where the scores fall to 0, which marks the
  // start of the path.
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
  // Path cells are window numbers, so the end adds the window length to get an exclusive frame
  // index: with 8-frame windows, a last window of 10 ends at frame 18.
  result.a_end = static_cast<uint32_t>(bi + kEmbedBeats);
  result.b_end = static_cast<uint32_t>(bj + kEmbedBeats);
  result.score = best;
  return result;
}

QmaxMatch qmax_match(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b) {
  return QmaxMatcher(a).match(b);
}

// Takes the geometric mean of two clamped measures, so a match must beat chance both by difference
// and by ratio. Scores 20 against 5 give 0.875 and 1, hence about 93.5. Scores 30 against 20 give
// a ratio of only 1.5, which is below 1.6, hence 0.
float cover_score(float real, float chance) {
  if (std::isnan(chance)) chance = 1.0f;
  const float excess = clamp01(((real - chance) - 8.0f) * 0.125f);
  const float ratio = clamp01((real / std::max(chance, 1.0f) - 1.6f) / 2.4f);
  return std::sqrt(excess * ratio) * 100.0f;
}

}  // namespace quaverly
