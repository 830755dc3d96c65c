/*
 * Turns spectrogram frames into tempo, onset and beat-pattern measurements and scores how well two
 * tracks fit rhythmically. analyse_rhythm sums the rises between neighbouring frames into an onset
 * envelope, normalises it, then takes autocorrelation and tempo from it; compare_rhythm works on
 * two such profiles. A second path starts at band_onset_envelopes, whose result goes with a tempo
 * into drum_pattern, and pattern_similarity compares two of those patterns. The functions share no
 * mutable state, and input too short or degenerate to measure gives neutral results such as 120
 * BPM, zeros or an empty list.
 */
#include "quaverly/features/rhythm.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>

#include "avx2_clones.hpp"
#include "vec.hpp"

namespace quaverly {
namespace {

constexpr float kFramesPerSecond = kFramesPerMinute / 60.0f;
// Autocorrelation lags of 200 down to 60 BPM.
const std::size_t kMinLag = static_cast<std::size_t>(std::floor(kFramesPerMinute / 200.0f));  // 12
const std::size_t kMaxLag = static_cast<std::size_t>(std::ceil(kFramesPerMinute / 60.0f));    // 44
// Longest lag of the tempo search: four beats at 60 BPM, plus two.
const std::size_t kTempoLags = static_cast<std::size_t>(std::ceil(4.0f * kFramesPerSecond)) + 2;  // 175
// Number of zeros returned for a stretch too short to analyse. A normal profile has 44 - 12 + 1 =
// 33 values; compare_rhythm multiplies just the common length, so the two may differ.
constexpr std::size_t kShortStretchLags = 40;
constexpr std::size_t kMinBandFrames = 8;
constexpr std::size_t kSteps = 16;
constexpr std::size_t kBands = 3;

struct Band {
  float low_hz;
  float high_hz;
};
// The order here fixes the order of the envelopes and of the rows in a DrumPattern. Content from
// 2000 to 5000 Hz belongs to no band.
constexpr std::array<Band, kBands> kBandLimits = {{{30.0f, 150.0f}, {150.0f, 2000.0f}, {5000.0f, 10000.0f}}};

struct Relation {
  float ratio;
  const char* label;
};
// Ratios are tempo B divided by tempo A. "Same beat" must stay first, because compare_rhythm takes
// entry 0 as its starting guess and searches from entry 1.
constexpr std::array<Relation, 9> kRelations = {{
    {1.0f, "Same beat"},
    {2.0f, "Track B in double time"},
    {0.5f, "Track B in half time"},
    {4.0f, "Track B four times as fast"},
    {0.25f, "Track B a quarter as fast"},
    {1.5f, "3 against 2 (triplet feel)"},
    {0.66667f, "2 against 3 (triplet feel)"},
    {1.33333f, "4 against 3"},
    {0.75f, "3 against 4"},
}};

// Linear interpolation of v at x >= 0; 0 when floor(x) + 1 is past the end.
float interpolate_at(std::span<const float> v, float x) {
  const auto lo = static_cast<std::size_t>(x);
  if (lo + 1 >= v.size()) return 0.0f;
  const float frac = x - static_cast<float>(lo);
  return v[lo] + (v[lo + 1] - v[lo]) * frac;
}

// std::max(NaN, 1.0f) returns NaN, so a tempo has to pass through here before its lower limit of 1
// can work as a divisor guard.
float one_if_nan(float x) { return std::isnan(x) ? 1.0f : x; }

// Text beyond 319 characters is cut off, still terminated. The arguments must match the pattern's
// conversions, since nothing checks them here.
std::string format(const char* pattern, auto... args) {
  char buf[320];
  std::snprintf(buf, sizeof buf, pattern, args...);
  return buf;
}

// Scores each candidate tempo by how strongly the smoothed envelope repeats after one, two, three
// and four beats. Below 87 frames, about two seconds, there is too little to search and 120 is
// returned.
float estimate_tempo(std::span<const float> z) {
  const std::size_t n = z.size();
  if (n < kTempoLags / 2) return 120.0f;
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The first and last values stand in for their missing neighbours, so the smoothing weights
    // still add up to 1 at the ends.
    const float before = z[i == 0 ? 0 : i - 1];
    const float after = z[i + 1 < n ? i + 1 : n - 1];
    s[i] = 0.25f * before + 0.5f * z[i] + 0.25f * after;
  }
  const std::size_t lags = std::min(n - 1, kTempoLags) + 1;
  std::vector<float> r(lags);
  for (std::size_t lag = 0; lag < lags; ++lag) {
    float sum = 0.0f;
    for (std::size_t i = 0; i + lag < n; ++i) sum += s[i] * s[i + lag];
    // Dividing by the number of pairs keeps long lags, which have fewer products, comparable with
    // short ones.
    r[lag] = sum / static_cast<float>(n - lag);
  }

  float best = -std::numeric_limits<float>::infinity();
  float best_bpm = 120.0f;
  // 561 candidates in quarter steps, from 60 to 60 + 0.25 * 560 = 200 BPM.
  for (int step = 0; step <= 560; ++step) {
    const float bpm = 60.0f + 0.25f * static_cast<float>(step);
    const float lag = kFramesPerMinute / bpm;
    // Multiples of the lag that lie beyond the computed table add 0, which happens on short input.
    // With a full table even four beats at 60 BPM fit.
    const float score = interpolate_at(r, lag) + 0.5f * interpolate_at(r, 2.0f * lag) +
                        interpolate_at(r, 3.0f * lag) / 3.0f + 0.25f * interpolate_at(r, 4.0f * lag);
    const float octaves = std::log2(bpm / 120.0f);
    // A mild preference for tempos near 120: the weight is 1 at 120 BPM and about 0.80 at 60 BPM,
    // one octave away, and it cannot fall below 0.5.
    const float weight = 0.5f + 0.5f * std::exp(-0.5f * octaves * octaves);
    if (weight * score > best) {  // ties keep the slower tempo
      best = weight * score;
      best_bpm = bpm;
    }
  }
  return best_bpm;
}

// out[f] = sum over bins of max(0, frame f + 1 - frame f), for the F + 1
// frames that follow each other from `rows`.
template <std::size_t F>
void flux_of(const float* rows, float* out) {
  // `rows` must point at (F + 1) * kBins consecutive floats. Each frame pair has its own running
  // sum, so handling four pairs together gives the same additions, in the same order, as handling
  // them singly.
  std::array<float, F> flux{};
  for (std::size_t k = 0; k < kBins; ++k) {
    // With 0.0f as the first argument, std::max returns 0 when the difference is NaN, so such a
    // bin adds nothing.
    for (std::size_t f = 0; f < F; ++f) flux[f] += std::max(0.0f, rows[(f + 1) * kBins + k] - rows[f * kBins + k]);
  }
  std::copy(flux.begin(), flux.end(), out);
}

}  // namespace

// Folds a tempo by octaves into 75 to 150 BPM, both ends included: 60 becomes 120 and 174 becomes
// 87. Zero, negative and NaN tempos also give 120; doubling zero would loop forever.
float apparent_tempo(float bpm) {
  // Infinity would never halve into range.
  if (!(bpm > 0.0f) || !std::isfinite(bpm)) return 120.0f;
  while (bpm < 75.0f) bpm *= 2.0f;
  while (bpm > 150.0f) bpm *= 0.5f;
  return bpm;
}

// Measures frames start to end, end excluded. Both limits are clamped, so a range outside the
// spectrogram or a reversed one becomes empty and takes the short return, leaving the envelope and
// tempo at their defaults.
RhythmProfile analyse_rhythm(const Spectrogram& spec, std::size_t start, std::size_t end) {
  end = std::min(end, spec.n_frames);
  start = std::min(start, end);
  const std::size_t n = end - start;
  RhythmProfile profile;
  if (n < 2) {
    profile.autocorrelation.assign(kShortStretchLags, 0.0f);
    return profile;
  }

  // Spectral flux on linear magnitudes, four frames side by side where there
  // are four (independent sums, each added in bin order).
  std::vector<float> o(n, 0.0f);
  // Entry 0 stays 0 because the first frame of the range has no predecessor inside it.
  std::size_t t = 1;
  // Each call reads five frames through one pointer, which relies on frames lying back to back.
  // For n = 10 the blocks start at t = 1 and 5, and the loop below handles t = 9.
  for (; t + 4 <= n; t += 4) flux_of<4>(spec.frame(start + t - 1).data(), o.data() + t);
  for (; t < n; ++t) flux_of<1>(spec.frame(start + t - 1).data(), o.data() + t);
  float mean = 0.0f;
  for (float v : o) mean += v;
  mean /= static_cast<float>(n);
  float var = 0.0f;
  for (float v : o) var += (v - mean) * (v - mean);
  float sigma = std::sqrt(var / static_cast<float>(n));
  // A constant envelope, such as silence, has zero deviation; the floor keeps the division below
  // defined.
  if (std::isnan(sigma) || sigma < 1e-6f) sigma = 1e-6f;
  for (float& v : o) v = (v - mean) / sigma;

  profile.autocorrelation.assign(kMaxLag - kMinLag + 1, 0.0f);
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    // Lags that do not fit in the range keep their 0, so the vector has the same length for every
    // range of two or more frames.
    if (n <= lag) continue;
    float sum = 0.0f;
    for (std::size_t i = 0; i + lag < n; ++i) sum += o[i] * o[i + lag];
    profile.autocorrelation[lag - kMinLag] = sum / static_cast<float>(n - lag);
  }
  // Must come before the move on the next line, which empties `o`.
  profile.tempo_bpm = estimate_tempo(o);
  profile.onset_envelope = std::move(o);
  return profile;
}

// Gives one envelope per band, each scaled to its own peak so that a loud band does not outweigh a
// quiet one. Fewer than 8 frames give an empty list, which drum_pattern accepts.
QUAVERLY_AVX2_CLONES std::vector<std::vector<float>> band_onset_envelopes(const Spectrogram& spec) {
  const std::size_t n = spec.n_frames;
  if (n < kMinBandFrames) return {};
  const float bin_width = static_cast<float>(spec.sample_rate) / static_cast<float>(spec.n_fft);
  const std::size_t top_bin = std::min<std::size_t>(kBins - 1, spec.n_fft / 2);

  // The bands' bins side by side in one buffer, so each frame is read once.
  std::array<std::size_t, kBands> first{};
  std::array<std::size_t, kBands + 1> at{};
  for (std::size_t b = 0; b < kBands; ++b) {
    const auto lo = std::min(static_cast<std::size_t>(kBandLimits[b].low_hz / bin_width), top_bin);
    const auto hi = std::min(static_cast<std::size_t>(kBandLimits[b].high_hz / bin_width), top_bin);
    first[b] = lo;
    // Band b occupies columns at[b] up to at[b + 1] of each row. A band lying wholly above the top
    // bin has both limits clamped to it, gets width 0 and yields a zero envelope.
    at[b + 1] = at[b] + (hi > lo ? hi - lo : 0);
  }
  // Four frames at a time: row 0 holds the frame before them, rows 1..4 the
  // four, so the four rises are four independent sums (each still added in
  // bin order).
  constexpr std::size_t kBlock = 4;
  const std::size_t width = at[kBands];
  std::vector<float> rows((kBlock + 1) * width, 0.0f);
  std::vector<std::vector<float>> envelopes(kBands, std::vector<float>(n, 0.0f));
  for (std::size_t t0 = 0; t0 < n; t0 += kBlock) {
    const std::size_t count = std::min(kBlock, n - t0);
    for (std::size_t f = 0; f < count; ++f) {
      const auto frame = spec.frame(t0 + f);
      float* row = rows.data() + (f + 1) * width;
      for (std::size_t b = 0; b < kBands; ++b) {
        vec::log_one_plus_scaled(frame.data() + first[b], row + at[b], at[b + 1] - at[b], 100.0f);
      }
    }
    for (std::size_t b = 0; b < kBands; ++b) {
      std::array<float, kBlock> rise{};
      for (std::size_t i = at[b]; i < at[b + 1]; ++i) {
        for (std::size_t f = 0; f < kBlock; ++f) {
          const float d = rows[(f + 1) * width + i] - rows[f * width + i];
          rise[f] += d > 0.0f ? d : 0.0f;  // a NaN difference adds nothing
        }
      }
      // In a short last block the rows past `count` still hold values from the block before, so
      // their rises are computed but must not be stored.
      for (std::size_t f = 0; f < count; ++f) {
        // Frame 0 was compared with the zero-filled row 0, which would show its whole content as
        // an onset, so it is left at 0.
        if (t0 + f > 0) envelopes[b][t0 + f] = rise[f];
      }
    }
    // The last frame of this block becomes the predecessor of the next one. Without this copy the
    // first rise of each later block would be measured against the wrong frame.
    std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(count * width), width, rows.begin());
  }
  for (auto& e : envelopes) {
    // The floor avoids 0 / 0 for a silent band, which stays at zero.
    float peak = 1e-9f;
    for (float v : e) peak = std::max(peak, v);
    for (float& v : e) v /= peak;
  }
  return envelopes;
}

// Folds the envelopes onto a 16-step grid of four beats, one row per band. It first finds the beat
// phase that collects the most onset energy, then adds every sixteenth step into its column.
// Unusable input gives an all-zero pattern.
DrumPattern drum_pattern(std::span<const std::vector<float>> envelopes, std::size_t frame_count, float tempo_bpm) {
  DrumPattern pattern{};
  const float period = kFramesPerMinute / tempo_bpm;
  // A beat shorter than one frame cannot be laid on the frame grid (and an
  // infinite tempo would never advance it).
  if (frame_count < kMinBandFrames || !(tempo_bpm > 0.0f) || !(period >= 1.0f)) return pattern;
  const std::size_t bands = std::min(envelopes.size(), kBands);
  // Missing time at the end of a short envelope counts as silence instead of being read out of
  // bounds.
  auto value = [&](std::size_t band, std::size_t t) {
    const auto& env = envelopes[band];
    return t < env.size() ? env[t] : 0.0f;
  };

  std::vector<float> summed(frame_count, 0.0f);
  for (std::size_t t = 0; t < frame_count; ++t) {
    for (std::size_t b = 0; b < bands; ++b) summed[t] += value(b, t);
  }

  const float last = static_cast<float>(frame_count - 1);
  float best = -std::numeric_limits<float>::infinity();
  float phase = 0.0f;
  for (std::size_t step = 0;; ++step) {
    const float phi = 0.25f * static_cast<float>(step);
    if (!(phi < period)) break;
    float score = 0.0f;
    for (std::size_t k = 0;; ++k) {
      // Multiplying by k, rather than adding the period repeatedly, keeps rounding errors from
      // building up along a long track.
      const float x = phi + static_cast<float>(k) * period;
      if (!(x < last)) break;
      score += interpolate_at(summed, x);
    }
    // The strict comparison keeps the earliest phase on a tie, so a silent track gets phase 0.
    if (score > best) {
      best = score;
      phase = phi;
    }
    // Every later phase lies past the last frame and sums nothing, so it
    // cannot beat this one: stop instead of walking a very long period.
    if (phi >= last) break;
  }

  const float sixteenth = period / 4.0f;
  for (std::size_t j = 0;; ++j) {
    const float x = phase + static_cast<float>(j) * sixteenth;
    if (!(x < last)) break;
    const auto r = static_cast<std::ptrdiff_t>(std::round(x));
    // Column 0 is the first beat found, not necessarily the first beat of a bar;
    // pattern_similarity makes up for that by trying rotations.
    const std::size_t column = j % kSteps;
    for (std::size_t b = 0; b < bands; ++b) {
      float v = 0.0f;
      // Taking the largest of three neighbouring frames tolerates an onset one frame off the
      // rounded grid position.
      for (std::ptrdiff_t u = r - 1; u <= r + 1; ++u) {
        if (u < 0 || u >= static_cast<std::ptrdiff_t>(frame_count)) continue;
        v = std::max(v, value(b, static_cast<std::size_t>(u)));
      }
      pattern[b * kSteps + column] += v;
    }
  }
  for (std::size_t b = 0; b < kBands; ++b) {
    float* row = pattern.data() + b * kSteps;
    const float peak = *std::max_element(row, row + kSteps);
    if (peak > 1e-9f) {
      for (std::size_t c = 0; c < kSteps; ++c) row[c] /= peak;
    }
  }
  return pattern;
}

// Cosine similarity of the two patterns after removing each row's mean, taking the best of four
// rotations by whole beats. Flat or empty patterns have nothing left after centring and score 0.
float pattern_similarity(const DrumPattern& a, const DrumPattern& b) {
  DrumPattern ca = a;
  DrumPattern cb = b;
  for (DrumPattern* p : {&ca, &cb}) {
    for (std::size_t row = 0; row < kBands; ++row) {
      float* v = p->data() + row * kSteps;
      float mean = 0.0f;
      for (std::size_t c = 0; c < kSteps; ++c) mean += v[c];
      mean /= static_cast<float>(kSteps);
      for (std::size_t c = 0; c < kSteps; ++c) v[c] -= mean;
    }
  }
  float norm_a = 0.0f;
  float norm_b = 0.0f;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    norm_a += ca[i] * ca[i];
    norm_b += cb[i] * cb[i];
  }
  norm_a = std::sqrt(norm_a);
  norm_b = std::sqrt(norm_b);
  if (!(norm_a >= 1e-9f) || !(norm_b >= 1e-9f)) return 0.0f;

  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t shift = 0; shift < kSteps; shift += 4) {
    float dot = 0.0f;
    for (std::size_t row = 0; row < kBands; ++row) {
      for (std::size_t c = 0; c < kSteps; ++c) {
        // One shift serves all rows, which preserves the timing between bands. Rotation leaves the
        // norm unchanged, so norm_b is computed once.
        dot += ca[row * kSteps + c] * cb[row * kSteps + (c + shift) % kSteps];
      }
    }
    const float cosine = dot / (norm_a * norm_b);
    if (!std::isnan(cosine)) best = std::max(best, cosine);
  }
  return std::clamp(best, 0.0f, 1.0f);
}

// Combines tempo closeness, beat relation and autocorrelation shape into percentages and a
// sentence. As an example, tempos of 120 for A and 174 for B are followed below.
RhythmAnalysis compare_rhythm(const RhythmProfile& a, const RhythmProfile& b) {
  RhythmAnalysis out;
  const float ta = a.tempo_bpm;
  const float tb = b.tempo_bpm;
  out.bpm_track_a = ta;
  out.bpm_track_b = tb;
  out.apparent_bpm_track_a = apparent_tempo(ta);
  out.apparent_bpm_track_b = apparent_tempo(tb);
  out.bpm_ratio = ta / std::max(one_if_nan(tb), 1.0f);

  const float q = out.bpm_ratio;
  float e = std::numeric_limits<float>::infinity();
  // Relative distance to the same, half or double tempo. For 120 and 174, q = 0.69 is nearest to
  // 1, so e = 0.31 and the alignment is 37.9%.
  for (float candidate : {std::fabs(q - 1.0f), 2.0f * std::fabs(q - 0.5f), std::fabs(q - 2.0f) / 2.0f}) {
    if (!std::isnan(candidate)) e = std::min(e, candidate);
  }
  float product = std::min(2.0f * e, 1.0f);
  if (std::isnan(product)) product = 1.0f;
  out.tempo_alignment_pct = std::clamp((1.0f - product) * 100.0f, 0.0f, 100.0f);

  const float r = tb / std::max(one_if_nan(ta), 1.0f);
  const char* label = kRelations[0].label;
  float k = kRelations[0].ratio;
  float error = std::fabs(r - 1.0f);
  // With an infinite error no entry can compare smaller in the loop, so this label survives.
  if (!std::isfinite(r - 1.0f)) {
    label = "Different beats";
    error = std::numeric_limits<float>::infinity();
  }
  for (std::size_t i = 1; i < kRelations.size(); ++i) {
    // In the example r = 1.45, and 1.5 wins with an error of 0.05 / 1.5 = 0.033.
    const float rel = std::fabs(r - kRelations[i].ratio) / kRelations[i].ratio;
    if (rel < error) {
      error = rel;
      label = kRelations[i].label;
      k = kRelations[i].ratio;
    }
  }
  out.metric_relationship_label = label;

  // The match drops to 0 at an error of about 0.45; the example gives 1 - 2.2 * 0.033, or 92.7%.
  float beat_product = std::min(2.2f * error, 1.0f);
  if (std::isnan(beat_product)) beat_product = 1.0f;
  const float match = (1.0f - beat_product) * 100.0f;
  out.perceptual_tactus_match_pct = std::clamp(match, 0.0f, 100.0f);

  const auto d = [](float x) { return static_cast<double>(x); };
  // This limit selects the wording alone. The label set above remains the nearest relation even
  // when the text calls the tempos unrelated.
  if (error > 0.08f) {
    out.apparent_beat_explanation = format(
        "Track A (%.0f BPM) and track B (%.0f BPM) move at unrelated tempos (%.2fx). You would tap along at "
        "%.0f and %.0f BPM.",
        d(ta), d(tb), d(r), d(out.apparent_bpm_track_a), d(out.apparent_bpm_track_b));
  } else if (std::fabs(k - 1.0f) <= 0.001f) {
    out.apparent_beat_explanation = format(
        "Both tracks move at the same tempo (%.0f vs %.0f BPM): you would tap your foot at the same speed to each.",
        d(ta), d(tb));
  } else if (std::fabs(k - 2.0f) <= 0.001f || std::fabs(k - 0.5f) <= 0.001f) {
    out.apparent_beat_explanation = format(
        "Track A is at %.0f BPM and track B at %.0f BPM (%.2fx), one counted in double time. Listeners tap "
        "along at about the same speed (%.0f vs %.0f BPM, %.0f%% beat match).",
        d(ta), d(tb), d(r), d(out.apparent_bpm_track_a), d(out.apparent_bpm_track_b), d(match));
  } else {
    out.apparent_beat_explanation = format(
        "Track A (%.0f BPM) and track B (%.0f BPM) are related by a simple ratio (%.2fx): their beats line up "
        "%.0f%% of the way (%s).",
        d(ta), d(tb), d(r), d(match), label);
  }

  const std::size_t common = std::min(a.autocorrelation.size(), b.autocorrelation.size());
  float dot = 0.0f;
  for (std::size_t i = 0; i < common; ++i) dot += a.autocorrelation[i] * b.autocorrelation[i];
  float na = 0.0f;
  for (float v : a.autocorrelation) na += v * v;
  float nb = 0.0f;
  for (float v : b.autocorrelation) nb += v * v;
  na = std::sqrt(na);
  nb = std::sqrt(nb);
  float groove = 0.0f;
  // Opposed shapes count as 0, and so does a profile of zeros, whose norm would otherwise be a
  // zero divisor.
  if (na > 1e-6f && nb > 1e-6f) groove = std::clamp(dot / (na * nb), 0.0f, 1.0f);
  // The weights add up to 100. With a groove of 0.5 the example gives 13.3 + 32.4 + 15 = 60.7.
  out.groove_similarity_pct = std::clamp(
      0.35f * out.tempo_alignment_pct + 0.35f * out.perceptual_tactus_match_pct + 30.0f * groove, 0.0f, 100.0f);
  return out;
}

}  // namespace quaverly
