// Listening clips of a 30-second passage: stretch to A's tempo (0.95), sync,
// drift rounds and three pitch shifts (shift 5), plus the two costly parts
// alone.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter=Clips
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/comparison/demo.hpp"
#include "quaverly/signal/resample.hpp"
#include "quaverly/signal/stretch.hpp"

namespace {

// A minute of music: the demo chord loop under noise hits at irregular
// times, so that clips line up in one place only.
const std::vector<float>& minute_of_music(int key) {
  static std::vector<float> tracks[12];
  std::vector<float>& x = tracks[key % 12];
  if (x.empty()) {
    const auto pair = quaverly::demo_pair(quaverly::DemoPreset::kSimilar);
    const auto& loop = key == 0 ? pair.track_a.samples : pair.track_b.samples;
    while (x.size() < 60 * 22050) x.insert(x.end(), loop.begin(), loop.end());
    x.resize(60 * 22050);
    for (float& v : x) v *= 0.4f;
    uint32_t rng = 12345u + static_cast<uint32_t>(key);
    const auto next = [&rng] {
      rng = rng * 1664525u + 1013904223u;
      return static_cast<float>(rng >> 8) / 16777216.0f;  // 0..1
    };
    for (std::size_t at = 0; at < x.size();) {
      const float level = 0.3f + 0.5f * next();
      const auto len = static_cast<std::size_t>((0.03f + 0.08f * next()) * 22050);
      for (std::size_t i = 0; i < len && at + i < x.size(); ++i) {
        x[at + i] += level * (2.0f * next() - 1.0f) * (1.0f - static_cast<float>(i) / static_cast<float>(len));
      }
      at += static_cast<std::size_t>((0.15f + 0.5f * next()) * 22050);
    }
  }
  return x;
}

// B as a cover of A: 5 semitones lower and 5% slower, so the passage lines
// up once B is brought to A's tempo (q = 0.95) and its drift rounds stop
// early.
const std::vector<float>& cover_of_a() {
  static const std::vector<float> b = quaverly::time_stretch(quaverly::pitch_shift(minute_of_music(0), -5.0), 1.0 / 0.95);
  return b;
}

void BM_ClipsOverlap30s(benchmark::State& state) {
  const auto& a = minute_of_music(0);
  const auto& b = cover_of_a();
  const quaverly::TimestampWindow window{10.0f, 40.0f, 10.0f / 0.95f, 40.0f / 0.95f};
  for (auto _ : state) {
    auto clips = quaverly::make_overlap_clips(a, b, window, 5, 100.0f, 190.0f);  // q = 0.95
    benchmark::DoNotOptimize(clips.b_mid.data());
  }
}
BENCHMARK(BM_ClipsOverlap30s)->Unit(benchmark::kMillisecond);

// The slowest case: an unrelated B, where every drift round finds a lag and
// B is stretched five times.
void BM_ClipsOverlap30sAllDriftRounds(benchmark::State& state) {
  const auto& a = minute_of_music(0);
  const auto& b = minute_of_music(4);
  const quaverly::TimestampWindow window{10.0f, 40.0f, 11.0f, 39.5f};
  for (auto _ : state) {
    auto clips = quaverly::make_overlap_clips(a, b, window, 5, 100.0f, 190.0f);
    benchmark::DoNotOptimize(clips.b_mid.data());
  }
}
BENCHMARK(BM_ClipsOverlap30sAllDriftRounds)->Unit(benchmark::kMillisecond);

void BM_ClipsTimeStretch30s(benchmark::State& state) {
  const auto& a = minute_of_music(0);
  const std::span<const float> clip(a.data(), 30 * 22050);
  for (auto _ : state) {
    auto y = quaverly::time_stretch(clip, 0.95);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ClipsTimeStretch30s)->Unit(benchmark::kMillisecond);

void BM_ClipsPitchShift30s(benchmark::State& state) {
  const auto& a = minute_of_music(0);
  const std::span<const float> clip(a.data(), 30 * 22050);
  for (auto _ : state) {
    auto y = quaverly::pitch_shift(clip, 5.0);
    benchmark::DoNotOptimize(y.data());
  }
}
BENCHMARK(BM_ClipsPitchShift30s)->Unit(benchmark::kMillisecond);

}  // namespace
