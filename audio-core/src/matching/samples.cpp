#include "quaverly/matching/samples.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace quaverly {
namespace {

constexpr uint32_t kTargetZone = 40;     // frames after an anchor
constexpr int kMaxBinDistance = 63;
constexpr std::size_t kTargetsPerAnchor = 5;
constexpr uint32_t kRunGap = 172;        // frames, about 4 s
constexpr float kSecsPerFrame = 512.0f / 22050.0f;
// Chance alignments of unrelated tracks reach about 7 standard deviations
// at the best of the variants tried; real shared audio, even a few seconds
// mixed 12 dB under another recording, stands 14 or more above.
constexpr float kMinVotesAboveChance = 10.0f;
// The same for single peaks at the found offset: over hundreds of unrelated
// pairs, every variant tried, chance stays under about 6; excerpts mixed
// under other audio mostly reach 8 to 20.
constexpr float kMinPeaksConfirming = 5.0f;
constexpr float kMinPeaksAlone = 8.0f;
// Codes of peaks within the spectrum's 1025 bins stay below 2^23; larger
// codes (only from malformed peak lists) are kept out of the index's table
// so it stays small. They could never match a real track's codes anyway.
constexpr uint32_t kMaxIndexedHash = 1u << 24;

bool near_one(float x) { return std::fabs(x - 1.0f) <= 1e-6f; }

// Rounds half away from zero and clamps to the 32-bit range.
uint32_t round_frame(float x) {
  const float r = std::round(x);
  if (!(r >= 0.0f)) return 0;
  if (r >= 4294967040.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

uint16_t round_bin(float x) {
  if (std::isnan(x)) return 65535;
  const float r = std::round(x);
  return static_cast<uint16_t>(std::clamp(r, 0.0f, 65535.0f));
}

std::vector<LandmarkPeak> transform_peaks(std::span<const LandmarkPeak> peaks, const Variant& v) {
  std::vector<LandmarkPeak> out(peaks.size());
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    out[i].frame = round_frame(static_cast<float>(peaks[i].frame) * v.time_scale);
    out[i].bin = round_bin(static_cast<float>(peaks[i].bin) * v.freq_scale);
  }
  return out;
}

uint32_t latest_anchor(std::span<const Landmark> landmarks) {
  uint32_t latest = 0;
  for (const auto& l : landmarks) latest = std::max(latest, l.frame);
  return latest;
}

// Replaces `best` when `trial` is detected and best is not, or has the same
// status and strictly more landmarks.
bool better(const SampleMatch& trial, const SampleMatch& best) {
  if (trial.detected != best.detected) return trial.detected;
  return trial.landmarks > best.landmarks;
}

}  // namespace

std::vector<Landmark> landmark_hashes(std::span<const LandmarkPeak> peaks, int q) {
  std::vector<Landmark> out;
  out.reserve(peaks.size() * 3);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    const uint32_t t1 = peaks[i].frame;
    const int f1 = peaks[i].bin;
    std::size_t targets = 0;
    for (std::size_t j = i + 1; j < peaks.size() && targets < kTargetsPerAnchor; ++j) {
      const uint32_t t2 = peaks[j].frame;
      if (t2 <= t1) continue;
      if (t2 - t1 > kTargetZone) break;
      const int df = static_cast<int>(peaks[j].bin) - f1;
      if (std::abs(df) > kMaxBinDistance) continue;
      const uint32_t dt = t2 - t1;
      const uint32_t hash = (dt >> q) | ((static_cast<uint32_t>(df + 63) >> q) << 6) |
                            ((static_cast<uint32_t>(f1) >> q) << 13);
      out.push_back({hash, t1});
      ++targets;
    }
  }
  return out;
}

HashIndex build_hash_index(std::vector<Landmark> landmarks) {
  HashIndex index;
  uint32_t max_hash = 0;
  for (const auto& l : landmarks) {
    if (l.hash < kMaxIndexedHash) max_hash = std::max(max_hash, l.hash);
  }
  if (!landmarks.empty()) {
    // Counting sort into flat arrays keeps each code's frames in landmark
    // order, with no per-code allocation.
    index.starts.assign(static_cast<std::size_t>(max_hash) + 2, 0);
    for (const auto& l : landmarks) {
      if (l.hash <= max_hash) ++index.starts[l.hash + 1];
    }
    for (std::size_t c = 1; c < index.starts.size(); ++c) index.starts[c] += index.starts[c - 1];
    index.frames.resize(index.starts.back());
    std::vector<uint32_t> fill(index.starts.begin(), index.starts.end() - 1);
    for (const auto& l : landmarks) {
      if (l.hash <= max_hash) index.frames[fill[l.hash]++] = l.frame;
    }
  }
  index.landmarks = std::move(landmarks);
  return index;
}

namespace {

struct Hit {
  int32_t offset;  // tA - tB
  uint32_t tb;
};

// Mean and standard deviation of the counts at the offsets that chance
// fills, against which a found offset's count is measured.
struct Background {
  double sum = 0.0, sq = 0.0;
  std::size_t n = 0;
  void add(double c) {
    sum += c;
    sq += c * c;
    ++n;
  }
  double mean() const { return sum / static_cast<double>(n); }
  double sd() const { return std::sqrt(std::max(sq / static_cast<double>(n) - mean() * mean(), 0.0)); }
};

// One variant's match with what its detection was decided on.
struct Scored {
  SampleMatch match;
  int64_t offset = 0;  // transformed A frame - B frame
  // Enough landmarks, in a tight enough run, to be worth confirming on the
  // peaks even though the landmark rule alone does not detect it.
  bool candidate = false;
};

// B's peaks over a stretch of frames, each widened to the 3 x 3 cells around
// it, one bit per cell, so that a lookup is one test.
class PeakMap {
 public:
  PeakMap(std::span<const LandmarkPeak> peaks, uint32_t lo, uint32_t hi) : lo_(lo), frames_(hi - lo + 1) {
    bits_.assign(static_cast<std::size_t>(frames_) * kWords, 0);
    for (const auto& p : peaks) {
      if (p.frame + 1 < lo || p.frame > hi + 1 || p.bin >= kBins) continue;
      for (int64_t f = int64_t{p.frame} - 1; f <= int64_t{p.frame} + 1; ++f) {
        if (f < lo || f > hi) continue;
        const std::size_t row = static_cast<std::size_t>(f - lo) * kWords;
        for (int k = std::max(int{p.bin} - 1, 0); k <= std::min(int{p.bin} + 1, int{kBins} - 1); ++k) {
          bits_[row + static_cast<std::size_t>(k) / 64] |= uint64_t{1} << (k % 64);
        }
      }
    }
  }
  // Whether a peak of B lies within one frame and one bin of (frame, bin).
  bool near(int64_t frame, uint16_t bin) const {
    const int64_t f = frame - lo_;
    if (f < 0 || f >= frames_ || bin >= kBins) return false;
    return (bits_[static_cast<std::size_t>(f) * kWords + bin / 64] >> (bin % 64)) & 1u;
  }

 private:
  static constexpr uint16_t kBins = 512;
  static constexpr std::size_t kWords = kBins / 64;
  int64_t lo_;
  int64_t frames_;
  std::vector<uint64_t> bits_;
};

constexpr int kConfirmShift = 256;  // frames each way, about 6 s

// How far the count of A's peaks (transformed, in frame order) that meet a
// peak of B over B's stretch [lo, hi] at the found offset stands above the
// counts at other offsets, in standard deviations of those. Every peak
// counts here, not only pairs of them, so an excerpt that keeps a fraction
// of its peaks under other audio keeps that fraction, not its square, and
// chance is measured on the very stretch and peaks that matched.
float peaks_above_chance(std::span<const LandmarkPeak> a_moved, std::span<const LandmarkPeak> b, int64_t offset,
                         uint32_t lo, uint32_t hi) {
  if (hi < lo) return 0.0f;  // a stretch past the frame range: nothing to confirm
  const PeakMap map(b, lo, hi);
  std::array<uint32_t, 2 * kConfirmShift + 1> count{};
  for (int d = -kConfirmShift; d <= kConfirmShift; ++d) {
    const int64_t shift = offset + d;
    const auto first = std::lower_bound(a_moved.begin(), a_moved.end(), int64_t{lo} + shift,
                                        [](const LandmarkPeak& p, int64_t f) { return int64_t{p.frame} < f; });
    uint32_t n = 0;
    for (auto it = first; it != a_moved.end() && int64_t{it->frame} - shift <= hi; ++it) {
      n += map.near(int64_t{it->frame} - shift, it->bin);
    }
    count[static_cast<std::size_t>(d + kConfirmShift)] = n;
  }
  // Each offset with its neighbours, as the found one is taken.
  const auto around = [&](int d) {
    const auto i = static_cast<std::size_t>(d + kConfirmShift);
    return std::max({count[i - 1], count[i], count[i + 1]});
  };
  Background other;
  for (int d = -kConfirmShift + 1; d < kConfirmShift; ++d) {
    if (d < -3 || d > 3) other.add(around(d));
  }
  const double mean = other.mean();
  // Counts this small follow Poisson's law at best.
  return static_cast<float>((around(0) - mean) / std::max({other.sd(), std::sqrt(mean), 1.0}));
}

// Sorts landmarks by code (two 12-bit radix passes), so that the lookups
// walk B's index in order instead of jumping through it.
void sort_by_hash(std::vector<Landmark>& items, std::vector<Landmark>& tmp) {
  constexpr int kBits = 12;
  constexpr uint32_t kBuckets = 1u << kBits;
  tmp.resize(items.size());
  std::vector<uint32_t> count(kBuckets);
  for (int pass = 0; pass < 2; ++pass) {
    const int shift = pass * kBits;
    std::fill(count.begin(), count.end(), 0);
    for (const auto& l : items) ++count[(l.hash >> shift) & (kBuckets - 1)];
    uint32_t sum = 0;
    for (auto& c : count) {
      const uint32_t n = c;
      c = sum;
      sum += n;
    }
    for (const auto& l : items) tmp[count[(l.hash >> shift) & (kBuckets - 1)]++] = l;
    items.swap(tmp);
  }
}

// How far the votes for the best offset stand above the counts that every
// other offset of the same stretch of B collects, in standard deviations of
// those counts. Chance alignments of two musical tracks pile up at many
// offsets at once (repeated notes and chords), so the spread of the other
// offsets, not a fixed count, says what chance can reach.
float votes_above_chance(std::span<const Landmark> keyed, const HashIndex& b, int64_t best, uint32_t votes,
                         uint32_t tb_lo, uint32_t tb_hi) {
  uint32_t a_lo = std::numeric_limits<uint32_t>::max(), a_hi = 0;
  for (const auto& l : keyed) {
    a_lo = std::min(a_lo, l.frame);
    a_hi = std::max(a_hi, l.frame);
  }
  const int64_t base = static_cast<int64_t>(a_lo) - tb_hi;
  const std::size_t span = static_cast<std::size_t>(static_cast<int64_t>(a_hi) - tb_lo - base + 2);
  std::vector<uint32_t> count(span, 0);
  for (const auto& la : keyed) {
    for (uint32_t tb : b.lookup(la.hash)) {
      if (tb >= tb_lo && tb <= tb_hi) ++count[static_cast<std::size_t>(static_cast<int64_t>(la.frame) - tb - base)];
    }
  }
  // Pairs of neighbouring offsets, as the votes count them; the best
  // offset's own neighbourhood is left out.
  Background other;
  for (std::size_t s = 0; s + 1 < span; ++s) {
    const int64_t offset = static_cast<int64_t>(s) + base;
    if (offset >= best - 2 && offset <= best + 2) continue;
    other.add(static_cast<double>(count[s]) + count[s + 1]);
  }
  if (other.n == 0) return std::numeric_limits<float>::infinity();
  return static_cast<float>((static_cast<double>(votes) - other.mean()) / std::max(other.sd(), 1e-6));
}

}  // namespace

namespace {

Scored score_landmarks(std::span<const Landmark> a, const HashIndex& b, const Variant& variant, bool coarse) {
  Scored scored;
  SampleMatch& result = scored.match;
  result.speed = variant.speed;
  result.semitones = variant.semitones;

  // Pairs (A landmark, B frame) sharing a code are visited in code order so
  // the lookups walk B's index forwards; only offset counts and B frames are
  // used, so the visiting order does not change the result.
  const std::size_t indexed = b.starts.empty() ? 0 : b.starts.size() - 1;
  std::vector<Landmark> keyed;
  keyed.reserve(a.size());
  for (const auto& l : a) {
    if (l.hash < indexed) keyed.push_back(l);
  }
  std::vector<Landmark> tmp;
  sort_by_hash(keyed, tmp);
  if (keyed.empty() || b.landmarks.empty()) return scored;

  // The offset histogram, filled during the join. Offsets lie within the
  // frame ranges' difference, plus one slot on each side.
  uint32_t a_lo = std::numeric_limits<uint32_t>::max(), a_hi = 0;
  for (const auto& l : keyed) {
    a_lo = std::min(a_lo, l.frame);
    a_hi = std::max(a_hi, l.frame);
  }
  uint32_t b_lo = std::numeric_limits<uint32_t>::max(), b_hi = 0;
  for (const auto& l : b.landmarks) {
    b_lo = std::min(b_lo, l.frame);
    b_hi = std::max(b_hi, l.frame);
  }
  const int64_t base = static_cast<int64_t>(a_lo) - b_hi - 1;
  std::vector<uint32_t> count(static_cast<std::size_t>(static_cast<int64_t>(a_hi) - b_lo - base + 2), 0);
  uint64_t matches = 0;
  for (const auto& la : keyed) {
    const auto frames = b.lookup(la.hash);
    const int64_t slot = static_cast<int64_t>(la.frame) - base;
    for (uint32_t tb : frames) ++count[static_cast<std::size_t>(slot - tb)];
    matches += frames.size();
  }
  if (matches == 0) return scored;

  std::size_t distinct = 0;
  uint64_t best_support = 0;
  std::size_t best_slot = 0;
  for (std::size_t s = 1; s + 1 < count.size(); ++s) {
    if (count[s] == 0) continue;
    ++distinct;
    const uint64_t support = uint64_t{count[s - 1]} + count[s] + count[s + 1];
    if (support > best_support) {
      best_support = support;
      best_slot = s;
    }
  }
  const int64_t best = static_cast<int64_t>(best_slot) + base;
  const float noise = static_cast<float>(matches) / static_cast<float>(distinct);

  // Inliers within one frame of the best offset (a second join), ordered by
  // B's frame. Their order among equal B frames does not affect anything.
  std::vector<Hit> inliers;
  inliers.reserve(best_support);
  for (const auto& la : keyed) {
    for (uint32_t tb : b.lookup(la.hash)) {
      const int64_t off = static_cast<int64_t>(la.frame) - tb;
      if (off >= best - 1 && off <= best + 1) inliers.push_back({static_cast<int32_t>(off), tb});
    }
  }
  std::sort(inliers.begin(), inliers.end(), [](const Hit& x, const Hit& y) { return x.tb < y.tb; });

  // The longest run without a gap of more than 172 frames in B.
  std::size_t run_start = 0, run_len = 0;
  for (std::size_t s = 0; s < inliers.size();) {
    std::size_t e = s + 1;
    while (e < inliers.size() && inliers[e].tb - inliers[e - 1].tb <= kRunGap) ++e;
    if (e - s > run_len) {
      run_start = s;
      run_len = e - s;
    }
    s = e;
  }
  const std::span<const Hit> run(inliers.data() + run_start, run_len);

  result.landmarks = static_cast<uint32_t>(run_len);
  result.b_start_frame = run.front().tb;
  result.b_end_frame = run.back().tb + kTargetZone;
  const auto to_a = [&](uint32_t b_frame) {
    const int64_t f = std::max<int64_t>(static_cast<int64_t>(b_frame) + best, 0);
    return static_cast<uint32_t>(static_cast<float>(f) / variant.time_scale);
  };
  result.a_start_frame = to_a(result.b_start_frame);
  result.a_end_frame = to_a(result.b_end_frame);

  // B's landmarks are in frame order, so the ones in the stretch are a range.
  const auto& bl = b.landmarks;
  const auto first = std::lower_bound(bl.begin(), bl.end(), result.b_start_frame,
                                      [](const Landmark& l, uint32_t f) { return l.frame < f; });
  const auto last = std::upper_bound(bl.begin(), bl.end(), result.b_end_frame,
                                     [](uint32_t f, const Landmark& l) { return f < l.frame; });
  const auto in_stretch = static_cast<float>(std::max<std::ptrdiff_t>(1, last - first));
  const float ratio = static_cast<float>(run_len) / in_stretch;
  result.ratio = std::isnan(ratio) ? 1.0f : std::min(ratio, 1.0f);

  double mean = 0.0;
  for (const auto& x : run) mean += x.offset;
  mean /= static_cast<double>(run_len);
  double var = 0.0;
  for (const auto& x : run) var += (x.offset - mean) * (x.offset - mean);
  const float spread = static_cast<float>(std::sqrt(var / static_cast<double>(run_len)));

  uint32_t at_best = 0, below = 0, above = 0;
  for (const auto& x : run) {
    if (x.offset == best) ++at_best;
    else if (x.offset == best - 1) ++below;
    else if (x.offset == best + 1) ++above;
  }
  const uint32_t votes = std::max(at_best + below, at_best + above);

  uint32_t min_votes = coarse ? 40 : 20;
  uint32_t min_candidate_votes = coarse ? 15 : 10;
  const float latest_a = static_cast<float>(latest_anchor(a)) * kSecsPerFrame;
  const float latest_b = static_cast<float>(latest_anchor(bl)) * kSecsPerFrame;
  if (latest_a < 35.0f || latest_b < 35.0f || bl.empty()) {
    min_votes = (min_votes * 3 + 1) / 2;
    min_candidate_votes = (min_candidate_votes * 3 + 1) / 2;
  }

  const float stretch_secs = static_cast<float>(result.b_end_frame - result.b_start_frame) * kSecsPerFrame;
  const bool shaped = spread <= (coarse ? 0.9f : 0.6f) && noise * 6.0f <= static_cast<float>(votes) && stretch_secs >= 2.0f;
  scored.candidate = shaped && votes >= min_candidate_votes;
  result.detected = shaped && votes >= min_votes;
  if (result.detected) {
    const float z = votes_above_chance(keyed, b, best, votes, run.front().tb, run.back().tb);
    result.detected = z >= kMinVotesAboveChance;
  }
  scored.offset = best;
  return scored;
}

}  // namespace

SampleMatch match_landmarks(std::span<const Landmark> a, const HashIndex& b, const Variant& variant, bool coarse) {
  return score_landmarks(a, b, variant, coarse).match;
}

std::vector<Variant> sample_variants() {
  std::vector<Variant> v;
  v.push_back({1.0f, 1.0f, 1.0f, 0.0f});
  for (float r = 0.6f; r <= 1.605f; r *= 1.02f) {
    if (std::fabs(r - 1.0f) > 0.01f) v.push_back({1.0f / r, r, r, 12.0f * std::log2(r)});
  }
  for (int s : {-6, -5, -4, -3, -2, -1, 1, 2, 3, 4, 5, 6}) {
    v.push_back({1.0f, std::exp2(static_cast<float>(s) / 12.0f), 1.0f, static_cast<float>(s)});
  }
  for (float r = 0.8f; r <= 1.255f; r *= 1.03f) {
    if (std::fabs(r - 1.0f) > 0.01f) v.push_back({1.0f / r, 1.0f, r, 0.0f});
  }
  return v;
}

SampleMatch detect_shared_recording(std::span<const LandmarkPeak> a, std::span<const LandmarkPeak> b) {
  const HashIndex fine = build_hash_index(landmark_hashes(b, 0));
  const HashIndex coarse = build_hash_index(landmark_hashes(b, 1));
  const std::vector<Landmark> a_fine = landmark_hashes(a, 0);

  // Peak picking lists peaks in frame order, and scaling keeps that order;
  // only a list from elsewhere needs sorting before the confirmation.
  const auto by_frame = [](const LandmarkPeak& x, const LandmarkPeak& y) { return x.frame < y.frame; };
  const bool a_in_frame_order = std::is_sorted(a.begin(), a.end(), by_frame);
  // A variant is detected when its landmarks pass their rule and its peaks
  // confirm it, or when its landmarks are too few for that rule but its
  // peaks alone stand far above chance.
  const auto judge = [&](const Variant& v, bool fine_codes) {
    std::vector<LandmarkPeak> moved;
    if (!fine_codes) moved = transform_peaks(a, v);
    Scored sc = fine_codes ? score_landmarks(a_fine, fine, v, false)
                           : score_landmarks(landmark_hashes(moved, 1), coarse, v, true);
    if (!sc.match.detected && !sc.candidate) return sc.match;
    // The identity variant reads A's own peaks, copied only to be sorted.
    std::span<const LandmarkPeak> peaks = fine_codes ? a : std::span<const LandmarkPeak>(moved);
    if (!a_in_frame_order) {
      if (fine_codes) moved.assign(a.begin(), a.end());
      std::stable_sort(moved.begin(), moved.end(), by_frame);
      peaks = moved;
    }
    const float z = peaks_above_chance(peaks, b, sc.offset, sc.match.b_start_frame, sc.match.b_end_frame);
    sc.match.detected = z >= (sc.match.detected ? kMinPeaksConfirming : kMinPeaksAlone);
    return sc.match;
  };
  const auto run = [&](const Variant& v) {
    return judge(v, near_one(v.time_scale) && near_one(v.freq_scale));
  };

  const std::vector<Variant> variants = sample_variants();
  std::vector<SampleMatch> tried;
  tried.reserve(variants.size());
  SampleMatch best;
  bool best_is_identity = true;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    tried.push_back(run(variants[i]));
    const SampleMatch& m = tried.back();
    if (i == 0) {
      best = m;
      continue;
    }
    bool replace = false;
    if (m.detected != best.detected) {
      replace = m.detected;
    } else {
      const float held = static_cast<float>(best.landmarks) * (best_is_identity && best.detected ? 1.5f : 1.0f);
      replace = static_cast<float>(m.landmarks) > held;
    }
    if (replace) {
      best = m;
      best_is_identity = false;
    }
  }

  // Refine a speed or tempo change in steps of 0.25 %.
  if (std::fabs(best.speed - 1.0f) > 1e-6f) {
    const float base_speed = best.speed;
    const bool pitched = best.semitones != 0.0f;
    for (int j = -8; j <= 8; ++j) {
      const float r = base_speed * std::pow(1.0025f, static_cast<float>(j));
      const Variant v{1.0f / r, pitched ? r : 1.0f, r, pitched ? 12.0f * std::log2(r) : 0.0f};
      const SampleMatch m = judge(v, false);
      if (better(m, best)) best = m;
    }
  }

  if (outweighed_by_competitor(tried, best)) best.detected = false;
  return best;
}

bool outweighed_by_competitor(std::span<const SampleMatch> tried, const SampleMatch& best) {
  // Only a variant that itself stands out from chance competes. Undetected
  // variants collect chance landmarks over long stretches, most of all the
  // fast and raised ones whose squeezed peaks meet more of B's codes, and
  // used to outnumber real slowed-down or lowered samples.
  uint32_t competitor = 0;
  for (const auto& m : tried) {
    const bool far = std::fabs(m.speed / best.speed - 1.0f) > 0.04f || std::fabs(m.semitones - best.semitones) > 1.0f;
    if (far && m.detected) competitor = std::max(competitor, m.landmarks);
  }
  const bool identity = best.speed == 1.0f && best.semitones == 0.0f;
  return !identity && static_cast<float>(competitor) * 1.2f > static_cast<float>(best.landmarks);
}

}  // namespace quaverly
