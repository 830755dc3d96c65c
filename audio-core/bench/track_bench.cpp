// The per-track measurements on a generated 4-minute track.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='Chromagram|AnalyseTrack'
// QUAVERLY_BENCH_SECS shortens the track for a quick run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "quaverly/features/chromagram.hpp"
#include "quaverly/signal/fft.hpp"
#include "quaverly/signal/grid.hpp"
#include "quaverly/features/measure.hpp"
#include "bench_inputs.hpp"
#include "test_audio.hpp"

namespace {

// Only an unset variable gives the 240-second default. Set text that atof cannot read as a number
// gives 0 seconds.
double track_secs() {
  const char* secs = std::getenv("QUAVERLY_BENCH_SECS");
  return secs != nullptr ? std::atof(secs) : 240.0;
}

void BM_Chromagram(benchmark::State& state) {
  // Built before the loop, so generating the audio stays out of the measured time.
  const std::vector<float> samples = quaverly::bench::chord_track(track_secs(), 22050);
  for (auto _ : state) {
    auto chroma = quaverly::compute_chromagram(samples);
    // The result is otherwise unused, so this keeps the optimiser from dropping the work being
    // timed.
    benchmark::DoNotOptimize(chroma.data());
  }
  // Reported beside the time, so the cost per frame can be worked out for any track length.
  state.counters["frames"] = static_cast<double>(quaverly::frame_count_for(samples.size()));
}
BENCHMARK(BM_Chromagram)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The transforms alone, one per frame: the floor under the chromagram.
void BM_ChromagramTransformsOnly(benchmark::State& state) {
  const std::vector<float> samples = quaverly::bench::chord_track(track_secs(), 22050);
  const std::size_t frames = quaverly::frame_count_for(samples.size());
  // The transform and its buffers are set up once, outside the timing, and reused for every frame.
  quaverly::RealFft fft(quaverly::kChromaFftSize);
  std::vector<float> input(quaverly::kChromaFftSize);
  // A real signal's spectrum is mirror-symmetric, so N samples need only N / 2 + 1 bins.
  std::vector<std::complex<float>> bins(quaverly::kChromaFftSize / 2 + 1);
  for (auto _ : state) {
    for (std::size_t k = 0; k < frames; ++k) {
      // Changing one sample per frame gives each transform new input without the cost of copying a
      // window. The index wraps at the buffer's end.
      input[k % input.size()] = samples[k];
      fft.forward(input.data(), bins.data());
    }
    benchmark::DoNotOptimize(bins.data());
  }
}
BENCHMARK(BM_ChromagramTransformsOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// From 44.1 kHz stereo WAV bytes, so decoding and resampling are included.
void BM_AnalyseTrack(benchmark::State& state) {
  const std::vector<float> mono = quaverly::bench::chord_track(track_secs(), 44100);
  std::vector<float> stereo(mono.size() * 2);
  // Interleaves the same signal into both channels: mono sample 3 lands at stereo positions 6 and
  // 7.
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  const std::vector<uint8_t> wav = quaverly::test::wav_s16(stereo, 44100, 2);
  for (auto _ : state) {
    auto track = quaverly::analyse_track(wav, "wav", "A");
    if (!track.ok()) state.SkipWithError(track.error().c_str());
    benchmark::DoNotOptimize(track->chroma.data());
  }
}
BENCHMARK(BM_AnalyseTrack)->Unit(benchmark::kMillisecond);

}  // namespace
