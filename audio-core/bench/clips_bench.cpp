// Listening clips of a 30-second passage: stretch to A's tempo (0.95), sync,
// drift rounds and three pitch shifts (shift 5), plus the two costly parts
// alone.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter=Clips
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "quaverly/clips.hpp"
#include "quaverly/demo.hpp"
#include "quaverly/resample.hpp"
#include "quaverly/stretch.hpp"

namespace {

// A minute of music: the demo chord loop with a noise-burst beat on top.
const std::vector<float>& minute_of_music(int key) {
  static std::vector<float> tracks[12];
  std::vector<float>& x = tracks[key % 12];
  if (x.empty()) {
    const auto pair = quaverly::demo_pair(quaverly::DemoPreset::kSimilar);
    const auto& loop = key == 0 ? pair.track_a.samples : pair.track_b.samples;
    uint32_t noise = 12345;
    while (x.size() < 60 * 22050) {
      for (std::size_t i = 0; i < loop.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float hit = (i % 11025) < 600 ? 0.3f * (static_cast<float>(noise >> 9) / 8388608.0f - 0.5f) : 0.0f;
        x.push_back(0.8f * loop[i] + hit);
      }
    }
    x.resize(60 * 22050);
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
  const quaverly::ClipWindow window{10.0f, 40.0f, 10.0f / 0.95f, 40.0f / 0.95f};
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
  const quaverly::ClipWindow window{10.0f, 40.0f, 11.0f, 39.5f};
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
