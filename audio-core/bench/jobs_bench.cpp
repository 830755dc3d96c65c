// Each kind of comparison job on the features of two generated 4-minute
// songs (chords, a sung-like line and a beat), and the eight harmony passage
// jobs of one comparison together.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='BM_Job'
// QUAVERLY_BENCH_SECS shortens the songs for a quick run.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>

#include "bench_inputs.hpp"
#include "quaverly/comparison/jobs.hpp"

namespace {

using quaverly::HelperJob;
using Pair = quaverly::bench::JobPair;

double song_secs() {
  const char* secs = std::getenv("QUAVERLY_BENCH_SECS");
  return secs != nullptr ? std::atof(secs) : 240.0;
}

const Pair& songs() {
  static const Pair pair = [] {
    auto made = quaverly::bench::job_pair(song_secs());
    if (!made) std::abort();
    return std::move(*made);
  }();
  return pair;
}

void run(benchmark::State& state, const HelperJob& job) {
  const Pair& p = songs();
  for (auto _ : state) {
    auto result = quaverly::run_job(job, p.a, p.b);
    benchmark::DoNotOptimize(result);
  }
  state.counters["frames_a"] = static_cast<double>(p.a.chroma.size());
}

void BM_JobChancePassages(benchmark::State& state) { run(state, quaverly::bench::chance_passages_job()); }
void BM_JobPassages(benchmark::State& state) { run(state, quaverly::bench::passages_job()); }
void BM_JobAlignment(benchmark::State& state) { run(state, quaverly::bench::alignment_job(songs())); }
void BM_JobMelody(benchmark::State& state) { run(state, quaverly::bench::melody_job()); }
void BM_JobSharedRecording(benchmark::State& state) { run(state, quaverly::bench::shared_recording_job()); }

// Jobs 2 to 9 of a comparison: the four shift ranges, real and reversed.
void BM_JobAllEightPassageJobs(benchmark::State& state) {
  const Pair& p = songs();
  const auto jobs = quaverly::bench::eight_passage_jobs();
  for (auto _ : state) {
    for (const HelperJob& job : jobs) benchmark::DoNotOptimize(quaverly::run_job(job, p.a, p.b));
  }
}

BENCHMARK(BM_JobChancePassages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobPassages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobAlignment)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobMelody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobSharedRecording)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobAllEightPassageJobs)->Unit(benchmark::kMillisecond);

}  // namespace
