// Alignment, cover match and cohort lookup at song sizes.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='Dtw|Diagonal|Qmax|Cohort|KeyShift'
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "quaverly/cohort.hpp"
#include "quaverly/cover.hpp"
#include "quaverly/dtw.hpp"

namespace {

using quaverly::ChromaFrame;

constexpr std::size_t kFramesPerMinute = 2584;  // analysis frames: 43.066 a second

// Music-like chroma: a chord every 2 seconds from a small vocabulary, with
// noise on every frame; the same seed gives the same song.
std::vector<ChromaFrame> song_chroma(std::size_t frames, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> noise(0.0f, 0.3f);
  std::uniform_int_distribution<int> root(0, 11);
  std::vector<ChromaFrame> out(frames);
  ChromaFrame chord{};
  for (std::size_t t = 0; t < frames; ++t) {
    if (t % 86 == 0) {
      chord = {};
      const int r = root(gen);
      for (const int iv : {0, 4, 7}) chord[static_cast<std::size_t>((r + iv) % 12)] = 1.0f;
    }
    float sq = 0.0f;
    for (std::size_t p = 0; p < 12; ++p) {
      out[t][p] = chord[p] + noise(gen);
      sq += out[t][p] * out[t][p];
    }
    const float norm = std::sqrt(sq);
    for (auto& v : out[t]) v /= norm;
  }
  return out;
}

// Beat-level frames: one per 22 analysis frames (about 117 beats a minute).
std::vector<ChromaFrame> song_beats(std::size_t beats, uint32_t seed) {
  const auto chroma = song_chroma(beats * 22 + 1, seed);
  std::vector<uint32_t> marks;
  for (std::size_t b = 0; b <= beats; ++b) marks.push_back(static_cast<uint32_t>(b * 22));
  return quaverly::beat_synchronous_chroma(chroma, marks);
}

void BM_DtwWindow4Min(benchmark::State& state) {
  const auto a = song_chroma(4 * kFramesPerMinute, 1);
  const auto b = song_chroma(4 * kFramesPerMinute + 123, 2);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::dtw_window(a, b).similarity);
}
BENCHMARK(BM_DtwWindow4Min)->Unit(benchmark::kMillisecond);

// The bounded case: a 60-minute recording against a 4-minute song.
void BM_DtwWindow60MinAgainst4Min(benchmark::State& state) {
  const auto a = song_chroma(60 * kFramesPerMinute, 3);
  const auto b = song_chroma(4 * kFramesPerMinute, 4);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::dtw_window(a, b).similarity);
}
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
  const auto a = song_beats(480, 9);
  const auto b = song_beats(480, 10);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::qmax_match(a, b).score);
}
BENCHMARK(BM_QmaxMatch480Beats)->Unit(benchmark::kMillisecond);

// The shipped set when the source tree is at hand, otherwise 250 songs of
// 396 synthetic beats.
quaverly::ReferenceSet reference_set() {
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "assets" / "cohort.bin";
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    auto loaded = quaverly::load_cohort(std::vector<uint8_t>(text.begin(), text.end()));
    if (loaded.ok()) return std::move(loaded.value());
  }
  quaverly::ReferenceSet set;
  for (uint32_t i = 0; i < 250; ++i) {
    quaverly::ReferenceSong song;
    song.name = "Song " + std::to_string(i);
    song.frames = song_beats(396, 100 + i);
    song.mean = quaverly::mean_chroma(song.frames);
    set.songs.push_back(std::move(song));
  }
  return set;
}

void BM_CohortLookup400Beats(benchmark::State& state) {
  const auto set = reference_set();
  const auto query = song_beats(400, 11);
  for (auto _ : state) benchmark::DoNotOptimize(quaverly::cohort_lookup(&set, query, 40.0f));
  state.counters["songs"] = static_cast<double>(set.songs.size());
}
BENCHMARK(BM_CohortLookup400Beats)->Unit(benchmark::kMillisecond);

}  // namespace
