// Alignment, cover match and cohort lookup at song sizes.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='Dtw|Diagonal|Qmax|Cohort|KeyShift'
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quaverly/matching/cohort.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"
#include "bench_inputs.hpp"

namespace {

using quaverly::bench::kFramesPerMinute;
using quaverly::bench::song_chroma;

// The inputs are built before the loop, and only the loop is timed; the other benchmarks here keep
// the same order. The second track is 123 frames longer, 10459 against 10336, so the two lengths
// differ.
void BM_DtwWindow4Min(benchmark::State& state) {
  const auto [a, b] = quaverly::bench::dtw_4min_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::dtw_window(a, b).similarity);
}
BENCHMARK(BM_DtwWindow4Min)->Unit(benchmark::kMillisecond);

// The bounded case: a 60-minute recording against a 4-minute song.
void BM_DtwWindow60MinAgainst4Min(benchmark::State& state) {
  const auto a = song_chroma(60 * kFramesPerMinute, 3);
  const auto b = song_chroma(4 * kFramesPerMinute, 4);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::dtw_window(a, b).similarity);
}
// Iterations(1) fixes the count at one pass, where the library would otherwise choose it by
// running time, so the figure is a single sample.
BENCHMARK(BM_DtwWindow60MinAgainst4Min)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_DiagonalSimilarity4Min(benchmark::State& state) {
  const auto a = song_chroma(4 * kFramesPerMinute, 5);
  const auto b = song_chroma(4 * kFramesPerMinute, 6);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::diagonal_similarity(a, b, true));
}
BENCHMARK(BM_DiagonalSimilarity4Min)->Unit(benchmark::kMillisecond);

void BM_ChooseKeyShift4Min(benchmark::State& state) {
  const auto a = song_chroma(4 * kFramesPerMinute, 7);
  const auto b = song_chroma(4 * kFramesPerMinute, 8);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::choose_key_shift(a, b, 0, 5));
}
BENCHMARK(BM_ChooseKeyShift4Min)->Unit(benchmark::kMillisecond);

void BM_QmaxMatch480Beats(benchmark::State& state) {
  // Each side starts as 480 * 22 + 1 = 10561 chroma frames and is reduced to beat frames before
  // the timing starts.
  const auto [a, b] = quaverly::bench::qmax_480_inputs();
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::qmax_match(a, b).score);
}
BENCHMARK(BM_QmaxMatch480Beats)->Unit(benchmark::kMillisecond);

// The shipped set when the source tree is at hand, otherwise 250 songs of
// 396 synthetic beats.
quaverly::ReferenceSet reference_set() {
  // Three parents lead from this source file through bench and audio-core to the root of the tree.
  // __FILE__ is the path the compiler was given, so a relative one resolves against the working
  // directory of the run.
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "assets" / "cohort.bin";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    auto loaded = quaverly::load_cohort(std::vector<uint8_t>(text.begin(), text.end()));
    // A file that opens but fails to load falls through to the synthetic set, just as a missing
    // one does.
    if (loaded.ok()) return std::move(loaded.value());
  }
  return quaverly::bench::synthetic_reference_set();
}

void BM_CohortLookup400Beats(benchmark::State& state) {
  const auto set = reference_set();
  const auto query = quaverly::bench::cohort_query_400();
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::cohort_lookup(&set, query, 40.0f));
  // The time belongs to this number of songs; the synthetic set gives 250.
  state.counters["songs"] = static_cast<double>(set.songs.size());
}
BENCHMARK(BM_CohortLookup400Beats)->Unit(benchmark::kMillisecond);

}  // namespace
