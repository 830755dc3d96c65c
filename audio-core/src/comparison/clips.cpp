#include "quaverly/comparison/clips.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "quaverly/signal/grid.hpp"
#include "quaverly/signal/resample.hpp"
#include "quaverly/signal/stretch.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

constexpr std::size_t kBlock = 64;
constexpr float kMaxClipSecs = 30.0f;
constexpr float kMarginSecs = 1.0f;
constexpr int kSyncMaxLag = 516;          // blocks, about 1.5 s
constexpr std::size_t kSyncBlocks = 6890;  // about 20 s
constexpr int kDriftMaxLag = 86;
constexpr std::size_t kDriftBlocks = 1378;     // the last 4 s
constexpr std::size_t kDriftMinBlocks = 2756;  // 8 s
constexpr int kDriftRounds = 4;
constexpr double kStretchTolerance = 0.002;

// Sample index of a time: rounded half away from zero, negative and NaN
// times count as 0, absurdly late ones saturate.
std::size_t sample_at(double secs) {
  const double v = secs * kAnalysisRate;
  if (!(v > 0.0)) return 0;
  if (v >= 9.0e15) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(std::llround(v));
}

std::vector<float> cut(std::span<const float> signal, std::size_t start, std::size_t end) {
  end = std::min(end, signal.size());
  if (end <= start) return {};
  return {signal.begin() + static_cast<std::ptrdiff_t>(start), signal.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<float> stretch_if_needed(const std::vector<float>& clip, double q) {
  if (std::fabs(q - 1.0) > kStretchTolerance) return time_stretch(clip, q);
  return clip;
}

// Key offset in -5..6 for a semitone count.
int64_t norm_shift(int64_t s) {
  int64_t r = ((s % 12) + 12) % 12;
  return r > 6 ? r - 12 : r;
}

// Lag (in blocks) whose envelope products over a[i], i in [from, to), score
// highest; the first strictly greater score wins. Lags whose overlap covers
// fewer than `min_terms` blocks are skipped. 0 when none qualifies.
// Eight lags are summed at once, one per lane, each lane adding its products
// in block order (lanes outside their overlap add nothing), so every score is
// the same sum as one lag at a time. Four such groups are summed side by
// side, so that four sums are in flight; where every lane of the four groups
// lies inside its overlap, no lane needs masking.
int best_lag(std::span<const float> ea, std::span<const float> eb, std::size_t from, std::size_t to, int max_lag,
             std::size_t min_terms) {
  using vec::f32x8;
  using vec::i32x8;
  constexpr int kLanes = 8;
  constexpr int kGroups = 4;
  constexpr int kSpan = kLanes * kGroups;
  const auto len_b = static_cast<int64_t>(eb.size());
  // B with zeros on both sides, so that every lane's load stays inside even
  // where another group's blocks are summed.
  const int64_t pad = max_lag + 2 * kSpan;
  std::vector<float> padded(static_cast<std::size_t>(len_b + 2 * pad), 0.0f);
  std::copy(eb.begin(), eb.end(), padded.begin() + pad);
  const float* b0 = padded.data() + pad;
  float best = -std::numeric_limits<float>::infinity();
  int best_lag = 0;
  for (int chunk = -max_lag; chunk <= max_lag; chunk += kSpan) {
    // Each lane's overlap: blocks lo .. hi - 1 of A. All products are at
    // least 0, so a masked lane adding +0 leaves its sum as it was.
    i32x8 lo[kGroups]{}, hi[kGroups]{};
    int64_t first = std::numeric_limits<int64_t>::max(), last = 0;
    int64_t inner_lo = 0, inner_hi = std::numeric_limits<int64_t>::max();
    for (int g = 0; g < kGroups; ++g) {
      for (int l = 0; l < kLanes; ++l) {
        const int64_t lag = chunk + g * kLanes + l;
        const int64_t begin = std::max<int64_t>(static_cast<int64_t>(from), -lag);
        const int64_t end = std::max(begin, std::min<int64_t>(static_cast<int64_t>(to), len_b - lag));
        lo[g][l] = static_cast<int32_t>(begin);
        hi[g][l] = static_cast<int32_t>(end);
        if (lag <= max_lag && begin < end) {
          first = std::min(first, begin);
          last = std::max(last, end);
        }
        inner_lo = std::max(inner_lo, begin);
        inner_hi = std::min(inner_hi, end);
      }
    }
    f32x8 score[kGroups]{};
    const auto masked = [&](int64_t i) {
      const i32x8 at = vec::splat<i32x8>(static_cast<int32_t>(i));
      const f32x8 x = vec::broadcast<f32x8>(ea[static_cast<std::size_t>(i)]);
      for (int g = 0; g < kGroups; ++g) {
        const f32x8 product = x * vec::load<f32x8>(b0 + i + chunk + g * kLanes);
        score[g] += vec::zero_where(~((at >= lo[g]) & (at < hi[g])), product);
      }
    };
    inner_lo = std::clamp(inner_lo, first, last);
    inner_hi = std::clamp(inner_hi, inner_lo, last);
    int64_t i = first;
    for (; i < inner_lo; ++i) masked(i);
    for (; i < inner_hi; ++i) {
      const f32x8 x = vec::broadcast<f32x8>(ea[static_cast<std::size_t>(i)]);
      for (int g = 0; g < kGroups; ++g) score[g] += x * vec::load<f32x8>(b0 + i + chunk + g * kLanes);
    }
    for (; i < last; ++i) masked(i);
    for (int g = 0; g < kGroups; ++g) {
      for (int l = 0; l < kLanes; ++l) {
        const int lag = chunk + g * kLanes + l;
        if (lag > max_lag) break;
        if (static_cast<std::size_t>(hi[g][l] - lo[g][l]) < min_terms) continue;
        if (score[g][l] > best) {
          best = score[g][l];
          best_lag = lag;
        }
      }
    }
  }
  return best_lag;
}

}  // namespace

TimestampWindow capped_window(const TimestampWindow& window) {
  TimestampWindow w = window;
  const float a_len = w.track_a_end_sec - w.track_a_start_sec;
  if (a_len > kMaxClipSecs) {
    w.track_b_end_sec = w.track_b_start_sec + (kMaxClipSecs / a_len) * (w.track_b_end_sec - w.track_b_start_sec);
    w.track_a_end_sec = w.track_a_start_sec + kMaxClipSecs;
  }
  return w;
}

std::vector<float> energy_flux(std::span<const float> signal) {
  const std::size_t blocks = (signal.size() + kBlock - 1) / kBlock;
  std::vector<float> envelope(blocks, 0.0f);
  float prev = 0.0f;
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::size_t end = std::min(signal.size(), (k + 1) * kBlock);
    float energy = 0.0f;
    for (std::size_t i = k * kBlock; i < end; ++i) energy += signal[i] * signal[i];
    if (k > 0) {
      const float rise = energy - prev;
      envelope[k] = rise > 0.0f ? rise : 0.0f;  // also 0 for NaN
    }
    prev = energy;
  }
  return envelope;
}

SyncedClips sync_clips(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || b.empty()) return {{a.begin(), a.end()}, {b.begin(), b.end()}, 0};
  const std::vector<float> ea = energy_flux(a);
  const std::vector<float> eb = energy_flux(b);
  const std::size_t m = std::min(ea.size(), kSyncBlocks);
  // A lag counts only when at least half the compared blocks overlap.
  const int lag = best_lag(ea, eb, 0, m, kSyncMaxLag, (m + 1) / 2);
  const int64_t offset = static_cast<int64_t>(lag) * static_cast<int64_t>(kBlock);
  std::size_t start_a = 0, start_b = 0;
  if (offset >= 0) {
    start_b = std::min(static_cast<std::size_t>(offset), b.size());
  } else {
    start_a = std::min(static_cast<std::size_t>(-offset), a.size());
  }
  const std::size_t len = std::min(a.size() - start_a, b.size() - start_b);
  SyncedClips out;
  out.a.assign(a.begin() + static_cast<std::ptrdiff_t>(start_a),
               a.begin() + static_cast<std::ptrdiff_t>(start_a + len));
  out.b.assign(b.begin() + static_cast<std::ptrdiff_t>(start_b),
               b.begin() + static_cast<std::ptrdiff_t>(start_b + len));
  out.offset = offset;
  return out;
}

double tempo_ratio(float tempo_a_bpm, float tempo_b_bpm) {
  if (!(tempo_a_bpm > 0.0f) || !(tempo_b_bpm > 0.0f)) return 1.0;
  const double ta = tempo_a_bpm, tb = tempo_b_bpm;
  const double candidates[] = {tb / ta, 2.0 * tb / ta, tb / (2.0 * ta)};
  double best = 1.0;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const double c : candidates) {
    if (!(c >= 0.8 && c <= 1.25)) continue;
    const double distance = std::fabs(c - 1.0);
    if (distance < best_distance) {
      best_distance = distance;
      best = c;
    }
  }
  return best;
}

OverlapClips make_overlap_clips(std::span<const float> signal_a, std::span<const float> signal_b,
                                const TimestampWindow& window, int32_t shift, float tempo_a_bpm, float tempo_b_bpm,
                                const TaskRunner& tasks, bool transpositions) {
  const TimestampWindow w = capped_window(window);
  const float a_start = w.track_a_start_sec, a_end = w.track_a_end_sec;
  const float b_start = w.track_b_start_sec, b_end = w.track_b_end_sec;

  const std::vector<float> clip_a = cut(signal_a, sample_at(a_start), sample_at(a_end));
  float lead_start = b_start - kMarginSecs;
  if (!(lead_start > 0.0f)) lead_start = 0.0f;
  const std::vector<float> raw_b = cut(signal_b, sample_at(lead_start), sample_at(b_end + kMarginSecs));

  double q = tempo_ratio(tempo_a_bpm, tempo_b_bpm);
  SyncedClips synced = sync_clips(clip_a, stretch_if_needed(raw_b, q));

  // B's tempo is only an estimate: if the clips' last seconds drift apart,
  // nudge the stretch so that both ends meet too.
  for (int round = 0; round < kDriftRounds; ++round) {
    const std::vector<float> ea = energy_flux(synced.a);
    const std::vector<float> eb = energy_flux(synced.b);
    const std::size_t len = std::min(ea.size(), eb.size());
    if (len < kDriftMinBlocks) break;
    const int lag = best_lag(ea, eb, len - kDriftBlocks, len, kDriftMaxLag, 0);
    const int64_t drift = static_cast<int64_t>(lag) * static_cast<int64_t>(kBlock);
    if (std::llabs(drift) < static_cast<int64_t>(kBlock) + 1) break;
    if (synced.a.empty()) break;
    const auto n = static_cast<double>(synced.a.size());
    q = q * n / (n + static_cast<double>(drift));
    synced = sync_clips(clip_a, stretch_if_needed(raw_b, q));
  }

  OverlapClips out;
  const int64_t s = shift;
  const int64_t half = s / 2;
  const std::function<void()> transposed[] = {
      [&] { out.b_transposed = pitch_shift(synced.b, static_cast<double>(norm_shift(s))); },
      [&] { out.a_mid = pitch_shift(synced.a, static_cast<double>(norm_shift(-half))); },
      [&] { out.b_mid = pitch_shift(synced.b, static_cast<double>(norm_shift(s - half))); },
  };
  if (transpositions) run_tasks(transposed, tasks);
  out.a = std::move(synced.a);
  out.b = std::move(synced.b);
  out.sync_offset = synced.offset;

  // Where the window's B start lies inside the stretched B clip.
  const double nominal = static_cast<double>(b_start - lead_start) * kAnalysisRate * q;
  const double e = std::isfinite(nominal) ? std::trunc(nominal) : 0.0;
  out.sync_alignment_ms = static_cast<float>((static_cast<double>(out.sync_offset) - e) / kAnalysisRate * 1000.0);
  return out;
}

}  // namespace quaverly
