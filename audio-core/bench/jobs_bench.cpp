// Each kind of comparison job on the features of two generated 4-minute
// songs (chords, a sung-like line and a beat), and the eight harmony passage
// jobs of one comparison together.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='BM_Job'
// QUAVERLY_BENCH_SECS shortens the songs for a quick run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "quaverly/jobs.hpp"
#include "quaverly/pipeline.hpp"
#include "test_audio.hpp"

namespace {

using quaverly::HelperJob;
using quaverly::TrackFeatures;

double song_secs() {
  const char* secs = std::getenv("QUAVERLY_BENCH_SECS");
  return secs != nullptr ? std::atof(secs) : 240.0;
}

double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// A chord loop (2 beats a chord), a melody of one note a beat over it and a
// kick on every beat, at `bpm`, transposed by `key` semitones.
std::vector<float> song(double secs, double bpm, int key, const int (&chords)[4], uint32_t seed) {
  constexpr uint32_t kRate = 22050;
  static constexpr int kScale[] = {0, 2, 4, 5, 7, 9, 11, 12};
  const auto n = static_cast<std::size_t>(secs * kRate);
  const double beat = 60.0 / bpm;
  std::vector<float> out(n);
  uint32_t rng = seed;
  double note_hz = 0.0;
  double chord_hz[3] = {};
  std::size_t last_beat = SIZE_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto b = static_cast<std::size_t>(t / beat);
    const double u = t - static_cast<double>(b) * beat;
    if (b != last_beat) {
      last_beat = b;
      rng = rng * 1664525u + 1013904223u;
      note_hz = midi_hz(72 + key + kScale[(rng >> 16) % 8]);
      const int root = chords[(b / 2) % 4] + key;
      for (int k = 0; k < 3; ++k) chord_hz[k] = midi_hz(48 + root + (k == 0 ? 0 : k == 1 ? 4 : 7));
    }
    double v = 0.0;
    for (const double hz : chord_hz) v += 0.08 * std::sin(2.0 * std::numbers::pi * hz * t);
    v += 0.2 * std::sin(2.0 * std::numbers::pi * note_hz * t) * std::min(1.0, u * 50.0);
    if (u < 0.05) v += 0.4 * std::sin(2.0 * std::numbers::pi * 60.0 * u) * (1.0 - u / 0.05);
    out[i] = static_cast<float>(v);
  }
  return out;
}

struct Pair {
  TrackFeatures a, b;
};

const Pair& songs() {
  static const Pair pair = [] {
    static constexpr int kLoopA[4] = {0, 7, 9, 5};
    static constexpr int kLoopB[4] = {9, 5, 0, 7};
    const auto wav_a = quaverly::test::wav_s16(song(song_secs(), 120.0, 0, kLoopA, 1), 22050, 1);
    const auto wav_b = quaverly::test::wav_s16(song(song_secs(), 104.0, 2, kLoopB, 2), 22050, 1);
    auto a = quaverly::analyse_track(wav_a, "wav", "A");
    auto b = quaverly::analyse_track(wav_b, "wav", "B");
    if (!a.ok() || !b.ok()) std::abort();
    return Pair{std::move(a).value(), std::move(b).value()};
  }();
  return pair;
}

// The comparison's speed list for these tempos: [1, 120 / 104].
const std::vector<float> kSpeeds = {1.0f, 1.0f / (104.0f / 120.0f)};

void run(benchmark::State& state, const HelperJob& job) {
  const Pair& p = songs();
  for (auto _ : state) {
    auto result = quaverly::run_job(job, p.a, p.b);
    benchmark::DoNotOptimize(result);
  }
  state.counters["frames_a"] = static_cast<double>(p.a.chroma.size());
}

void BM_JobChancePassages(benchmark::State& state) { run(state, quaverly::ChancePassagesJob{kSpeeds, 0, 3}); }
void BM_JobPassages(benchmark::State& state) { run(state, quaverly::PassagesJob{kSpeeds, 0, 3}); }
void BM_JobAlignment(benchmark::State& state) {
  const Pair& p = songs();
  run(state, quaverly::AlignmentJob{0, static_cast<uint32_t>(p.a.chroma.size()), 0,
                                    static_cast<uint32_t>(p.b.chroma.size()), 2});
}
void BM_JobMelody(benchmark::State& state) { run(state, quaverly::MelodyJob{-2, kSpeeds}); }
void BM_JobSharedRecording(benchmark::State& state) { run(state, quaverly::SharedRecordingJob{}); }

// Jobs 2 to 9 of a comparison: the four shift ranges, real and reversed.
void BM_JobAllEightPassageJobs(benchmark::State& state) {
  const Pair& p = songs();
  for (auto _ : state) {
    for (int32_t first = 0; first < 12; first += 3) {
      benchmark::DoNotOptimize(quaverly::run_job(quaverly::ChancePassagesJob{kSpeeds, first, first + 3}, p.a, p.b));
      benchmark::DoNotOptimize(quaverly::run_job(quaverly::PassagesJob{kSpeeds, first, first + 3}, p.a, p.b));
    }
  }
}

BENCHMARK(BM_JobChancePassages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobPassages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobAlignment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobMelody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobSharedRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobAllEightPassageJobs)->Unit(benchmark::kMillisecond);

}  // namespace
