// The pair comparison of two generated 4-minute tracks, end to end and stage
// by stage: decoding and measuring one track, the plan, each of the eleven
// jobs, the finish (which includes the clips) and the clips alone.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='Compare'
// QUAVERLY_BENCH_SECS shortens the tracks for a quick run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/comparison/compare.hpp"
#include "quaverly/signal/grid.hpp"
#include "quaverly/comparison/jobs.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/signal/wav.hpp"

namespace {

// Sustained chords under a simple tune with a noise burst on every beat;
// `transpose` moves everything by semitones, `bpm` sets the beat.
std::vector<float> song(double secs, double transpose, double bpm) {
  static constexpr double kChordRoots[4] = {130.81, 98.00, 110.00, 87.31};
  static constexpr double kTune[8] = {392.0, 440.0, 493.9, 523.3, 493.9, 440.0, 392.0, 329.6};
  const double factor = std::exp2(transpose / 12.0);
  const auto n = static_cast<std::size_t>(secs * quaverly::kAnalysisRate);
  const double beat = 60.0 / bpm;
  std::vector<float> out(n);
  uint32_t noise = 7;
  double tune_phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / quaverly::kAnalysisRate;
    const double root = factor * kChordRoots[static_cast<std::size_t>(t / (4.0 * beat)) % 4];
    double v = 0.0;
    for (double ratio : {1.0, 1.25, 1.5, 2.0}) v += 0.06 * std::sin(2.0 * std::numbers::pi * root * ratio * t);
    const double note = factor * kTune[static_cast<std::size_t>(t / beat) % 8];
    tune_phase += 2.0 * std::numbers::pi * note / quaverly::kAnalysisRate;
    for (int h = 1; h <= 4; ++h) v += 0.1 / h * std::sin(h * tune_phase);
    noise = noise * 1664525u + 1013904223u;
    const double hiss = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
    v += hiss * (0.01 + 0.3 * std::exp(-std::fmod(t, beat) * 60.0));
    out[i] = static_cast<float>(0.8 * v);
  }
  return out;
}

double bench_secs() {
  const char* secs = std::getenv("QUAVERLY_BENCH_SECS");
  return secs != nullptr ? std::atof(secs) : 240.0;
}

struct Pair {
  std::vector<uint8_t> wav_a, wav_b;
  quaverly::TrackFeatures a, b;
  quaverly::ComparisonPlan plan;
  std::vector<quaverly::HelperJobResult> results;
};

// B: A's song three semitones up and ten per cent faster.
const Pair& pair() {
  static const Pair p = [] {
    Pair out;
    out.wav_a = quaverly::wav_s16_mono(song(bench_secs(), 0.0, 118.0));
    out.wav_b = quaverly::wav_s16_mono(song(bench_secs(), 3.0, 129.8));
    out.a = std::move(quaverly::analyse_track(out.wav_a, "wav", "A")).value();
    out.b = std::move(quaverly::analyse_track(out.wav_b, "wav", "B")).value();
    out.plan = quaverly::plan_comparison("a.wav", out.a, "b.wav", out.b, {});
    for (const auto& job : out.plan.jobs) out.results.push_back(quaverly::run_job(job, out.a, out.b));
    return out;
  }();
  return p;
}

void BM_CompareEndToEnd(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) {
    auto a = quaverly::analyse_track(p.wav_a, "wav", "A");
    auto b = quaverly::analyse_track(p.wav_b, "wav", "B");
    auto out = quaverly::compare_tracks("a.wav", a.value(), "b.wav", b.value(), {}, nullptr, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompareEndToEnd)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CompareMeasureTrack(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) {
    auto a = quaverly::analyse_track(p.wav_a, "wav", "A");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_CompareMeasureTrack)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ComparePlan(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) {
    auto plan = quaverly::plan_comparison("a.wav", p.a, "b.wav", p.b, {});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ComparePlan)->Unit(benchmark::kMillisecond);

// One job of the plan, by its position (0 melody, 1..8 passages alternating
// reversed and forward, 9 shared recording, 10 alignment measures).
void BM_CompareJob(benchmark::State& state) {
  const Pair& p = pair();
  const auto& job = p.plan.jobs[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto result = quaverly::run_job(job, p.a, p.b);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CompareJob)->DenseRange(0, 10)->Unit(benchmark::kMillisecond);

void BM_CompareFinish(benchmark::State& state) {
  const Pair& p = pair();
  for (auto _ : state) {
    auto out = quaverly::finish_comparison(p.plan, p.a, p.b, p.results, {}, nullptr, {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompareFinish)->Unit(benchmark::kMillisecond);

void BM_CompareClips(benchmark::State& state) {
  const Pair& p = pair();
  const auto out = quaverly::finish_comparison(p.plan, p.a, p.b, p.results, {}, nullptr, {});
  const auto& w = out.value().report.peak_overlap_window;
  for (auto _ : state) {
    auto clips = quaverly::make_overlap_clips(p.a.samples, p.b.samples, w, w.semitone_shift,
                                              out.value().report.rhythm.bpm_track_a,
                                              out.value().report.rhythm.bpm_track_b);
    benchmark::DoNotOptimize(clips);
  }
}
BENCHMARK(BM_CompareClips)->Unit(benchmark::kMillisecond);

}  // namespace
