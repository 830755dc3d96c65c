// Listening clips: onset envelopes, clip synchronisation, window capping,
// tempo ratio, drift correction and the key treatments.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <thread>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/signal/stretch.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::energy_flux;
using quaverly::make_overlap_clips;
using quaverly::sync_clips;
using quaverly::TaskRunner;

constexpr uint32_t kRate = 22050;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A recording with clear, irregular onsets: noise bursts of random loudness
// (30 ms rise, then a fade) every 0.2 to 0.6 s over a quiet hum.
std::vector<float> recording(double secs, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> x(static_cast<std::size_t>(secs * kRate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    x[i] = 0.02f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 110.0 * static_cast<double>(i) / kRate));
  }
  std::size_t at = 0;
  while (at < x.size()) {
    const float level = 0.2f + 0.6f * unit(rng);
    const auto len = static_cast<std::size_t>((0.05f + 0.1f * unit(rng)) * kRate);
    const auto attack = static_cast<std::size_t>(0.03f * kRate);
    for (std::size_t i = 0; i < len && at + i < x.size(); ++i) {
      const float env = i < attack ? static_cast<float>(i) / attack
                                   : 1.0f - static_cast<float>(i - attack) / static_cast<float>(len - attack);
      x[at + i] += level * (2.0f * unit(rng) - 1.0f) * env;
    }
    at += static_cast<std::size_t>((0.2f + 0.4f * unit(rng)) * kRate);
  }
  return x;
}

std::vector<float> slice(const std::vector<float>& x, std::size_t from, std::size_t len) {
  return {x.begin() + static_cast<std::ptrdiff_t>(from), x.begin() + static_cast<std::ptrdiff_t>(from + len)};
}

// A steady tone whose loudness pulses twice a second (never silent, so
// zero crossings keep counting its frequency).
std::vector<float> pulsing_tone(double hz, double secs) {
  std::vector<float> x(static_cast<std::size_t>(secs * kRate));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double env = 0.25 + 0.2 * std::exp(-12.0 * std::fmod(t, 0.5));
    x[i] = static_cast<float>(env * std::sin(2.0 * std::numbers::pi * hz * t));
  }
  return x;
}

TEST(EnergyFlux, RisesOnlyWhereTheBlockEnergyGrows) {
  std::vector<float> x(64, 0.0f);
  x.insert(x.end(), 64, 0.5f);   // energy 16
  x.insert(x.end(), 64, 0.25f);  // energy 4: a fall gives 0
  x.insert(x.end(), 10, 1.0f);   // a short last block: energy 10
  EXPECT_EQ(energy_flux(x), (std::vector<float>{0.0f, 16.0f, 0.0f, 6.0f}));

  EXPECT_TRUE(energy_flux({}).empty());
  const std::vector<float> short_clip(40, 0.9f);
  EXPECT_EQ(energy_flux(short_clip), (std::vector<float>{0.0f}));
  std::vector<float> with_nan(128, 0.1f);
  with_nan[70] = kNaN;
  EXPECT_EQ(energy_flux(with_nan), (std::vector<float>{0.0f, 0.0f}));
}

TEST(SyncClips, FindsAKnownOffsetWithinOneBlock) {
  const auto rec = recording(40.0, 7);
  const std::size_t base = 5 * kRate, len = 15 * kRate;
  // B cut from the same recording D samples later (negative: earlier).
  for (const int64_t d : {3000, -4500, 0, 20000, -31000}) {
    const auto a = slice(rec, base, len);
    const auto b = slice(rec, static_cast<std::size_t>(static_cast<int64_t>(base) + d), len);
    const auto synced = sync_clips(a, b);
    EXPECT_LE(std::llabs(synced.offset + d), 64) << d;
    EXPECT_EQ(synced.offset % 64, 0) << d;
    ASSERT_EQ(synced.a.size(), synced.b.size()) << d;
    EXPECT_EQ(synced.a.size(), len - static_cast<std::size_t>(std::llabs(synced.offset))) << d;
  }
  const std::vector<float> some(1000, 0.1f);
  const auto with_empty = sync_clips(some, {});
  EXPECT_EQ(with_empty.a, some);
  EXPECT_TRUE(with_empty.b.empty());
  EXPECT_EQ(with_empty.offset, 0);
}

TEST(OverlapClips, WindowsOver30SecondsAreCut) {
  const auto cut = quaverly::capped_window({10.0f, 55.0f, 20.0f, 80.0f});
  EXPECT_FLOAT_EQ(cut.track_a_start_sec, 10.0f);
  EXPECT_FLOAT_EQ(cut.track_a_end_sec, 40.0f);
  EXPECT_FLOAT_EQ(cut.track_b_start_sec, 20.0f);
  EXPECT_FLOAT_EQ(cut.track_b_end_sec, 60.0f);
  const auto kept = quaverly::capped_window({10.0f, 40.0f, 20.0f, 80.0f});
  EXPECT_FLOAT_EQ(kept.track_a_end_sec, 40.0f);
  EXPECT_FLOAT_EQ(kept.track_b_end_sec, 80.0f);

  // One recording as both tracks: 30 s of A, lined up with B's margin.
  const auto rec = recording(100.0, 3);
  const auto clips = make_overlap_clips(rec, rec, {10.0f, 55.0f, 10.0f, 70.0f}, 0, 120.0f, 120.0f);
  EXPECT_EQ(clips.a.size(), 30u * kRate);
  EXPECT_EQ(clips.b.size(), clips.a.size());
  EXPECT_LE(std::llabs(clips.sync_offset - static_cast<int64_t>(kRate)), 64);
  EXPECT_LE(std::fabs(clips.sync_alignment_ms), 64.0f * 1000.0f / kRate);
}

TEST(OverlapClips, TempoRatio) {
  struct Case {
    float ta, tb;
    double q;
  };
  for (const Case c : {Case{120, 120, 1.0}, Case{100, 190, 0.95}, Case{100, 110, 1.1}, Case{120, 55, 110.0 / 120.0},
                       Case{100, 300, 1.0}, Case{0, 120, 1.0}, Case{120, -1, 1.0}, Case{kNaN, 120, 1.0}}) {
    EXPECT_DOUBLE_EQ(quaverly::tempo_ratio(c.ta, c.tb), c.q) << c.ta << " " << c.tb;
  }
}

TEST(OverlapClips, AFasterTempoIsBroughtToA) {
  // B plays the recording 5% slower; its tempo reads as double (190 for 95).
  const auto rec = recording(20.0, 11);
  const auto slow = quaverly::time_stretch(rec, 1.0 / 0.95);
  const float a0 = 2.0f, a1 = 12.0f;
  const auto clips = make_overlap_clips(rec, slow, {a0, a1, a0 / 0.95f, a1 / 0.95f}, 0, 100.0f, 190.0f);
  EXPECT_EQ(clips.a.size(), 10u * kRate);
  EXPECT_EQ(clips.b.size(), clips.a.size());
  // e = 1 s x 22050 x 0.95 inside the shortened B clip.
  EXPECT_LE(std::llabs(clips.sync_offset - 20947), 128);
  EXPECT_LE(std::fabs(clips.sync_alignment_ms), 128.0f * 1000.0f / kRate);

  // Without the transpositions: the same synced pair and alignment, nothing else.
  const auto pair = make_overlap_clips(rec, slow, {a0, a1, a0 / 0.95f, a1 / 0.95f}, 3, 100.0f, 190.0f, {}, false);
  EXPECT_EQ(pair.a, clips.a);
  EXPECT_EQ(pair.b, clips.b);
  EXPECT_EQ(pair.sync_offset, clips.sync_offset);
  EXPECT_EQ(pair.sync_alignment_ms, clips.sync_alignment_ms);
  EXPECT_TRUE(pair.b_transposed.empty() && pair.a_mid.empty() && pair.b_mid.empty());
}

TEST(OverlapClips, DriftCorrectionLinesUpTheEnds) {
  // Same tempo on paper, but B runs 0.4% slow: lined up over its first 20 s,
  // its end still drifts behind A's.
  const auto rec = recording(40.0, 5);
  const auto slow = quaverly::time_stretch(rec, 1.004);
  const auto clips = make_overlap_clips(rec, slow, {1.0f, 26.0f, 1.004f, 26.104f}, 0, 120.0f, 120.0f);
  ASSERT_GT(clips.a.size(), 20u * kRate);
  const auto ea = energy_flux(clips.a), eb = energy_flux(clips.b);
  const std::size_t n = std::min(ea.size(), eb.size());
  int best_lag = 0;
  float best = -1.0f;
  for (int lag = -86; lag <= 86; ++lag) {
    float score = 0.0f;
    for (std::size_t i = n - 1378; i < n; ++i) {
      const auto j = static_cast<int64_t>(i) + lag;
      if (j >= 0 && j < static_cast<int64_t>(eb.size())) score += ea[i] * eb[static_cast<std::size_t>(j)];
    }
    if (score > best) {
      best = score;
      best_lag = lag;
    }
  }
  EXPECT_LE(std::abs(best_lag), 1);
}

TEST(OverlapClips, KeyTreatments) {
  const auto tone = pulsing_tone(440.0, 12.0);
  struct Case {
    int shift;
    double b_transposed, a_mid, b_mid;  // semitones
  };
  for (const Case c : {Case{6, 6, -3, 3}, Case{-5, -5, 2, -3}, Case{5, 5, -2, 3}, Case{11, -1, 7 - 12, -6 + 12}}) {
    const auto clips = make_overlap_clips(tone, tone, {1.0f, 9.0f, 1.0f, 9.0f}, c.shift, 0.0f, 0.0f);
    ASSERT_FALSE(clips.a.empty());
    ASSERT_EQ(clips.b_transposed.size(), clips.b.size());
    ASSERT_EQ(clips.a_mid.size(), clips.a.size());
    ASSERT_EQ(clips.b_mid.size(), clips.b.size());
    EXPECT_NEAR(quaverly::test::zero_crossing_hz(clips.b_transposed, kRate) / (440.0 * std::exp2(c.b_transposed / 12.0)), 1.0, 0.01) << c.shift;
    EXPECT_NEAR(quaverly::test::zero_crossing_hz(clips.a_mid, kRate) / (440.0 * std::exp2(c.a_mid / 12.0)), 1.0, 0.01) << c.shift;
    EXPECT_NEAR(quaverly::test::zero_crossing_hz(clips.b_mid, kRate) / (440.0 * std::exp2(c.b_mid / 12.0)), 1.0, 0.01) << c.shift;
  }
  const auto same = make_overlap_clips(tone, tone, {1.0f, 9.0f, 1.0f, 9.0f}, 0, 0.0f, 0.0f);
  EXPECT_EQ(same.b_transposed, same.b);
  EXPECT_EQ(same.a_mid, same.a);
  EXPECT_EQ(same.b_mid, same.b);

  // The three transpositions made at once on threads, in any order, give the
  // same clips.
  const TaskRunner threads = [](std::span<const std::function<void()>> tasks) {
    std::vector<std::thread> pool;
    for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) pool.emplace_back(*it);
    for (auto& t : pool) t.join();
  };
  const auto alone = make_overlap_clips(tone, tone, {1.0f, 9.0f, 1.0f, 9.0f}, 5, 0.0f, 0.0f);
  const auto together = make_overlap_clips(tone, tone, {1.0f, 9.0f, 1.0f, 9.0f}, 5, 0.0f, 0.0f, threads);
  EXPECT_EQ(together.b_transposed, alone.b_transposed);
  EXPECT_EQ(together.a_mid, alone.a_mid);
  EXPECT_EQ(together.b_mid, alone.b_mid);
}

TEST(OverlapClips, MarginBeforeAnEarlyBStart) {
  // Only 0.4 s lies before B's start, so B's start sits 8820 samples in.
  const auto rec = recording(12.0, 9);
  const auto clips = make_overlap_clips(rec, rec, {0.4f, 8.4f, 0.4f, 8.4f}, 0, 0.0f, 0.0f);
  EXPECT_LE(std::llabs(clips.sync_offset - 8820), 64);
  EXPECT_LE(std::fabs(clips.sync_alignment_ms), 64.0f * 1000.0f / kRate);
}

TEST(OverlapClips, DegenerateWindows) {
  const auto rec = recording(10.0, 1);
  // 44 samples of A: one envelope block, nothing to line up.
  const auto tiny = make_overlap_clips(rec, rec, {1.0f, 1.002f, 1.0f, 1.002f}, 3, 0.0f, 0.0f);
  EXPECT_EQ(tiny.a.size(), 44u);
  EXPECT_EQ(tiny.b.size(), 44u);
  EXPECT_EQ(tiny.sync_offset, 0);
  EXPECT_EQ(tiny.b_mid.size(), 44u);

  // A window past A's end: no A clip, B left as cut.
  const auto outside = make_overlap_clips(rec, rec, {20.0f, 25.0f, 2.0f, 7.0f}, 2, 0.0f, 0.0f);
  EXPECT_TRUE(outside.a.empty());
  EXPECT_TRUE(outside.a_mid.empty());
  EXPECT_EQ(outside.b.size(), 7u * kRate);
  EXPECT_EQ(outside.sync_offset, 0);

  // An endless A window is capped at 30 s; B's share of it is then empty.
  const float inf = std::numeric_limits<float>::infinity();
  const auto endless = make_overlap_clips(rec, rec, {0.0f, inf, -5.0f, 1e30f}, 7, 120.0f, 60.0f);
  EXPECT_EQ(endless.a.size(), rec.size());
  EXPECT_TRUE(endless.b.empty());
  EXPECT_TRUE(endless.b_mid.empty());

  const auto nothing = make_overlap_clips({}, {}, {kNaN, 5.0f, kNaN, kNaN}, 1, 120.0f, 100.0f);
  EXPECT_TRUE(nothing.a.empty());
  EXPECT_TRUE(nothing.b.empty());
  EXPECT_TRUE(nothing.b_transposed.empty());
  EXPECT_EQ(nothing.sync_alignment_ms, 0.0f);
}

}  // namespace
