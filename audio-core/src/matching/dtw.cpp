#include "quaverly/matching/dtw.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "avx2_clones.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kStepPenalty = 0.05f;

float dot12(const ChromaFrame& a, const ChromaFrame& b) {
  float s = a[0] * b[0];
  for (std::size_t p = 1; p < 12; ++p) s += a[p] * b[p];
  return s;
}

// Clamp to [0, 1] that lets NaN through, so callers can see it. Both
// comparisons always run, so loops using it can still be vectorised.
float clamp01(float v) {
  const float lo = v < 0.0f ? 0.0f : v;
  return lo > 1.0f ? 1.0f : lo;
}

// Local alignment cost: NaN and negative costs count as 0.
float local_cost(float cosine) {
  const float c = 1.0f - cosine;
  return c >= 0.0f ? c : 0.0f;
}

struct Kept {
  std::vector<ChromaFrame> frames;
  std::vector<float> norms;
};

// Eight lanes: two SSE registers natively (one where AVX2 runs), two SIMD
// values in WebAssembly, the same arithmetic in all.
using v8 = vec::f32x8;
using v8i = vec::i32x8;
constexpr v8i kLaneIndex = {0, 1, 2, 3, 4, 5, 6, 7};

// Cosine ratios of query frame q (norm nq) against reference columns 0..cols-1
// (classes stride m apart, norms rn).
QUAVERLY_AVX2_CLONES void row_ratios(const float* __restrict q, float nq, const float* __restrict r0,
                                     const float* __restrict rn, std::size_t m, std::size_t cols,
                                     float* __restrict ratio) {
  for (std::size_t j = 0; j < cols; ++j) ratio[j] = vec::class_dot(q, r0, m, j) / (nq * rn[j]);
}

// Local costs of a row's cells 1..cols and the cheaper of their diagonal and
// vertical steps from the row above (dp). Local costs are never NaN and
// accumulated costs are sums of them or +inf, so plain comparisons give the
// NaN-losing minimum, and min(min(diag, horiz), vert) =
// min(min(diag, vert), horiz).
QUAVERLY_AVX2_CLONES void row_costs(const float* __restrict ratio, float nq, const float* __restrict rn,
                                    const float* __restrict dp, std::size_t cols, float* __restrict cost,
                                    float* __restrict best_up) {
  for (std::size_t j = 1; j <= cols; ++j) {
    // local_cost(chroma_cosine(...)): a NaN ratio reads as cosine 1 (cost 0).
    const float r = ratio[j - 1];
    const float lo = r < 0.0f ? 0.0f : r;
    const float hi = lo <= 1.0f ? lo : 1.0f;
    const float c = nq * rn[j - 1] > 1e-6f ? 1.0f - hi : 1.0f;
    const float diag = c + dp[j - 1];
    const float vert = c + dp[j] + kStepPenalty;
    cost[j] = c;
    best_up[j] = vert < diag ? vert : diag;
  }
}

// Each cell's direction: the cheapest predecessor without the step penalty,
// diagonal first.
QUAVERLY_AVX2_CLONES void row_directions(const float* __restrict dp, const float* __restrict dc, std::size_t cols,
                                         uint8_t* __restrict dirs) {
  for (std::size_t j = 1; j <= cols; ++j) {
    const float dg = dp[j - 1], vt = dp[j], lf = dc[j - 1];
    const uint8_t not_diag = (dg <= lf) & (dg <= vt) ? 0 : 1;
    const uint8_t vertical = lf <= vt ? 0 : 1;
    dirs[j - 1] = static_cast<uint8_t>(not_diag + (not_diag & vertical));
  }
}

// Eight rows at once, skewed: at step t lane r works on row r's column
// t - r, so the cells above and diagonally above are lane r - 1's results of
// the last two steps, and only the lanes' own left neighbours chain the steps.
// Every cell gets fill_row's arithmetic in fill_row's order, so the costs
// and directions are the same bits.
struct StripInput {
  const ChromaFrame* q;     // the eight query frames
  const float* q_norms;     // and their norms
  const float* rev_class;   // reference classes, columns reversed, padded (row stride `stride`)
  const float* rev_norms;   // reference norms, reversed, padded
  std::size_t stride;
  std::size_t m;            // reference columns
  std::size_t cols;         // columns filled, 1..cols (at most m)
  const float* dp;          // accumulated costs of the row above, columns 0..cols
};
constexpr std::size_t kStripRows = 8;
constexpr std::size_t kStripPad = kStripRows;

// Directions go to `dirs` skewed as computed: step t's eight bytes at
// (t - 1) * 8, so row r's column j sits at (j + r - 1) * 8 + r.
QUAVERLY_AVX2_CLONES void strip_rows(const StripInput& in, float* __restrict bottom, uint8_t* __restrict dirs) {
  std::array<v8, 12> q_class;
  v8 nq;
  for (std::size_t r = 0; r < kStripRows; ++r) {
    for (std::size_t p = 0; p < 12; ++p) q_class[p][r] = in.q[r][p];
    nq[r] = in.q_norms[r];
  }
  const std::size_t m = in.m, cols = in.cols;
  const v8 inf = vec::splat<v8>(kInf);
  v8 d1 = inf, d2 = inf;  // the lanes' results one and two steps back
  for (std::size_t t = 1; t <= cols + kStripRows - 1; ++t) {
    // Lane r reads reference column t - r - 1 (0-based), found at
    // (m - t + pad) + r in the reversed rows.
    const std::size_t base = m - t + kStripPad;
    const float* rc = in.rev_class + base;
    v8 dot = q_class[0] * vec::load<v8>(rc);
    for (std::size_t p = 1; p < 12; ++p) dot = dot + q_class[p] * vec::load<v8>(rc + p * in.stride);
    const v8 prod = nq * vec::load<v8>(in.rev_norms + base);
    const v8 ratio = dot / prod;
    const v8 one = v8{} + 1.0f;
    const v8 lo = vec::pmax(ratio, v8{});  // ratio < 0 ? 0 : ratio
    const v8 hi = vec::pmin(one, lo);      // lo <= 1 ? lo : 1, NaN too
    const v8 c = vec::select(prod > 1e-6f, one - hi, one);

    const float above = t <= cols ? in.dp[t] : kInf;
    const v8 up = __builtin_shufflevector(d1, vec::splat<v8>(above), 8, 0, 1, 2, 3, 4, 5, 6);
    const v8 dg = __builtin_shufflevector(d2, vec::splat<v8>(in.dp[t - 1 <= cols ? t - 1 : cols]), 8, 0, 1, 2, 3, 4, 5, 6);
    const v8 diag = c + dg;
    const v8 vert = c + up + kStepPenalty;
    const v8 best_up = vec::pmin(diag, vert);  // vert < diag ? vert : diag
    const v8 horiz = c + d1 + kStepPenalty;
    const v8 d = vec::pmin(best_up, horiz);

    const v8i column = static_cast<int32_t>(t) - kLaneIndex;  // 1-based
    const v8i active = (column >= 1) & (column <= static_cast<int32_t>(cols));
    const v8i not_diag = 1 + ((dg <= d1) & (dg <= up));
    const v8i vertical = 1 + (d1 <= up);
    const v8i dir = not_diag + (not_diag & vertical);
    // The step's eight direction bytes side by side (lanes off their row
    // write bytes nobody reads).
    using u8x32 = uint8_t __attribute__((vector_size(32)));
    using u8x8 = uint8_t __attribute__((vector_size(8)));
    const u8x8 packed = __builtin_shufflevector((u8x32)dir, (u8x32)dir, 0, 4, 8, 12, 16, 20, 24, 28);
    std::memcpy(dirs + (t - 1) * kStripRows, &packed, sizeof packed);
    if (t >= kStripRows) bottom[t - (kStripRows - 1)] = d[kStripRows - 1];
    d2 = d1;
    d1 = vec::select(active, d, inf);  // column 0 and before read as +inf
  }
  bottom[0] = kInf;
}

Kept keep_every_4th(std::span<const ChromaFrame> frames) {
  Kept kept;
  const std::size_t n = (frames.size() + kAlignThin - 1) / kAlignThin;
  kept.frames.reserve(n);
  kept.norms.reserve(n);
  for (std::size_t i = 0; i < frames.size(); i += kAlignThin) {
    kept.frames.push_back(frames[i]);
    kept.norms.push_back(chroma_norm(frames[i]));
  }
  return kept;
}

// The alignment of one query against one reference. The reference is held
// pitch class by pitch class so a row of cell costs is a run of contiguous
// multiply-adds; the row recurrence itself is sequential along the row.
class Aligner {
 public:
  Aligner(const Kept& query, const Kept& reference, std::size_t budget_cells, bool strips = true)
      : q_(query), r_(reference), n_(query.frames.size()), m_(reference.frames.size()) {
    by_class_.resize(12 * m_);
    for (std::size_t j = 0; j < m_; ++j) {
      for (std::size_t p = 0; p < 12; ++p) by_class_[p * m_ + j] = r_.frames[j][p];
    }
    block_ = detail::dtw_block_rows(n_, m_, budget_cells);
    if (strips && block_ >= kStripRows) strip_bytes_ = (m_ + kStripRows - 1) * kStripRows;
    if (strip_bytes_ != 0) {
      // Reversed, padded copies for the eight-row strips.
      strip_stride_ = m_ + 2 * kStripPad;
      rev_class_.assign(12 * strip_stride_, 0.0f);
      rev_norms_.assign(strip_stride_, 0.0f);
      for (std::size_t j = 0; j < m_; ++j) {
        const std::size_t at = kStripPad + (m_ - 1 - j);
        for (std::size_t p = 0; p < 12; ++p) rev_class_[p * strip_stride_ + at] = r_.frames[j][p];
        rev_norms_[at] = r_.norms[j];
      }
    }
    prev_.assign(m_ + 1, 0.0f);
    cur_.assign(m_ + 1, 0.0f);
    ratio_.assign(m_, 0.0f);
    cost_.assign(m_ + 1, 0.0f);
    best_up_.assign(m_ + 1, 0.0f);
    // Each strip of a block takes 8 * (m + 7) bytes, a row on its own m.
    dirs_.assign(block_ * m_ + (block_ / kStripRows) * (kStripRows - 1) * kStripRows, 0);
  }

  // Fills the rows, keeping the cost row at each block boundary and the
  // directions of the last block. Returns the end column (1..M).
  std::size_t forward() {
    const std::size_t blocks = (n_ + block_ - 1) / block_;
    boundaries_.assign((blocks - 1) * (m_ + 1), 0.0f);
    std::fill(prev_.begin(), prev_.end(), 0.0f);  // row 0: free start anywhere
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t last = std::min((b + 1) * block_, n_);
      fill_rows(b * block_ + 1, last, m_);
      if (last < n_) {
        std::copy(prev_.begin(), prev_.end(), boundaries_.begin() + static_cast<std::ptrdiff_t>(b * (m_ + 1)));
      }
    }
    loaded_block_ = blocks - 1;
    std::size_t end = m_;
    float best = kInf;
    for (std::size_t j = 1; j <= m_; ++j) {
      if (prev_[j] < best) {
        best = prev_[j];
        end = j;
      }
    }
    return end;
  }

  // Direction byte of cell (i, j), recomputing i's block when needed. The
  // traceback only moves left and up, so a block is recomputed once and only
  // up to the current column.
  uint8_t direction(std::size_t i, std::size_t j) {
    const std::size_t b = (i - 1) / block_;
    if (b != loaded_block_) {
      const std::size_t first = b * block_;
      if (b == 0) {
        std::fill(prev_.begin(), prev_.begin() + static_cast<std::ptrdiff_t>(j + 1), 0.0f);
      } else {
        const auto src = boundaries_.begin() + static_cast<std::ptrdiff_t>((b - 1) * (m_ + 1));
        std::copy(src, src + static_cast<std::ptrdiff_t>(j + 1), prev_.begin());
      }
      fill_rows(first + 1, std::min(first + block_, n_), j);
      loaded_block_ = b;
    }
    return dirs_[direction_index(i, j)];
  }

  // The last row after forward().
  const std::vector<float>& last_row() const { return prev_; }

  float cell_cost(std::size_t i, std::size_t j) const {
    return local_cost(chroma_cosine(q_.frames[i - 1], r_.frames[j - 1], q_.norms[i - 1], r_.norms[j - 1]));
  }

 private:
  // Rows first..last of one block over columns 1..cols, from prev_ (the row
  // above `first`), leaving the last row in prev_ and the directions in the
  // block's buffer: whole strips of eight rows, the rest one by one.
  void fill_rows(std::size_t first, std::size_t last, std::size_t cols) {
    const std::size_t strips = strips_in(last - first + 1);
    std::size_t i = first;
    for (std::size_t k = 0; k < strips; ++k, i += kStripRows) {
      const StripInput in{&q_.frames[i - 1], &q_.norms[i - 1], rev_class_.data(), rev_norms_.data(),
                          strip_stride_, m_, cols, prev_.data()};
      strip_rows(in, cur_.data(), &dirs_[k * strip_bytes_]);
      std::swap(prev_, cur_);
    }
    for (; i <= last; ++i) {
      fill_row(i, cols, &dirs_[strips * strip_bytes_ + (i - first - strips * kStripRows) * m_]);
      std::swap(prev_, cur_);
    }
  }

  // Whole strips in a block of `rows` rows (none without strips).
  std::size_t strips_in(std::size_t rows) const { return strip_bytes_ == 0 ? 0 : rows / kStripRows; }

  // Where cell (i, j)'s direction byte lies in its block's buffer.
  std::size_t direction_index(std::size_t i, std::size_t j) const {
    const std::size_t b = (i - 1) / block_;
    const std::size_t local = i - 1 - b * block_;
    const std::size_t strips = strips_in(std::min(block_, n_ - b * block_));
    if (local < strips * kStripRows) {
      const std::size_t r = local % kStripRows;
      return (local / kStripRows) * strip_bytes_ + (j + r - 1) * kStripRows + r;
    }
    return strips * strip_bytes_ + (local - strips * kStripRows) * m_ + (j - 1);
  }

  // Row i of the accumulated cost over columns 1..cols, from prev_ into cur_:
  // everything that does not wait on the cell to the left runs a whole row
  // at a time; only the left-neighbour chain is sequential.
  void fill_row(std::size_t i, std::size_t cols, uint8_t* dirs) {
    const float nq = q_.norms[i - 1];
    row_ratios(q_.frames[i - 1].data(), nq, by_class_.data(), r_.norms.data(), m_, cols, ratio_.data());
    row_costs(ratio_.data(), nq, r_.norms.data(), prev_.data(), cols, cost_.data(), best_up_.data());
    // The sequential part: each cell waits on its left neighbour.
    const float* __restrict cost = cost_.data();
    const float* __restrict best_up = best_up_.data();
    float* __restrict dc = cur_.data();
    float left = kInf;
    dc[0] = left;
    for (std::size_t j = 1; j <= cols; ++j) {
      const float horiz = cost[j] + left + kStepPenalty;
      const float d = horiz < best_up[j] ? horiz : best_up[j];
      dc[j] = d;
      left = d;
    }
    row_directions(prev_.data(), cur_.data(), cols, dirs);
  }

  const Kept& q_;
  const Kept& r_;
  std::size_t n_;
  std::size_t m_;
  std::size_t block_ = 1;
  std::size_t loaded_block_ = 0;
  std::vector<float> by_class_;
  std::vector<float> prev_, cur_, ratio_, cost_, best_up_;
  std::vector<float> boundaries_;
  std::vector<uint8_t> dirs_;
  std::size_t strip_stride_ = 0;
  std::size_t strip_bytes_ = 0;  // one strip's directions; 0 without strips
  std::vector<float> rev_class_, rev_norms_;
};

TimestampWindow empty_window() {
  TimestampWindow w;
  w.formatted_range = "00:00 - 00:00 <==> 00:00 - 00:00";
  return w;
}

}  // namespace

float chroma_norm(const ChromaFrame& frame) { return std::sqrt(dot12(frame, frame)); }

float chroma_cosine(const ChromaFrame& a, const ChromaFrame& b, float norm_a, float norm_b) {
  const float prod = norm_a * norm_b;
  if (!(prod > 1e-6f)) return 0.0f;
  return clamp01(dot12(a, b) / prod);
}

ChromaFrame transpose_chroma(const ChromaFrame& frame, int k) {
  const int shift = ((k % 12) + 12) % 12;
  ChromaFrame out{};
  for (int p = 0; p < 12; ++p) out[static_cast<std::size_t>((p + shift) % 12)] = frame[static_cast<std::size_t>(p)];
  return out;
}

std::vector<ChromaFrame> transpose_frames(std::span<const ChromaFrame> frames, int k) {
  std::vector<ChromaFrame> out;
  out.reserve(frames.size());
  for (const auto& f : frames) out.push_back(transpose_chroma(f, k));
  return out;
}

std::vector<ChromaFrame> mean_centre(std::span<const ChromaFrame> frames) {
  std::vector<ChromaFrame> out(frames.begin(), frames.end());
  if (frames.empty()) return out;
  ChromaFrame mean{};
  for (const auto& f : frames) {
    for (std::size_t p = 0; p < 12; ++p) mean[p] += f[p];
  }
  const float count = static_cast<float>(frames.size());
  for (auto& v : mean) v /= count;
  for (auto& f : out) {
    for (std::size_t p = 0; p < 12; ++p) f[p] -= mean[p];
  }
  return out;
}

void scale_to_unit(ChromaFrame& frame) {
  const float norm = chroma_norm(frame);
  if (norm > 1e-9f) {
    for (float& v : frame) v /= norm;
  }
}

std::vector<ChromaFrame> centred_unit_frames(std::span<const ChromaFrame> frames) {
  std::vector<ChromaFrame> out = mean_centre(frames);
  for (auto& f : out) scale_to_unit(f);
  return out;
}

namespace detail {

std::size_t dtw_block_rows(std::size_t n_query, std::size_t n_reference, std::size_t budget_cells) {
  if (n_query == 0) return 1;
  const uint64_t cells = static_cast<uint64_t>(n_query) * static_cast<uint64_t>(n_reference);
  if (cells <= budget_cells) return n_query;
  const uint64_t fit = n_reference > 0 ? budget_cells / n_reference : n_query;
  const auto floor_rows =
      static_cast<uint64_t>(std::ceil(2.0 * std::sqrt(static_cast<double>(n_query))));
  const uint64_t rows = std::max<uint64_t>({fit, floor_rows, 1});
  return static_cast<std::size_t>(std::min<uint64_t>(rows, n_query));
}

TimestampWindow dtw_window(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                           std::size_t budget_cells) {
  const Kept ka = keep_every_4th(a);
  const Kept kb = keep_every_4th(b);
  if (ka.frames.empty() || kb.frames.empty()) return empty_window();

  const bool a_is_query = ka.frames.size() <= kb.frames.size();
  const Kept& query = a_is_query ? ka : kb;
  const Kept& reference = a_is_query ? kb : ka;
  const std::size_t n = query.frames.size();

  Aligner aligner(query, reference, budget_cells);
  const std::size_t end = aligner.forward();

  float sum = 0.0f;
  uint32_t count = 0;
  std::size_t i = n;
  std::size_t j = end;
  std::size_t start = 0;
  for (;;) {
    sum += aligner.cell_cost(i, j);
    ++count;
    if (i == 1) {
      start = j - 1;
      break;
    }
    const uint8_t dir = aligner.direction(i, j);
    if (dir == 0) {
      --i;
      --j;
    } else if (dir == 1) {
      --j;
    } else {
      --i;
    }
    if (j == 0) {
      start = 0;
      break;
    }
  }
  const float mean_cost = count > 0 ? sum / static_cast<float>(count) : 1.0f;
  const float similarity = std::clamp(1.0f - mean_cost, 0.0f, 1.0f);

  const float q_start = 0.0f;
  const float q_end = static_cast<float>(n) * kKeptFrameSecs;
  const float r_start = static_cast<float>(start) * kKeptFrameSecs;
  const float r_end = static_cast<float>(end) * kKeptFrameSecs;

  TimestampWindow w;
  w.track_a_start_sec = a_is_query ? q_start : r_start;
  w.track_a_end_sec = a_is_query ? q_end : r_end;
  w.track_b_start_sec = a_is_query ? r_start : q_start;
  w.track_b_end_sec = a_is_query ? r_end : q_end;
  w.similarity = similarity;
  w.window_similarity_pct = similarity * 100.0f;
  w.semitone_shift = 0;
  w.formatted_range = window_range_text(w.track_a_start_sec, w.track_a_end_sec, w.track_b_start_sec, w.track_b_end_sec);
  return w;
}

DtwCells dtw_cells(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, std::size_t budget_cells,
                   bool strips) {
  const Kept ka = keep_every_4th(a);
  const Kept kb = keep_every_4th(b);
  DtwCells out;
  if (ka.frames.empty() || kb.frames.empty()) return out;
  const bool a_is_query = ka.frames.size() <= kb.frames.size();
  Aligner aligner(a_is_query ? ka : kb, a_is_query ? kb : ka, budget_cells, strips);
  aligner.forward();
  out.last_row = aligner.last_row();
  const std::size_t n = std::min(ka.frames.size(), kb.frames.size());
  const std::size_t m = std::max(ka.frames.size(), kb.frames.size());
  out.directions.resize(n * m);
  // Bottom-up and right to left, as a traceback moves.
  for (std::size_t i = n; i >= 1; --i) {
    for (std::size_t j = m; j >= 1; --j) out.directions[(i - 1) * m + (j - 1)] = aligner.direction(i, j);
  }
  return out;
}

}  // namespace detail

TimestampWindow dtw_window(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b) {
  return detail::dtw_window(a, b, detail::kDirectionBudgetCells);
}

QUAVERLY_AVX2_CLONES float diagonal_similarity(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, bool clamp) {
  const Kept ka = keep_every_4th(a);
  const Kept kb = keep_every_4th(b);
  const auto na = static_cast<std::ptrdiff_t>(ka.frames.size());
  const auto nb = static_cast<std::ptrdiff_t>(kb.frames.size());
  if (na == 0 || nb == 0) return 0.0f;
  const std::ptrdiff_t m = std::max<std::ptrdiff_t>(1, std::min(na, nb) / 2);

  // Eight lags at a time, one per lane: each lane adds its diagonal's
  // cosines in frame order, and adds an exact 0 where its diagonal has no
  // cell, so every sum is the one a lag-by-lag loop would make. B is held
  // pitch class by pitch class with 8 zero frames (of norm 0) either side,
  // so a lane past B's ends finds a norm product of 0 and takes the cosine
  // 0 that stands for no cell (sums start at +0, so adding it changes
  // nothing).
  constexpr std::ptrdiff_t kLanes = 8;
  const std::ptrdiff_t padded = nb + 2 * kLanes;
  std::vector<float> by_class(static_cast<std::size_t>(12 * padded), 0.0f);
  std::vector<float> b_norm(static_cast<std::size_t>(padded), 0.0f);
  for (std::ptrdiff_t j = 0; j < nb; ++j) {
    for (std::size_t p = 0; p < 12; ++p) {
      by_class[p * static_cast<std::size_t>(padded) + static_cast<std::size_t>(j + kLanes)] = kb.frames[static_cast<std::size_t>(j)][p];
    }
    b_norm[static_cast<std::size_t>(j + kLanes)] = kb.norms[static_cast<std::size_t>(j)];
  }

  float best = -kInf;
  bool found = false;
  const std::ptrdiff_t first_lag = m - na, last_lag = nb - m;
  for (std::ptrdiff_t g = first_lag; g <= last_lag; g += kLanes) {
    v8 sum = {};
    const std::ptrdiff_t i_begin = std::max<std::ptrdiff_t>(0, -(g + kLanes - 1));
    const std::ptrdiff_t i_end = std::min(na, nb - g);
    const std::size_t stride = static_cast<std::size_t>(padded);
    for (std::ptrdiff_t i = i_begin; i < i_end; ++i) {
      const ChromaFrame& q = ka.frames[static_cast<std::size_t>(i)];
      const std::ptrdiff_t j0 = i + g;  // lane l reads B frame j0 + l
      const float* r = by_class.data() + (j0 + kLanes);
      v8 dot = q[0] * vec::load<v8>(r);
      for (std::size_t p = 1; p < 12; ++p) dot += q[p] * vec::load<v8>(r + p * stride);
      const v8 prod = ka.norms[static_cast<std::size_t>(i)] * vec::load<v8>(b_norm.data() + (j0 + kLanes));
      v8 c = vec::select(prod > 1e-6f, dot / prod, v8{});
      if (clamp) {
        c = vec::pmax(c, v8{});         // c < 0 ? 0 : c, NaN stays
        c = vec::pmin(c, v8{} + 1.0f);  // c > 1 ? 1 : c
      }
      sum += c;
    }
    for (std::ptrdiff_t l = 0; l < kLanes && g + l <= last_lag; ++l) {
      const std::ptrdiff_t lag = g + l;
      const std::ptrdiff_t i0 = std::max<std::ptrdiff_t>(0, -lag);
      const std::ptrdiff_t i1 = std::min(na, nb - lag);
      if (i1 - i0 < m) continue;
      const float score = sum[l] / static_cast<float>(i1 - i0);
      if (score > best) {  // NaN never wins
        best = score;
        found = true;
      }
    }
  }
  return found && std::isfinite(best) ? best : 0.0f;
}

float centred_diagonal_similarity(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b) {
  const auto ca = mean_centre(a);
  const auto cb = mean_centre(b);
  return std::clamp(diagonal_similarity(ca, cb, false), 0.0f, 1.0f);
}

float dtw_similarity_at_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int k) {
  const auto shifted = mean_centre(transpose_frames(b, k));
  return dtw_window(a, shifted).similarity;
}

}  // namespace quaverly
