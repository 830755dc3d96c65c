#include "quaverly/matching/passages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "quaverly/matching/dtw.hpp"
#include "avx2_clones.hpp"
#include "matching/passage_search.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

using vec::any;
using vec::load;
using vec::select;
using vec::splat;
using vec::zero_where;

// Lines followed at once: one vector lane per line (neighbouring offsets).
// Four lanes fill one 128-bit register, natively (SSE2) and in WebAssembly;
// where AVX2 is available natively, eight lanes fill one 256-bit register.
struct Narrow {
  static constexpr int kLanes = 4;
  using VF = vec::f32x4;
  using VI = vec::i32x4;
};
struct Wide {
  static constexpr int kLanes = 8;
  using VF = vec::f32x8;
  using VI = vec::i32x8;
};

// Helpers of the line search are always inlined (QUAVERLY_VEC_INLINE), so
// they take the instruction set of the search they are inlined into.

// On x86 (QUAVERLY_AVX2_DISPATCH) the search is also compiled for AVX2 and
// chosen at run time: the same operations per lane in three-operand form (no
// fused multiply-adds), so both give the same bits.

// Zero columns on both sides of B's pitch-class rows, so a lane block whose
// line has run off either end still loads inside the buffer.
constexpr int64_t kPad = Wide::kLanes;
// Row length of B's rows (the padding past the end included) a multiple of
// this, so every tile of similarities is whole vectors.
constexpr int64_t kStrideMultiple = Wide::kLanes;

constexpr float kBaseline = 0.25f;

// Round half away from zero of a float that is far inside the int range.
int64_t round_away(float x) { return static_cast<int64_t>(std::round(x)); }

// The same per lane: truncate, then step away from zero when the dropped
// part is at least a half (x - trunc(x) is exact).
template <class VI, class VF>
QUAVERLY_VEC_INLINE VI round_away(VF x) {
  const VI t = __builtin_convertvector(x, VI);
  const VF d = x - __builtin_convertvector(t, VF);
  return t - (d >= 0.5f) + (d <= -0.5f);  // a true compare is -1
}

// B's frame on line o at A's pooled frame i: round(r i + o).
int64_t line_j(float r, int64_t i, int64_t o) {
  return round_away(r * static_cast<float>(i) + static_cast<float>(o));
}

// Shifts followed in one pass over the lines. Each shift's list depends only
// on its own runs, so more shifts are searched in several passes.
constexpr std::size_t kShiftsPerPass = 3;

int mod12(int32_t s) { return static_cast<int>((s % 12 + 12) % 12); }

// The search state of NS shifts across the lanes (one line per lane). A
// best with a positive value always belongs to the current run (a run that
// ends closes it), so its start is the run's start.
// (alignas: GCC gives a member of a dependent vector type only 16 bytes of
// alignment, but loads it as a whole vector.)
template <class W, std::size_t NS>
struct alignas(sizeof(typename W::VF)) LaneState {
  typename W::VF run_value[NS]{}, run_sum[NS]{}, best_value[NS]{}, best_sum[NS]{};
  typename W::VI run_start[NS]{}, best_end[NS]{};
};

// One list to search for: B sequence `table` transposed by `shift`.
struct Target {
  std::size_t table = 0;
  int32_t shift = 0;
};

// The search of A against one or more B sequences of one length (B and its
// versions), so the lists of a job share the passes over the lines.
class PassageSearch {
 public:
  PassageSearch(std::span<const ChromaFrame> a, std::span<const std::span<const ChromaFrame>> bs) {
    const auto pooled_a = pool_frames(a);
    n_a_ = static_cast<int64_t>(pooled_a.size());
    a_.resize(pooled_a.size() * 12);
    for (std::size_t i = 0; i < pooled_a.size(); ++i) {
      for (std::size_t p = 0; p < 12; ++p) a_[i * 12 + p] = pooled_a[i][p];
    }
    n_b_ = bs.empty() ? 0 : static_cast<int64_t>((bs[0].size() + kPoolFrames - 1) / kPoolFrames);
    stride_ = (n_b_ + 2 * kPad + kStrideMultiple - 1) / kStrideMultiple * kStrideMultiple;
    // Pitch-class rows of each B: row q and row q + 12 hold class q of every
    // pooled frame, so one load gives a class for neighbouring lines, and the
    // 12 rows that shift s reads against A's classes 0..11, classes
    // (p - s) mod 12, are the consecutive rows 12 - (s mod 12) + p.
    for (const auto& b : bs) {
      const auto pooled_b = pool_frames(b.first(std::min(b.size(), bs[0].size())));
      auto& rows = b_rows_.emplace_back(static_cast<std::size_t>(24 * stride_), 0.0f);
      for (int64_t j = 0; j < static_cast<int64_t>(pooled_b.size()); ++j) {
        for (int64_t q = 0; q < 24; ++q) {
          rows[static_cast<std::size_t>(q * stride_ + kPad + j)] = pooled_b[static_cast<std::size_t>(j)][static_cast<std::size_t>(q % 12)];
        }
      }
    }
  }

  std::vector<std::vector<Passage>> run(std::span<const Target> shifts, std::span<const float> speeds,
                                        bool allow_avx2) {
    static_cast<void>(allow_avx2);
    std::vector<std::vector<Passage>> out(shifts.size());
    if (n_a_ < static_cast<int64_t>(kMinPassagePooled) || n_b_ < static_cast<int64_t>(kMinPassagePooled)) return out;
    for (std::size_t first = 0; first < shifts.size(); first += kShiftsPerPass) {
      const std::size_t count = std::min(kShiftsPerPass, shifts.size() - first);
      const auto group = shifts.subspan(first, count);
      const auto lists = std::span<std::vector<Passage>>(out).subspan(first, count);
#if QUAVERLY_AVX2_DISPATCH
      if (allow_avx2 && __builtin_cpu_supports("avx2")) {
        switch (count) {
          case 1: pass_avx2<1>(group, speeds, lists); break;
          case 2: pass_avx2<2>(group, speeds, lists); break;
          default: pass_avx2<3>(group, speeds, lists); break;
        }
        continue;
      }
#endif
      switch (count) {
        case 1: pass_portable<1>(group, speeds, lists); break;
        case 2: pass_portable<2>(group, speeds, lists); break;
        default: pass_portable<3>(group, speeds, lists); break;
      }
    }
    return out;
  }

 private:
  template <std::size_t NS>
  void pass_portable(std::span<const Target> shifts, std::span<const float> speeds, std::span<std::vector<Passage>> lists) {
    pass<Narrow, NS>(shifts, speeds, lists);
  }
#if QUAVERLY_AVX2_DISPATCH
  template <std::size_t NS>
  [[gnu::target("avx2")]] void pass_avx2(std::span<const Target> shifts, std::span<const float> speeds,
                                         std::span<std::vector<Passage>> lists) {
    pass<Wide, NS>(shifts, speeds, lists);
  }
#endif

  // A chunk of A's frames at a time: every shift's similarities of those
  // frames to B's columns are computed once, and every line of every speed
  // is walked through the chunk, so the speeds share the similarities. Each
  // block of lines keeps its state between chunks.
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void pass(std::span<const Target> targets, std::span<const float> speeds,
                                std::span<std::vector<Passage>> lists) {
    std::array<const float*, NS> rows;
    std::array<int32_t, NS> shifts;
    for (std::size_t s = 0; s < NS; ++s) {
      shifts[s] = targets[s].shift;
      rows[s] = b_rows_[targets[s].table].data() + (12 - mod12(targets[s].shift)) * stride_;
    }
    std::vector<Block<W, NS>> blocks;
    std::vector<std::size_t> speed_ends;  // each speed's blocks end there, in line order
    uint32_t line = 0;
    for (const float r : speeds) {
      if (!(r >= 0.5f && r <= 2.0f)) continue;
      const int64_t first = -static_cast<int64_t>(std::ceil(r * static_cast<float>(n_a_)));
      for (int64_t o = first; o <= n_b_; o += W::kLanes) {
        const int64_t lanes = std::min<int64_t>(W::kLanes, n_b_ + 1 - o);
        blocks.push_back(make_block<W, NS>(r, o, lanes, line));
        line += static_cast<uint32_t>(lanes);
      }
      speed_ends.push_back(blocks.size());
    }
    found_.clear();
    sims_.resize(NS * kChunk * static_cast<std::size_t>(kRingStride));
    std::vector<std::size_t> next(speed_ends.size());
    for (int64_t c0 = 0; c0 < n_a_; c0 += kChunk) {
      const int64_t c1 = std::min<int64_t>(c0 + kChunk, n_a_);
      // The similarities a few columns at a time into a small ring, each
      // block walked as soon as its columns are ready: it reads them from a
      // near cache, and the ring's lines stay there for the next columns.
      for (std::size_t v = 0; v < next.size(); ++v) next[v] = v == 0 ? 0 : speed_ends[v - 1];
      for (int64_t col = 0; col < stride_; col += kTile) {
        const int64_t col_end = std::min(col + kTile, stride_);
        chunk_similarities<W, NS>(rows, c0, c1, col, col_end);
        if (ring_column(col) == 0) mirror_first_tile<NS>(c1 - c0, col_end - col);
        for (std::size_t v = 0; v < next.size(); ++v) {
          for (; next[v] < speed_ends[v] && last_column<W>(blocks[next[v]], c1) < col_end; ++next[v]) {
            walk_chunk<W, NS>(blocks[next[v]], shifts, c0, c1);
          }
        }
      }
    }
    // End of the lines: each shift's open best.
    for (const auto& bk : blocks) {
      for (int64_t l = 0; l < bk.lanes; ++l) {
        for (std::size_t s = 0; s < NS; ++s) {
          const auto& st = bk.st;
          if (st.best_value[s][l] > 0.0f &&
              st.best_end[s][l] + 1 - st.run_start[s][l] >= static_cast<int32_t>(kMinPassagePooled)) {
            found_.push_back({bk.line0 + static_cast<uint32_t>(l), static_cast<uint32_t>(s),
                              passage(bk.r, bk.o0 + l, st.run_start[s][l], st.best_end[s][l], st.best_sum[s][l],
                                      st.best_value[s][l], shifts[s])});
          }
        }
      }
    }
    // Into each shift's list line by line, in the order of the lines and on
    // each line in the order found, cut to its best whenever it grows past
    // the cap.
    std::stable_sort(found_.begin(), found_.end(),
                     [](const Found& x, const Found& y) { return x.shift != y.shift ? x.shift < y.shift : x.line < y.line; });
    for (std::size_t k = 0; k < found_.size(); ++k) {
      auto& list = lists[found_[k].shift];
      list.push_back(found_[k].passage);
      const bool line_done = k + 1 == found_.size() || found_[k + 1].shift != found_[k].shift ||
                             found_[k + 1].line != found_[k].line;
      if (line_done && list.size() > kPassageListCap) {
        std::stable_sort(list.begin(), list.end(), [](const Passage& x, const Passage& y) { return x.score > y.score; });
        list.resize(kPassageListKeep);
      }
    }
  }

  // One block of lines: the lines o0 .. o0 + lanes - 1 at speed r, the
  // steps where each lane is on its line, and the lanes' search state.
  template <class W, std::size_t NS>
  struct alignas(sizeof(typename W::VF)) Block {
    float r;
    int64_t o0, lanes;
    uint32_t line0;  // index of the first line among the pass's lines
    bool unit_speed;
    int64_t i_min, i_max;  // steps where any lane is on its line
    int64_t all_lo, all_hi;  // steps where every lane is (none if all_lo >= all_hi)
    typename W::VI lo, hi;
    typename W::VF offsets;
    LaneState<W, NS> st;
  };

  template <class W, std::size_t NS>
  Block<W, NS> make_block(float r, int64_t o0, int64_t lanes, uint32_t line0) const {
    std::array<int64_t, W::kLanes> lo{}, hi{};
    int64_t i_min = std::numeric_limits<int64_t>::max(), i_max = 0;
    for (int64_t l = 0; l < lanes; ++l) {
      const int64_t o = o0 + l;
      int64_t begin = std::max<int64_t>(static_cast<int64_t>(std::floor((-0.5f - static_cast<float>(o)) / r)) - 1, 0);
      int64_t end = std::min<int64_t>(
          static_cast<int64_t>(std::ceil((static_cast<float>(n_b_) - 0.5f - static_cast<float>(o)) / r)) + 1, n_a_);
      // B's index only grows along a line, so the frames that fall inside B
      // are one run within the range.
      while (begin < end && line_j(r, begin, o) < 0) ++begin;
      while (end > begin && line_j(r, end - 1, o) >= n_b_) --end;
      lo[static_cast<std::size_t>(l)] = begin;
      hi[static_cast<std::size_t>(l)] = end;
      if (begin < end) {
        i_min = std::min(i_min, begin);
        i_max = std::max(i_max, end);
      }
    }
    Block<W, NS> bk{};
    bk.r = r;
    bk.o0 = o0;
    bk.lanes = lanes;
    bk.line0 = line0;
    bk.unit_speed = r == 1.0f;
    bk.i_min = i_min;
    bk.i_max = i_max;
    bk.all_lo = *std::max_element(lo.begin(), lo.end());
    bk.all_hi = *std::min_element(hi.begin(), hi.end());
    for (int l = 0; l < W::kLanes; ++l) {
      bk.lo[l] = static_cast<int32_t>(lo[static_cast<std::size_t>(l)]);
      bk.hi[l] = static_cast<int32_t>(hi[static_cast<std::size_t>(l)]);
      bk.offsets[l] = static_cast<float>(o0 + l);
    }
    return bk;
  }

  static constexpr int64_t kChunk = 32;
  static constexpr int64_t kTile = 64;  // columns of sims_ filled at a time
  // sims_ keeps the last kRing columns, column c at c mod kRing, and after
  // them a copy of the first tile: a block reads at most 2 * 31 + 8 columns
  // of a chunk (speeds up to 2), all within the last three tiles, and a read
  // that runs past the ring's end finds the columns that follow.
  static constexpr int64_t kRing = 4 * kTile;
  static constexpr int64_t kRingStride = kRing + kTile;
  static constexpr int64_t kPlane = kChunk * kRingStride;  // one shift's rows

  static int64_t ring_column(int64_t column) { return column & (kRing - 1); }

  template <std::size_t NS>
  void mirror_first_tile(int64_t rows, int64_t columns) {
    for (std::size_t s = 0; s < NS; ++s) {
      for (int64_t k = 0; k < rows; ++k) {
        float* row = sims_.data() + static_cast<int64_t>(s) * kPlane + k * kRingStride;
        std::memcpy(row + kRing, row, static_cast<std::size_t>(columns) * sizeof(float));
      }
    }
  }

  // Similarities of A's frames c0 .. c1 - 1 to the columns col_begin ..
  // col_end - 1 of B's rows (counted from the padding's start; one tile of
  // the ring), for each shift: sims_[s][k][ring column]. Two frames at a
  // time, so every shift's and frame's sum is its own chain of additions
  // (hiding their latency).
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void chunk_similarities(const std::array<const float*, NS>& rows, int64_t c0, int64_t c1,
                                               int64_t col_begin, int64_t col_end) {
    int64_t i = c0;
    for (; i + 1 < c1; i += 2) frame_similarities<W, NS, 2>(rows, c0, i, col_begin, col_end);
    if (i < c1) frame_similarities<W, NS, 1>(rows, c0, i, col_begin, col_end);
  }

  // Frames i .. i + K - 1 of chunk_similarities(). Each sum runs over the 12
  // classes in order. A's classes are broadcast (one instruction from memory)
  // rather than splat, which would turn a -0 into +0.
  template <class W, std::size_t NS, std::size_t K>
  QUAVERLY_VEC_INLINE void frame_similarities(const std::array<const float*, NS>& rows, int64_t c0, int64_t i,
                                               int64_t col_begin, int64_t col_end) {
    using VF = typename W::VF;
    static_assert(kTile % W::kLanes == 0 && kStrideMultiple % W::kLanes == 0);
    const float* pa = a_.data() + i * 12;
    std::array<float*, NS> out;
    for (std::size_t s = 0; s < NS; ++s) {
      out[s] = sims_.data() + static_cast<int64_t>(s) * kPlane + (i - c0) * kRingStride + ring_column(col_begin) - col_begin;
    }
    for (int64_t j = col_begin; j < col_end; j += W::kLanes) {
      VF sum[K][NS];
      for (std::size_t m = 0; m < K; ++m) {
        const VF a0 = vec::broadcast<VF>(pa[12 * m]);
        for (std::size_t s = 0; s < NS; ++s) sum[m][s] = a0 * load<VF>(rows[s] + j);
      }
      // Not unrolled: unrolled, GCC loads every class's columns ahead and
      // spills them.
#pragma GCC unroll 1
      for (int64_t p = 1; p < 12; ++p) {
        for (std::size_t m = 0; m < K; ++m) {
          const VF av = vec::broadcast<VF>(pa[12 * m + static_cast<std::size_t>(p)]);
          for (std::size_t s = 0; s < NS; ++s) sum[m][s] = sum[m][s] + av * load<VF>(rows[s] + p * stride_ + j);
        }
      }
      for (std::size_t m = 0; m < K; ++m) {
        for (std::size_t s = 0; s < NS; ++s) vec::store(out[s] + static_cast<int64_t>(m) * kRingStride + j, sum[m][s]);
      }
    }
  }

  // The block's steps in the chunk c0 .. c1 - 1.
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void walk_chunk(Block<W, NS>& bk, const std::array<int32_t, NS>& shifts, int64_t c0, int64_t c1) {
    const int64_t b = std::max(c0, bk.i_min), e = std::min(c1, bk.i_max);
    if (b >= e) return;
    if (bk.all_lo < bk.all_hi) {
      walk<W, NS, true>(bk, shifts, c0, b, std::min(e, bk.all_lo));
      walk<W, NS, false>(bk, shifts, c0, std::max(b, bk.all_lo), std::min(e, bk.all_hi));
      walk<W, NS, true>(bk, shifts, c0, std::max(b, bk.all_hi), e);
    } else {
      walk<W, NS, true>(bk, shifts, c0, b, e);
    }
  }

  // The last column of sims_ (counted from the padding's start) that the
  // block reads in the chunk ending at c1, or a little more.
  template <class W, std::size_t NS>
  int64_t last_column(const Block<W, NS>& bk, int64_t c1) const {
    const double j = std::ceil(static_cast<double>(bk.r) * static_cast<double>(c1 - 1) + static_cast<double>(bk.o0)) +
                     static_cast<double>(W::kLanes) + 2.0;
    return static_cast<int64_t>(std::clamp(j + static_cast<double>(kPad), 0.0, static_cast<double>(stride_ - 1)));
  }

  // Steps i_begin .. i_end - 1 (inside the chunk from c0) of the block's
  // lines. Masked: some lanes are off their line there and keep their state.
  template <class W, std::size_t NS, bool Masked>
  QUAVERLY_VEC_INLINE void walk(Block<W, NS>& bk, const std::array<int32_t, NS>& shifts, int64_t c0, int64_t i_begin,
                                int64_t i_end) {
    using VF = typename W::VF;
    using VI = typename W::VI;
    if (i_begin >= i_end) return;
    const int64_t count = i_end - i_begin;
    if (bk.unit_speed) {
      // Each step reads the next row one column on; inside its steps a
      // block's columns never reach past the padding.
      const float* first = sims_.data() + (i_begin - c0) * kRingStride + ring_column(kPad + i_begin + bk.o0);
      for (std::size_t s = 0; s < NS; ++s) {
        runs<W, NS, Masked>(bk, s, shifts[s], i_begin, count,
                            Diagonal<W>{first + static_cast<int64_t>(s) * kPlane, kRingStride + 1});
      }
      return;
    }
    alignas(64) VF sims[NS][kChunk];
    VI lane_index;
    for (int l = 0; l < W::kLanes; ++l) lane_index[l] = l;
    for (int64_t k = 0; k < count; ++k) {
      const int64_t i = i_begin + k;
      const float* at = sims_.data() + (i - c0) * kRingStride;
      // B's column for each lane at step i.
      const VI j_v = round_away<VI>(splat<VF>(bk.r * static_cast<float>(i)) + bk.offsets);
      const int32_t base = j_v[0];
      if (!any((j_v - lane_index) != splat<VI>(base))) {
        // Neighbouring columns: one load per shift.
        const int64_t b = std::clamp<int64_t>(base, -kPad, n_b_ + kPad - W::kLanes);
        const int64_t column = ring_column(kPad + b);
        for (std::size_t s = 0; s < NS; ++s) sims[s][k] = load<VF>(at + static_cast<int64_t>(s) * kPlane + column);
      } else {
        // Off B's ends every lane is off its line, and any column of the
        // padding will do.
        for (std::size_t s = 0; s < NS; ++s) {
          for (int l = 0; l < W::kLanes; ++l) {
            sims[s][k][l] =
                at[static_cast<int64_t>(s) * kPlane + ring_column(kPad + std::clamp<int64_t>(j_v[l], -kPad, n_b_ + kPad - 1))];
          }
        }
      }
    }
    for (std::size_t s = 0; s < NS; ++s) runs<W, NS, Masked>(bk, s, shifts[s], i_begin, count, Staged<W>{sims[s]});
  }

  // Where runs() finds step k's similarities: gathered into an array, or
  // read in place along a diagonal of sims_.
  template <class W>
  struct Staged {
    const typename W::VF* sims;
    QUAVERLY_VEC_INLINE typename W::VF operator()(int64_t k) const { return sims[k]; }
  };
  template <class W>
  struct Diagonal {
    const float* first;
    int64_t step;
    QUAVERLY_VEC_INLINE typename W::VF operator()(int64_t k) const { return load<typename W::VF>(first + k * step); }
  };

  // The run bookkeeping of shift s over steps i0 .. i0 + count - 1, without
  // branches. Only a run already open and long when the chunk starts can
  // close long enough to be a passage within it (a run begun in the chunk is
  // shorter than the chunk), so most chunks run without looking for one. The
  // others first run without emitting and note whether any would close (a
  // few chunks in a hundred); only then are they run again from the same
  // state, emitting (the same steps, so the same passages in the same order).
  template <class W, std::size_t NS, bool Masked, class Sims>
  QUAVERLY_VEC_INLINE void runs(Block<W, NS>& bk, std::size_t s, int32_t shift, int64_t i0, int64_t count,
                                const Sims& sims) {
    static_assert(kChunk < static_cast<int64_t>(kMinPassagePooled));
    using VI = typename W::VI;
    const LaneState<W, NS>& st = bk.st;
    // A run open after the chunk's last step, begun at run_start, spans
    // last - run_start + 1 steps; it counts from kMinPassagePooled.
    const VI open = ~(st.run_value[s] <= 0.0f);  // NaN too, to be safe
    const VI long_enough = splat<VI>(static_cast<int32_t>(i0 + count - 1)) - st.run_start[s] >
                           static_cast<int32_t>(kMinPassagePooled) - 2;
    if (!any(open & long_enough)) {
      run_chunk<W, NS, Masked, Pass::kCannotEmit>(bk, s, shift, i0, count, sims);
    } else if (run_chunk<W, NS, Masked, Pass::kCheck>(bk, s, shift, i0, count, sims)) [[unlikely]] {
      run_chunk<W, NS, Masked, Pass::kEmit>(bk, s, shift, i0, count, sims);
    }
  }

  enum class Pass {
    kCannotEmit,  // no passage can close in the chunk
    kCheck,       // returns whether one would, and then leaves the state as it was
    kEmit,
  };

  // One pass of runs() over the chunk.
  template <class W, std::size_t NS, bool Masked, Pass P, class Sims>
  QUAVERLY_VEC_INLINE bool run_chunk(Block<W, NS>& bk, std::size_t s, int32_t shift, int64_t i0, int64_t count,
                                     const Sims& sims) {
    using VF = typename W::VF;
    using VI = typename W::VI;
    LaneState<W, NS>& st = bk.st;
    VF run_value = st.run_value[s], run_sum = st.run_sum[s], best_value = st.best_value[s], best_sum = st.best_sum[s];
    VI run_start = st.run_start[s], best_end = st.best_end[s];
    VI i_v = splat<VI>(static_cast<int32_t>(i0));
    // run_value <= 0 as the last step left it: the next step's restart.
    VI ended = run_value <= 0.0f;
    VI emitted{};
    for (int64_t k = 0; k < count; ++k, i_v += 1) {
      const VF sim = sims(k);
      const VI active = Masked ? ((i_v >= bk.lo) & (i_v < bk.hi)) : splat<VI>(-1);
      const VI restart = ended & active;
      run_start = select(restart, i_v, run_start);
      run_sum = zero_where(restart, run_sum);
      run_value = zero_where(restart, run_value);
      run_sum = select(active, run_sum + sim, run_sum);
      run_value = select(active, run_value + (sim - kBaseline), run_value);
      const VI better = (run_value > best_value) & active;
      best_value = Masked ? select(better, run_value, best_value) : vec::pmax(best_value, run_value);
      best_sum = select(better, run_sum, best_sum);
      best_end = select(better, i_v, best_end);
      ended = run_value <= 0.0f;
      if constexpr (P == Pass::kCannotEmit) {
        // best_value is never negative nor NaN (it only takes a run_value
        // greater than itself), so zeroing it where it is 0 changes nothing.
        best_value = zero_where(ended & active, best_value);
      } else {
        const VI close = ended & (best_value > 0.0f) & active;
        const VI emits = close & ((best_end - run_start) > static_cast<int32_t>(kMinPassagePooled) - 2);
        if constexpr (P == Pass::kEmit) {
          if (any(emits)) [[unlikely]] {
            for (int l = 0; l < W::kLanes; ++l) {
              if (emits[l] == 0) continue;
              found_.push_back({bk.line0 + static_cast<uint32_t>(l), static_cast<uint32_t>(s),
                                passage(bk.r, bk.o0 + l, run_start[l], best_end[l], best_sum[l], best_value[l], shift)});
            }
          }
        } else {
          emitted |= emits;
        }
        best_value = zero_where(close, best_value);
      }
    }
    if constexpr (P == Pass::kCheck) {
      if (any(emitted)) return true;
    }
    st.run_value[s] = run_value;
    st.run_sum[s] = run_sum;
    st.best_value[s] = best_value;
    st.best_sum[s] = best_sum;
    st.run_start[s] = run_start;
    st.best_end[s] = best_end;
    return false;
  }

  static Passage passage(float r, int64_t o, int32_t start, int32_t end, float sum, float value, int32_t shift) {
    const int32_t length = end + 1 - start;
    Passage p;
    p.a_start_frame = static_cast<uint32_t>(start) * kPoolFrames;
    p.a_end_frame = static_cast<uint32_t>(end + 1) * kPoolFrames;
    p.b_start_frame = static_cast<uint32_t>(line_j(r, start, o)) * kPoolFrames;
    p.b_end_frame = static_cast<uint32_t>(line_j(r, end, o)) * kPoolFrames + kPoolFrames;
    p.mean_similarity = sum / static_cast<float>(length);
    p.score = value;
    p.semitone_shift = shift;
    return p;
  }

  // A passage found on a line of the pass, for the list of its shift.
  struct Found {
    uint32_t line, shift;
    Passage passage;
  };

  std::vector<float> a_;  // [pooled frame][class]
  std::vector<std::vector<float>> b_rows_;  // per B sequence
  int64_t n_a_ = 0, n_b_ = 0, stride_ = 0;
  std::vector<float> sims_;  // [shift of the pass][step of the chunk][ring column]
  std::vector<Found> found_;
};

}  // namespace

bool operator==(const Passage& x, const Passage& y) {
  return x.a_start_frame == y.a_start_frame && x.a_end_frame == y.a_end_frame && x.b_start_frame == y.b_start_frame &&
         x.b_end_frame == y.b_end_frame && x.mean_similarity == y.mean_similarity && x.score == y.score &&
         x.semitone_shift == y.semitone_shift;
}

std::vector<ChromaFrame> pool_frames(std::span<const ChromaFrame> frames) {
  std::vector<ChromaFrame> pooled;
  pooled.reserve((frames.size() + kPoolFrames - 1) / kPoolFrames);
  for (std::size_t start = 0; start < frames.size(); start += kPoolFrames) {
    ChromaFrame sum{};
    for (std::size_t t = start; t < std::min(start + kPoolFrames, frames.size()); ++t) {
      for (std::size_t p = 0; p < 12; ++p) sum[p] += frames[t][p];
    }
    pooled.push_back(sum);
  }
  return centred_unit_frames(pooled);
}

std::vector<std::vector<Passage>> find_passages(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                                                std::span<const int32_t> shifts, std::span<const float> speeds) {
  return detail::find_passages(a, b, shifts, speeds, true);
}

namespace detail {

std::vector<std::vector<Passage>> find_passages(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                                                std::span<const int32_t> shifts, std::span<const float> speeds,
                                                bool allow_avx2) {
  if (shifts.empty()) return {};
  std::vector<Target> targets;
  for (const int32_t s : shifts) targets.push_back({0, s});
  const std::span<const ChromaFrame> tables[] = {b};
  return PassageSearch(a, tables).run(targets, speeds, allow_avx2);
}

}  // namespace detail

std::vector<Passage> select_passages(std::span<const Passage> list, std::size_t k) {
  std::vector<Passage> sorted(list.begin(), list.end());
  // NaN scores sort last so the order stays well defined.
  const auto key = [](const Passage& p) { return std::isnan(p.score) ? -std::numeric_limits<float>::infinity() : p.score; };
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Passage& x, const Passage& y) { return key(x) > key(y); });
  // More than half of the shorter stretch (at least 1 frame) in common.
  const auto overlaps = [](uint32_t s1, uint32_t e1, uint32_t s2, uint32_t e2) {
    const int64_t l1 = std::max<int64_t>(int64_t{e1} - s1, 0), l2 = std::max<int64_t>(int64_t{e2} - s2, 0);
    const int64_t inter = std::max<int64_t>(std::min<int64_t>(e1, e2) - std::max<int64_t>(s1, s2), 0);
    return 2 * inter > std::max<int64_t>(std::min(l1, l2), 1);
  };
  std::vector<Passage> kept;
  for (const auto& p : sorted) {
    if (kept.size() >= k) break;
    const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const Passage& q) {
      return overlaps(p.a_start_frame, p.a_end_frame, q.a_start_frame, q.a_end_frame) &&
             overlaps(p.b_start_frame, p.b_end_frame, q.b_start_frame, q.b_end_frame);
    });
    if (!duplicate) kept.push_back(p);
  }
  return kept;
}

std::vector<Passage> harmony_passages(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                                      bool reverse_b, std::span<const float> speeds, int32_t first_shift,
                                      int32_t end_shift) {
  std::vector<int32_t> shifts;
  for (int64_t s = first_shift; s < end_shift && shifts.size() < kMaxPassageShifts; ++s) {
    shifts.push_back(static_cast<int32_t>(s));
  }
  std::vector<ChromaFrame> reversed;
  if (reverse_b) reversed.assign(b.rbegin(), b.rend());
  const auto lists = find_passages(a, reverse_b ? std::span<const ChromaFrame>(reversed) : b, shifts, speeds);
  std::vector<Passage> out;
  for (const auto& list : lists) {
    const auto kept = select_passages(list, reverse_b ? 2 : 6);
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

namespace detail {

std::vector<std::optional<Passage>> best_passages(std::span<const ChromaFrame> a,
                                                  std::span<const std::span<const ChromaFrame>> bs,
                                                  std::span<const float> speeds) {
  std::vector<Target> targets;
  for (std::size_t t = 0; t < bs.size(); ++t) targets.push_back({t, 0});
  const auto lists = PassageSearch(a, bs).run(targets, speeds, true);
  std::vector<std::optional<Passage>> best;
  for (const auto& list : lists) {
    const auto kept = select_passages(list, 1);
    best.push_back(kept.empty() ? std::nullopt : std::optional<Passage>(kept[0]));
  }
  return best;
}

}  // namespace detail

}  // namespace quaverly
