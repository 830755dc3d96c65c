#include "quaverly/passages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "quaverly/cover.hpp"
#include "avx2_clones.hpp"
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

constexpr float kBaseline = 0.25f;
constexpr float kFrameSecs = 512.0f / 22050.0f;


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

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Largest of v and floor, a NaN v giving floor.
float floor_at(float v, float floor) { return v > floor ? v : floor; }

bool voiced(const std::optional<float>& pitch) { return pitch.has_value() && std::isfinite(*pitch); }

// Shifts followed in one pass over the lines. Each shift's list depends only
// on its own runs, so more shifts are searched in several passes.
constexpr std::size_t kShiftsPerPass = 3;

int mod12(int32_t s) { return static_cast<int>((s % 12 + 12) % 12); }

// The search state of NS shifts across the lanes (one line per lane). A
// best with a positive value always belongs to the current run (a run that
// ends closes it), so its start is the run's start.
template <class W, std::size_t NS>
struct LaneState {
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
    stride_ = n_b_ + 2 * kPad;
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
    lane_out_.resize(static_cast<std::size_t>(Wide::kLanes) * kShiftsPerPass);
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

  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void pass(std::span<const Target> shifts, std::span<const float> speeds, std::span<std::vector<Passage>> lists) {
    for (const float r : speeds) {
      if (!(r >= 0.5f && r <= 2.0f)) continue;
      const int64_t first = -static_cast<int64_t>(std::ceil(r * static_cast<float>(n_a_)));
      for (int64_t o = first; o <= n_b_; o += W::kLanes) {
        block<W, NS>(r, o, std::min<int64_t>(W::kLanes, n_b_ + 1 - o), shifts, lists);
      }
    }
  }

  // Everything one block of lines shares.
  template <class W, std::size_t NS>
  struct Block {
    float r;
    int64_t o0;
    bool unit_speed;
    typename W::VI lo, hi, iota;
    typename W::VF offsets;
    std::array<const float*, NS> rows;  // shift's row for A's class 0, at column 0
    std::array<int32_t, NS> shifts;
  };

  // Follows the lines o0 .. o0 + lanes - 1 together.
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void block(float r, int64_t o0, int64_t lanes, std::span<const Target> shifts, std::span<std::vector<Passage>> lists) {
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
    Block<W, NS> bk{r, o0, r == 1.0f, {}, {}, {}, {}, {}, {}};
    for (int l = 0; l < W::kLanes; ++l) {
      bk.lo[l] = static_cast<int32_t>(lo[static_cast<std::size_t>(l)]);
      bk.hi[l] = static_cast<int32_t>(hi[static_cast<std::size_t>(l)]);
      bk.iota[l] = l;
      bk.offsets[l] = static_cast<float>(o0 + l);
    }
    for (std::size_t s = 0; s < NS; ++s) {
      bk.shifts[s] = shifts[s].shift;
      bk.rows[s] = b_rows_[shifts[s].table].data() + (12 - mod12(shifts[s].shift)) * stride_ + kPad;
    }
    for (auto& buffer : lane_out_) buffer.clear();
    LaneState<W, NS> st;
    // Where every lane is on its line the steps need no masks.
    const int64_t all_lo = *std::max_element(lo.begin(), lo.end());
    const int64_t all_hi = *std::min_element(hi.begin(), hi.end());
    if (all_lo < all_hi) {
      steps<W, NS, true>(bk, st, i_min, all_lo);
      steps<W, NS, false>(bk, st, all_lo, all_hi);
      steps<W, NS, true>(bk, st, all_hi, i_max);
    } else {
      steps<W, NS, true>(bk, st, i_min, i_max);
    }
    // End of the lines, in line order: each shift's open best, then the cap.
    for (int64_t l = 0; l < lanes; ++l) {
      for (std::size_t s = 0; s < NS; ++s) {
        auto& buffer = lane_out_[static_cast<std::size_t>(l) * kShiftsPerPass + s];
        if (st.best_value[s][l] > 0.0f &&
            st.best_end[s][l] + 1 - st.run_start[s][l] >= static_cast<int32_t>(kMinPassagePooled)) {
          buffer.push_back(passage(r, o0 + l, st.run_start[s][l], st.best_end[s][l], st.best_sum[s][l],
                                   st.best_value[s][l], bk.shifts[s]));
        }
        auto& list = lists[s];
        list.insert(list.end(), buffer.begin(), buffer.end());
        if (list.size() > kPassageListCap) {
          std::stable_sort(list.begin(), list.end(), [](const Passage& x, const Passage& y) { return x.score > y.score; });
          list.resize(kPassageListKeep);
        }
      }
    }
  }

  // Steps i_begin .. i_end - 1 of the block's lines. Masked: some lanes are
  // off their line there and keep their state. A chunk of steps at a time:
  // first every shift's similarities, then each shift's run bookkeeping on
  // its own, so its state stays in registers.
  template <class W, std::size_t NS, bool Masked>
  QUAVERLY_VEC_INLINE void steps(const Block<W, NS>& bk, LaneState<W, NS>& st, int64_t i_begin, int64_t i_end) {
    using VF = typename W::VF;
    for (int64_t i0 = i_begin; i0 < i_end; i0 += kChunk) {
      const int64_t count = std::min<int64_t>(kChunk, i_end - i0);
      alignas(64) VF sims[NS][kChunk];
      int64_t k = 0;
      for (; k + 1 < count; k += 2) similarity_pair<W, NS>(bk, i0 + k, sims, k);
      if (k < count) similarities<W, NS>(bk, i0 + k, contiguous_base<W, NS>(bk, i0 + k), sims, k);
      for (std::size_t s = 0; s < NS; ++s) runs<W, NS, Masked>(bk, st, s, i0, count, sims[s]);
    }
  }

  static constexpr int64_t kChunk = 32;

  // B's first column for the lanes at step i, if their columns are
  // neighbours (always at unit speed).
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE std::optional<int64_t> contiguous_base(const Block<W, NS>& bk, int64_t i) const {
    using VF = typename W::VF;
    using VI = typename W::VI;
    if (bk.unit_speed) return i + bk.o0;
    const VI j_v = round_away<VI>(splat<VF>(bk.r * static_cast<float>(i)) + bk.offsets);
    const int64_t base = j_v[0];
    if (any((j_v - bk.iota) != splat<VI>(static_cast<int32_t>(base)))) return std::nullopt;
    return base;
  }

  // Steps i and i + 1 together where both read neighbouring columns: two
  // independent chains of sums per shift hide the additions' latency.
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void similarity_pair(const Block<W, NS>& bk, int64_t i, typename W::VF (&sims)[NS][kChunk],
                                           int64_t k) {
    const auto b0 = contiguous_base<W, NS>(bk, i);
    const auto b1 = contiguous_base<W, NS>(bk, i + 1);
    if (b0 && b1) {
      contiguous_similarities<W, NS, 2>(bk, i, {clamped_base<W>(*b0), clamped_base<W>(*b1)}, sims, k);
    } else {
      similarities<W, NS>(bk, i, b0, sims, k);
      similarities<W, NS>(bk, i + 1, b1, sims, k + 1);
    }
  }

  // Off B's ends every lane is off its line, and any columns inside the
  // padding will do.
  template <class W>
  int64_t clamped_base(int64_t base) const {
    return std::clamp<int64_t>(base, -kPad, n_b_ + kPad - W::kLanes);
  }

  // Steps i .. i + K - 1 whose lanes read B's columns base[m] onward: each
  // lane's dot product sums its 12 terms in class order. A's classes are
  // broadcast (one instruction from memory) rather than splat: chroma is
  // never negative, so there is no -0 whose sign splat would drop.
  template <class W, std::size_t NS, std::size_t K>
  QUAVERLY_VEC_INLINE void contiguous_similarities(const Block<W, NS>& bk, int64_t i, const std::array<int64_t, K>& base,
                                                   typename W::VF (&sims)[NS][kChunk], int64_t k) {
    using VF = typename W::VF;
    const float* pa = a_.data() + i * 12;
    VF sum[K][NS];
    for (std::size_t m = 0; m < K; ++m) {
      const VF a0 = vec::broadcast<VF>(pa[12 * m]);
      for (std::size_t s = 0; s < NS; ++s) sum[m][s] = a0 * load<VF>(bk.rows[s] + base[m]);
    }
    for (std::size_t p = 1; p < 12; ++p) {
      const int64_t at = static_cast<int64_t>(p) * stride_;
      for (std::size_t m = 0; m < K; ++m) {
        const VF av = vec::broadcast<VF>(pa[12 * m + p]);
        for (std::size_t s = 0; s < NS; ++s) sum[m][s] = sum[m][s] + av * load<VF>(bk.rows[s] + at + base[m]);
      }
    }
    for (std::size_t m = 0; m < K; ++m) {
      for (std::size_t s = 0; s < NS; ++s) sims[s][k + static_cast<int64_t>(m)] = sum[m][s];
    }
  }

  // Step i's similarity on every lane's line for each shift, into sims[s][k];
  // `contiguous` is contiguous_base(bk, i). Lanes whose columns are not
  // neighbours are gathered one by one, summed in the same order.
  template <class W, std::size_t NS>
  QUAVERLY_VEC_INLINE void similarities(const Block<W, NS>& bk, int64_t i, std::optional<int64_t> contiguous,
                                        typename W::VF (&sims)[NS][kChunk], int64_t k) {
    using VF = typename W::VF;
    using VI = typename W::VI;
    if (contiguous) {
      contiguous_similarities<W, NS, 1>(bk, i, {clamped_base<W>(*contiguous)}, sims, k);
      return;
    }
    const VI j_v = round_away<VI>(splat<VF>(bk.r * static_cast<float>(i)) + bk.offsets);
    const float* pa = a_.data() + i * 12;
    VF sum[NS]{};
    for (std::size_t p = 0; p < 12; ++p) {
      const VF av = vec::broadcast<VF>(pa[p]);
      for (std::size_t s = 0; s < NS; ++s) {
        VF column{};
        for (int l = 0; l < W::kLanes; ++l) {
          const int64_t j = std::clamp<int64_t>(j_v[l], -kPad, n_b_ + kPad - 1);
          column[l] = bk.rows[s][static_cast<int64_t>(p) * stride_ + j];
        }
        sum[s] = sum[s] + av * column;
      }
    }
    for (std::size_t s = 0; s < NS; ++s) sims[s][k] = sum[s];
  }

  // The run bookkeeping of shift s over steps i0 .. i0 + count - 1, without
  // branches but for the rare closing of a passage.
  template <class W, std::size_t NS, bool Masked>
  QUAVERLY_VEC_INLINE void runs(const Block<W, NS>& bk, LaneState<W, NS>& st, std::size_t s, int64_t i0,
                                int64_t count, const typename W::VF* sims) {
    using VF = typename W::VF;
    using VI = typename W::VI;
    VF run_value = st.run_value[s], run_sum = st.run_sum[s], best_value = st.best_value[s], best_sum = st.best_sum[s];
    VI run_start = st.run_start[s], best_end = st.best_end[s];
    VI i_v = splat<VI>(static_cast<int32_t>(i0));
    // run_value <= 0 as the last step left it: the next step's restart.
    VI ended = run_value <= 0.0f;
    for (int64_t k = 0; k < count; ++k, i_v += 1) {
      const VF sim = sims[k];
      const VI active = Masked ? ((i_v >= bk.lo) & (i_v < bk.hi)) : splat<VI>(-1);
      const VI restart = ended & active;
      run_start = select(restart, i_v, run_start);
      run_sum = zero_where(restart, run_sum);
      run_value = zero_where(restart, run_value);
      run_sum = select(active, run_sum + sim, run_sum);
      run_value = select(active, run_value + (sim - kBaseline), run_value);
      const VI better = (run_value > best_value) & active;
      best_value = select(better, run_value, best_value);
      best_sum = select(better, run_sum, best_sum);
      best_end = select(better, i_v, best_end);
      ended = run_value <= 0.0f;
      const VI close = ended & (best_value > 0.0f) & active;
      const VI emits = close & ((best_end - run_start) > static_cast<int32_t>(kMinPassagePooled) - 2);
      if (any(emits)) [[unlikely]] {
        for (int l = 0; l < W::kLanes; ++l) {
          if (emits[l] == 0) continue;
          lane_out_[static_cast<std::size_t>(l) * kShiftsPerPass + s].push_back(
              passage(bk.r, bk.o0 + l, run_start[l], best_end[l], best_sum[l], best_value[l], bk.shifts[s]));
        }
      }
      best_value = zero_where(close, best_value);
    }
    st.run_value[s] = run_value;
    st.run_sum[s] = run_sum;
    st.best_value[s] = best_value;
    st.best_sum[s] = best_sum;
    st.run_start[s] = run_start;
    st.best_end[s] = best_end;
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

  std::vector<float> a_;  // [pooled frame][class]
  std::vector<std::vector<float>> b_rows_;  // per B sequence
  int64_t n_a_ = 0, n_b_ = 0, stride_ = 0;
  std::vector<std::vector<Passage>> lane_out_;  // [lane][shift of the pass]
};

// The single best passage of a against each of the equally long bs (shift
// 0), if any: the same as one search per b, in one pass over the lines.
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
  pooled = mean_centre(pooled);
  for (auto& f : pooled) {
    const float norm = chroma_norm(f);
    if (norm > 1e-9f) {
      for (auto& v : f) v /= norm;
    }
  }
  return pooled;
}

std::vector<ChromaFrame> melody_pitch_classes(const MelodyLine& line) {
  std::vector<ChromaFrame> out(line.size(), ChromaFrame{});
  for (std::size_t t = 0; t < line.size(); ++t) {
    if (!voiced(line[t])) continue;
    float q = std::fmod(*line[t], 12.0f);
    if (q < 0.0f) q += 12.0f;
    for (int c = 0; c < 12; ++c) {
      const float diff = std::fabs(q - static_cast<float>(c));
      const float d = std::min(diff, 12.0f - diff);
      out[t][static_cast<std::size_t>(c)] = std::exp(-(d * d) / 0.245f);
    }
  }
  return out;
}

float voiced_pct(const MelodyLine& line) {
  if (line.empty()) return 0.0f;
  const auto count = std::count_if(line.begin(), line.end(), voiced);
  return static_cast<float>(count) / static_cast<float>(line.size()) * 100.0f;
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

MelodyAnalysis compare_melody(const MelodyLine& a, const MelodyLine& b, std::span<const uint32_t> beats_a,
                              std::span<const uint32_t> beats_b, int32_t shift, std::span<const float> speeds) {
  const auto pa = melody_pitch_classes(a);
  const auto pb = melody_pitch_classes(b);
  const auto pbk = transpose_frames(pb, shift);
  const auto pbt = transpose_frames(pb, shift + 6);
  const std::vector<ChromaFrame> pbr(pbk.rbegin(), pbk.rend());

  // Chance: the best passage against B a tritone away and against B
  // reversed; then the real one.
  const std::span<const ChromaFrame> versions[] = {pbt, pbr, pbk};
  const auto best = best_passages(pa, versions, speeds);
  float chance = 0.0f;
  for (std::size_t v = 0; v < 2; ++v) {
    if (best[v]) chance = std::max(chance, floor_at(best[v]->mean_similarity, 0.0f));
  }
  const auto& real = best[2];
  float excess = 0.0f;
  if (real) excess = clamp01((real->mean_similarity - chance) / floor_at(1.0f - chance, 0.001f));

  const float d_real = centred_diagonal_similarity(pa, pbk);
  const float d_chance = centred_diagonal_similarity(pa, pbt);
  const float diagonal = clamp01((d_real - d_chance) / floor_at(1.0f - d_chance, 0.001f));

  float span = 0.0f;
  if (real) {
    const float a_secs = static_cast<float>(real->a_end_frame - real->a_start_frame) * kFrameSecs;
    const float b_secs = static_cast<float>(real->b_end_frame - real->b_start_frame) * kFrameSecs;
    span = clamp01((std::min(a_secs, b_secs) - 6.0f) / 12.0f);
  }
  float match = std::min(100.0f, std::sqrt(clamp01(std::max(diagonal, excess * span))) * 100.0f);
  if (std::isnan(match)) match = 100.0f;

  const auto ba = beat_synchronous_chroma(pa, beats_a);
  const float r_score = qmax_match(ba, beat_synchronous_chroma(pbk, beats_b)).score;
  const float c_score = qmax_match(ba, beat_synchronous_chroma(pbt, beats_b)).score;
  const float cover = cover_score(r_score, c_score);

  MelodyAnalysis out;
  out.melody_match_pct = std::isnan(cover) ? match : std::max(match, cover);
  out.voiced_pct_a = voiced_pct(a);
  out.voiced_pct_b = voiced_pct(b);
  if (real) {
    TimestampWindow w;
    w.track_a_start_sec = static_cast<float>(real->a_start_frame) * kFrameSecs;
    w.track_a_end_sec = static_cast<float>(real->a_end_frame) * kFrameSecs;
    w.track_b_start_sec = static_cast<float>(real->b_start_frame) * kFrameSecs;
    w.track_b_end_sec = static_cast<float>(real->b_end_frame) * kFrameSecs;
    w.similarity = std::sqrt(excess);
    w.window_similarity_pct = w.similarity * 100.0f;
    w.formatted_range = window_range_text(w.track_a_start_sec, w.track_a_end_sec, w.track_b_start_sec, w.track_b_end_sec);
    w.semitone_shift = shift;
    out.matching_passage = std::move(w);
  }
  out.melody_cover_pct = cover;
  return out;
}

}  // namespace quaverly
