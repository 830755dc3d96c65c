#include "quaverly/matching/samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "quaverly/features/landmarks.hpp"
#include "quaverly/signal/resample.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {
namespace {

constexpr float kFramesPerSec = 22050.0f / 512.0f;

// A sparse constellation like real music's: up to three peaks a frame at
// scattered bins, strongest first.
std::vector<LandmarkPeak> scattered_peaks(uint32_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> per_frame(0, 3);
  std::uniform_int_distribution<int> bin(10, 511);
  std::vector<LandmarkPeak> peaks;
  for (uint32_t t = 0; t < frames; ++t) {
    for (int k = per_frame(rng); k > 0; --k) peaks.push_back({t, static_cast<uint16_t>(bin(rng))});
  }
  return peaks;
}

// The peaks as heard when played back `speed` times faster, optionally
// with pitch following the speed.
std::vector<LandmarkPeak> played_faster(const std::vector<LandmarkPeak>& peaks, float speed, bool pitch_follows) {
  std::vector<LandmarkPeak> out;
  for (const auto& p : peaks) {
    out.push_back({static_cast<uint32_t>(std::lround(p.frame / speed)),
                   static_cast<uint16_t>(std::lround(pitch_follows ? p.bin * speed : p.bin))});
  }
  return out;
}

std::vector<LandmarkPeak> pitched(const std::vector<LandmarkPeak>& peaks, float semitones) {
  std::vector<LandmarkPeak> out;
  for (const auto& p : peaks) {
    out.push_back({p.frame, static_cast<uint16_t>(std::lround(p.bin * std::exp2(semitones / 12.0f)))});
  }
  return out;
}

TEST(LandmarkHashes, PairsAnchorsWithNearbyTargets) {
  const std::vector<LandmarkPeak> peaks = {
      {10, 100}, {10, 120},  // same frame: never a target of each other
      {12, 110}, {12, 200},  // 200 is 100 bins away: skipped
      {13, 90},  {14, 95},  {15, 96}, {16, 97}, {17, 98},  // targets 3..5 of the first anchor
      {60, 100},  // 50 frames after the first anchor: scanning stops
  };
  const auto l0 = landmark_hashes(peaks, 0);
  ASSERT_GE(l0.size(), 5u);
  // First anchor (10, 100): targets (12,110), (13,90), (14,95), (15,96), (16,97).
  const uint32_t expected[] = {2 | (73u << 6) | (100u << 13), 3 | (53u << 6) | (100u << 13),
                               4 | (58u << 6) | (100u << 13), 5 | (59u << 6) | (100u << 13),
                               6 | (60u << 6) | (100u << 13)};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(l0[i].hash, expected[i]) << i;
    EXPECT_EQ(l0[i].frame, 10u);
  }
  EXPECT_EQ(l0[5].hash >> 13, 120u);  // at most five targets: next anchor
  for (const auto& l : l0) EXPECT_NE(l.frame, 60u);  // the last peak has nothing after it

  const auto l1 = landmark_hashes(peaks, 1);
  EXPECT_EQ(l1[0].hash, (2u >> 1) | ((73u >> 1) << 6) | ((100u >> 1) << 13));
  EXPECT_TRUE(landmark_hashes({}, 0).empty());
}

TEST(HashIndex, ListsFramesPerCodeInLandmarkOrder) {
  const auto index = build_hash_index({{7, 30}, {3, 10}, {7, 5}, {9, 1}, {7, 40}});
  const auto sevens = index.lookup(7);
  EXPECT_EQ(std::vector<uint32_t>(sevens.begin(), sevens.end()), (std::vector<uint32_t>{30, 5, 40}));
  EXPECT_EQ(index.lookup(3).size(), 1u);
  EXPECT_TRUE(index.lookup(4).empty());
  EXPECT_TRUE(index.lookup(1000000).empty());
  EXPECT_TRUE(build_hash_index({}).lookup(0).empty());
}

TEST(SampleVariants, OrderAndCounts) {
  const auto v = sample_variants();
  ASSERT_EQ(v.size(), 78u);
  EXPECT_EQ(v[0].speed, 1.0f);
  EXPECT_EQ(v[0].time_scale, 1.0f);
  EXPECT_FLOAT_EQ(v[1].speed, 0.6f);
  EXPECT_FLOAT_EQ(v[1].time_scale, 1.0f / 0.6f);
  EXPECT_FLOAT_EQ(v[1].semitones, 12.0f * std::log2(0.6f));
  EXPECT_NEAR(v[49].speed, 1.583f, 0.001f);  // last speed change
  EXPECT_EQ(v[50].semitones, -6.0f);
  EXPECT_EQ(v[50].speed, 1.0f);
  EXPECT_EQ(v[61].semitones, 6.0f);
  EXPECT_FLOAT_EQ(v[62].speed, 0.8f);
  EXPECT_EQ(v[62].freq_scale, 1.0f);
  EXPECT_NEAR(v[77].speed, 1.246f, 0.001f);
  for (const auto& x : v) {
    if (&x != &v[0]) EXPECT_TRUE(std::fabs(x.speed - 1.0f) > 0.01f || x.semitones != 0.0f);
  }
}

// Landmarks with unique codes at the given frames: A and B share them all.
std::vector<Landmark> unique_landmarks(const std::vector<uint32_t>& frames, uint32_t first_code = 1) {
  std::vector<Landmark> out;
  for (std::size_t i = 0; i < frames.size(); ++i) out.push_back({first_code + static_cast<uint32_t>(i), frames[i]});
  return out;
}

// Real tracks always share some codes by chance, at scattered offsets; the
// noise level is measured against those. Adds `count` such single matches
// (offsets 1000 + 7i) and keeps B in frame order.
void add_chance_matches(std::vector<Landmark>& a, std::vector<Landmark>& b, int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t code = 50000 + static_cast<uint32_t>(i);
    a.push_back({code, 1500u + 10u * static_cast<uint32_t>(i) + 1000u + 7u * static_cast<uint32_t>(i)});
    b.push_back({code, 1500u + 10u * static_cast<uint32_t>(i)});
  }
  std::stable_sort(b.begin(), b.end(), [](const Landmark& x, const Landmark& y) { return x.frame < y.frame; });
}

std::vector<uint32_t> every(uint32_t start, uint32_t step, int count) {
  std::vector<uint32_t> f;
  for (int i = 0; i < count; ++i) f.push_back(start + step * static_cast<uint32_t>(i));
  return f;
}

TEST(MatchLandmarks, RunsSplitOnlyOnGapsBeyond172Frames) {
  for (const auto& [gap, expected] : {std::pair{172u, 80u}, std::pair{173u, 40u}}) {
    auto frames = every(2000, 3, 40);
    const auto tail = every(frames.back() + gap, 3, 40);
    frames.insert(frames.end(), tail.begin(), tail.end());
    auto a = unique_landmarks(frames), b = a;
    add_chance_matches(a, b, 30);
    const auto m = match_landmarks(a, build_hash_index(b), Variant{}, false);
    EXPECT_EQ(m.landmarks, expected) << "gap " << gap;
    EXPECT_TRUE(m.detected) << "gap " << gap;
    EXPECT_EQ(m.b_start_frame, 2000u);
    EXPECT_EQ(m.a_start_frame, 2000u);
    EXPECT_EQ(m.b_end_frame - m.b_start_frame, m.a_end_frame - m.a_start_frame);
    EXPECT_FLOAT_EQ(m.ratio, 1.0f);
  }
}

TEST(MatchLandmarks, ShortTracksNeedMoreVotes) {
  // 25 shared landmarks over 2.5 s: enough in a long track, not in one whose
  // last landmark is before 35 s.
  // (The chance matches lie between 35 s and 40 s, so they go in later.)
  const auto shared = unique_landmarks(every(100, 3, 25));
  auto short_a = shared, short_b = shared;
  for (uint32_t i = 0; i < 30; ++i) {
    short_a.push_back({60000 + i, 400 + 20 * i + 3 * i});
    short_b.push_back({60000 + i, 400 + 20 * i});
  }
  const auto short_match = match_landmarks(short_a, build_hash_index(short_b), Variant{}, false);
  EXPECT_EQ(short_match.landmarks, 25u);
  EXPECT_FALSE(short_match.detected);

  auto a = shared, b = shared;
  add_chance_matches(a, b, 30);
  EXPECT_TRUE(match_landmarks(a, build_hash_index(b), Variant{}, false).detected);
  // Coarse matching needs 40 votes even then.
  EXPECT_FALSE(match_landmarks(a, build_hash_index(b), Variant{}, true).detected);
}

TEST(MatchLandmarks, RejectsNoiseShortStretchesAndNothingInCommon) {
  const auto late = static_cast<uint32_t>(40.0f * kFramesPerSec);
  auto shared = unique_landmarks(every(100, 3, 30));
  shared.push_back({5000, late});
  // A few stray matches at other offsets: fine. Many matches per offset
  // elsewhere: noise.
  auto with_strays = [&](int offsets, int per_offset) {
    auto a = shared, b = shared;
    uint32_t code = 10000;
    for (int o = 0; o < offsets; ++o) {
      for (int k = 0; k < per_offset; ++k, ++code) {
        a.push_back({code, 3000u + static_cast<uint32_t>(o) * 7 + 500});
        b.push_back({code, 3000u + static_cast<uint32_t>(o) * 3});
      }
    }
    std::sort(b.begin(), b.end(), [](const Landmark& x, const Landmark& y) { return x.frame < y.frame; });
    return match_landmarks(a, build_hash_index(b), Variant{}, false);
  };
  EXPECT_TRUE(with_strays(20, 1).detected);
  EXPECT_FALSE(with_strays(4, 8).detected);  // 63 matches over 5 offsets: 6 x 12.6 > 31

  auto tight_a = unique_landmarks(every(100, 1, 30)), tight_b = tight_a;  // 29 + 40 frames: 1.6 s
  add_chance_matches(tight_a, tight_b, 30);
  EXPECT_FALSE(match_landmarks(tight_a, build_hash_index(tight_b), Variant{}, false).detected);

  const auto other = unique_landmarks(every(100, 3, 30), 500);
  const Variant v{1.0f, 1.0f, 1.2f, 3.0f};
  const auto none = match_landmarks(shared, build_hash_index(other), v, false);
  EXPECT_FALSE(none.detected);
  EXPECT_EQ(none.landmarks, 0u);
  EXPECT_EQ(none.b_end_frame, 0u);
  EXPECT_EQ(none.speed, 1.2f);
  EXPECT_EQ(none.semitones, 3.0f);
}

std::vector<Landmark> by_frame(std::vector<Landmark> l) {
  std::stable_sort(l.begin(), l.end(), [](const Landmark& x, const Landmark& y) { return x.frame < y.frame; });
  return l;
}

// Two tracks with a riff (one code every 8 frames) meet at every multiple of
// its period: the best of those offsets collects enough votes for every
// count rule, yet the other multiples collect as many, so chance explains
// it. Ten seconds of A's own codes copied into B stand out and are found.
TEST(MatchLandmarks, OffsetsThatChanceFillsAsWellAreNotDetected) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> code(0, 1999);
  constexpr uint32_t kRiff = 5000;
  std::vector<Landmark> a, b;
  for (uint32_t t = 0; t < 3000; ++t) a.push_back({code(rng), t});
  for (uint32_t t = 0; t < 3000; ++t) b.push_back({code(rng), t});
  for (uint32_t t = 0; t < 3000; t += 8) a.push_back({kRiff, t});
  for (uint32_t t = 1000; t < 1600; t += 8) b.push_back({kRiff, t});
  a = by_frame(std::move(a));

  const Variant identity{};
  const auto riff = match_landmarks(a, build_hash_index(by_frame(b)), identity, false);
  EXPECT_GE(riff.landmarks, 70u);
  EXPECT_GE(static_cast<float>(riff.b_end_frame - riff.b_start_frame) / kFramesPerSec, 10.0f);
  EXPECT_FALSE(riff.detected);

  std::vector<Landmark> copied = b;
  for (const auto& l : a) {
    if (l.frame >= 2000 && l.frame < 2430 && l.hash != kRiff) copied.push_back({l.hash, l.frame - 1500});
  }
  const auto copy = match_landmarks(a, build_hash_index(by_frame(copied)), identity, false);
  EXPECT_TRUE(copy.detected);
  EXPECT_NEAR(static_cast<double>(copy.a_start_frame) - copy.b_start_frame, 1500.0, 1.0);
}

TEST(SharedRecording, FindsTheSameAudioAcrossVariants) {
  const auto a = scattered_peaks(static_cast<uint32_t>(60 * kFramesPerSec), 1);

  const auto self = detect_shared_recording(a, a);
  EXPECT_TRUE(self.detected);
  EXPECT_EQ(self.speed, 1.0f);
  EXPECT_EQ(self.semitones, 0.0f);
  EXPECT_EQ(self.a_start_frame, self.b_start_frame);
  EXPECT_EQ(self.a_end_frame, self.b_end_frame);

  const auto faster = detect_shared_recording(a, played_faster(a, 1.05f, true));
  EXPECT_TRUE(faster.detected);
  EXPECT_NEAR(faster.speed, 1.05f, 0.006f);
  EXPECT_GT(faster.semitones, 0.5f);

  const auto up2 = detect_shared_recording(a, pitched(a, 2.0f));
  EXPECT_TRUE(up2.detected);
  EXPECT_EQ(up2.speed, 1.0f);
  EXPECT_EQ(up2.semitones, 2.0f);

  const auto unrelated = detect_shared_recording(a, scattered_peaks(static_cast<uint32_t>(60 * kFramesPerSec), 2));
  EXPECT_FALSE(unrelated.detected);

  EXPECT_FALSE(detect_shared_recording({}, a).detected);
  EXPECT_FALSE(detect_shared_recording(a, {}).detected);
}

TEST(SharedRecording, CompetitorCheck) {
  SampleMatch best;
  best.speed = 1.1f;
  best.semitones = 1.65f;
  best.landmarks = 120;
  best.detected = true;
  SampleMatch near_best = best;  // close in speed and pitch: not a competitor
  near_best.speed = 1.12f;
  near_best.landmarks = 119;
  SampleMatch far = best;
  far.speed = 0.7f;
  far.semitones = -6.2f;
  for (const auto& [far_count, rejected] : {std::pair{99u, false}, std::pair{101u, true}}) {
    far.landmarks = far_count;
    const SampleMatch tried[] = {near_best, far};
    EXPECT_EQ(outweighed_by_competitor(tried, best), rejected) << far_count;
  }
  // The identity is never rejected this way.
  SampleMatch identity = best;
  identity.speed = 1.0f;
  identity.semitones = 0.0f;
  far.landmarks = 500;
  const SampleMatch tried[] = {far};
  EXPECT_FALSE(outweighed_by_competitor(tried, identity));
}


// Sped-up and raised variants squeeze A's peaks together and so gather the
// most chance landmarks, over long stretches, without being detected; they
// used to outnumber, and veto, real samples that were slowed down or
// lowered. Only a detected variant competes.
TEST(SharedRecording, OnlyDetectedVariantsCompete) {
  SampleMatch slowed;
  slowed.speed = 0.9f;
  slowed.semitones = -1.82f;
  slowed.landmarks = 60;
  slowed.detected = true;
  SampleMatch fast = slowed;
  fast.speed = 1.46f;
  fast.semitones = 6.5f;
  fast.landmarks = 90;
  for (const auto& [fast_detected, rejected] : {std::pair{false, false}, std::pair{true, true}}) {
    fast.detected = fast_detected;
    const SampleMatch tried[] = {slowed, fast};
    EXPECT_EQ(outweighed_by_competitor(tried, slowed), rejected) << fast_detected;
  }
}

// Forty seconds of a busy arrangement: random notes with harmonics every
// eighth of a second over a soft noise bed, at 22,050 Hz.
std::vector<float> busy_audio(unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> note(48, 84);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> x(22050 * 40);
  double f1 = 440.0, f2 = 220.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (i % 2756 == 0) {
      f1 = 440.0 * std::exp2((note(rng) - 69) / 12.0);
      f2 = 440.0 * std::exp2((note(rng) - 81) / 12.0);
    }
    const double t = static_cast<double>(i) / 22050.0;
    double v = 0.0;
    for (int h = 1; h <= 4; ++h) v += (0.3 / h) * (std::sin(2 * M_PI * h * f1 * t) + std::sin(2 * M_PI * h * f2 * t));
    x[i] = static_cast<float>(v) + noise(rng);
  }
  return x;
}

std::vector<LandmarkPeak> peaks_of(const std::vector<float>& samples) {
  return pick_landmark_peaks(spectrogram(samples));
}

TEST(SharedRecording, RealAudioThroughPeakPicking) {
  const auto a = busy_audio(3);
  const auto pa = peaks_of(a);

  const auto self = detect_shared_recording(pa, pa);
  EXPECT_TRUE(self.detected);
  EXPECT_EQ(self.speed, 1.0f);
  EXPECT_EQ(self.a_start_frame, self.b_start_frame);

  // Played 5 % faster: read A as if recorded at 1.05 x 22,050 Hz.
  quaverly::StreamResampler faster(static_cast<uint32_t>(22050 * 1.05), 0);
  faster.push(a);
  const auto fast = detect_shared_recording(pa, peaks_of(faster.finish()));
  EXPECT_TRUE(fast.detected);
  EXPECT_NEAR(fast.speed, 1.05f, 0.006f);

  const auto up2 = detect_shared_recording(pa, peaks_of(pitch_shift(a, 2.0)));
  EXPECT_TRUE(up2.detected);
  EXPECT_EQ(up2.speed, 1.0f);
  EXPECT_EQ(up2.semitones, 2.0f);

  EXPECT_FALSE(detect_shared_recording(pa, peaks_of(busy_audio(4))).detected);
}

// Ten seconds of A, played slower or faster, mixed 6 to 10 dB under another
// busy arrangement: the other notes take most of the excerpt's peaks and the
// landmark pairs built from them, so too few landmarks meet for their own
// rule, but the single peaks that survive stand far above chance at the
// offset they point to. Another arrangement alone is still not detected.
TEST(SharedRecording, ExcerptsUnderOtherAudioConfirmedByTheirPeaks) {
  const auto a = busy_audio(3);
  const auto pa = peaks_of(a);
  const struct {
    float speed, gain;
    unsigned bed;
  } cases[] = {{0.9f, 0.5f, 4}, {0.9f, 0.5f, 5}, {1.1f, 0.3f, 4}, {1.1f, 0.3f, 6}};
  for (const auto& c : cases) {
    quaverly::StreamResampler played(static_cast<uint32_t>(22050 * c.speed), 0);
    played.push(std::span<const float>(a.data() + 22050 * 10, 22050 * 10));
    const auto excerpt = played.finish();
    auto b = busy_audio(c.bed);
    for (std::size_t i = 0; i < excerpt.size(); ++i) b[22050 * 15 + i] += c.gain * excerpt[i];
    const auto m = detect_shared_recording(pa, peaks_of(b));
    EXPECT_TRUE(m.detected) << c.speed << " " << c.gain << " " << c.bed;
    EXPECT_NEAR(m.speed, c.speed, 0.01f) << c.speed << " " << c.gain << " " << c.bed;
    // Chance landmarks within 4 s may extend the run, but it covers the excerpt.
    const float from = static_cast<float>(m.b_start_frame) / kFramesPerSec;
    const float to = static_cast<float>(m.b_end_frame) / kFramesPerSec;
    EXPECT_LT(from, 16.0f);
    EXPECT_GT(to, 14.0f + 10.0f / c.speed);
  }
  for (unsigned bed : {5u, 6u}) EXPECT_FALSE(detect_shared_recording(pa, peaks_of(busy_audio(bed))).detected) << bed;
}

}  // namespace
}  // namespace quaverly
