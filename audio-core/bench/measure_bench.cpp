// Melody, timbre, rhythm, beats and landmark peaks of a generated 4-minute
// track, each measurement on its own over the shared spectral frames.
// Run: build/release/audio-core/quaverly_bench --benchmark_filter='Measure'
// QUAVERLY_BENCH_SECS shortens the track for a quick run.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "quaverly/features/beats.hpp"
#include "quaverly/features/landmarks.hpp"
#include "quaverly/features/melody.hpp"
#include "quaverly/features/mfcc.hpp"
#include "quaverly/features/rhythm.hpp"
#include "quaverly/signal/stft.hpp"

namespace {

// A sung-like line over sustained chords, a noise burst on every beat at
// 118 BPM and a little hiss.
std::vector<float> song(double secs) {
  static constexpr double kChordRoots[4] = {130.81, 98.00, 110.00, 87.31};
  static constexpr double kTune[8] = {392.0, 440.0, 493.9, 523.3, 493.9, 440.0, 392.0, 329.6};
  const auto n = static_cast<std::size_t>(secs * quaverly::kAnalysisRate);
  // About 0.508 s a beat. BM_MeasureDrumPattern passes the same 118 as a literal, so the two must
  // change together.
  const double beat = 60.0 / 118.0;
  std::vector<float> out(n);
  // A fixed seed gives the same noise on every run, which keeps timings comparable.
  uint32_t noise = 99;
  double tune_phase = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / quaverly::kAnalysisRate;
    // Chords change every 2 seconds, not on a beat, and the loop repeats after 8: at t = 5 the
    // index is 2, the 110 Hz root.
    const double root = kChordRoots[static_cast<std::size_t>(t / 2.0) % 4];
    double v = 0.0;
    // The ratios are the root, major third, fifth and octave of a major chord.
    for (double ratio : {1.0, 1.25, 1.5, 2.0}) v += 0.06 * std::sin(2.0 * std::numbers::pi * root * ratio * t);
    const double note = kTune[static_cast<std::size_t>(t / beat) % 8];
    // The phase is accumulated instead of computed as note * t, so the wave stays continuous when
    // the note changes; a jump there would add a click of its own.
    tune_phase += 2.0 * std::numbers::pi * note / quaverly::kAnalysisRate;
    for (int h = 1; h <= 4; ++h) v += 0.1 / h * std::sin(h * tune_phase);
    noise = noise * 1664525u + 1013904223u;
    // The unsigned product wraps modulo 2^32 by definition; its top 24 bits, divided by 2^23 and
    // less 1, give noise from -1 up to just below 1.
    const double hiss = static_cast<double>(noise >> 8) / 8388608.0 - 1.0;
    const double since_beat = std::fmod(t, beat);
    // The noise level is 0.31 on the beat and about 0.025 after 50 ms, then settles to the 0.01
    // hiss, so each beat has a sharp onset.
    v += hiss * (0.01 + 0.3 * std::exp(-since_beat * 60.0));
    out[i] = static_cast<float>(v);
  }
  return out;
}

// The first benchmark to call this pays for the song and its spectrogram, before its own loop
// starts; the rest share the same frames by reference.
const quaverly::Spectrogram& frames() {
  static const quaverly::Spectrogram spec = [] {
    const char* secs = std::getenv("QUAVERLY_BENCH_SECS");
    return quaverly::spectrogram(song(secs != nullptr ? std::atof(secs) : 240.0));
  }();
  return spec;
}

void BM_MeasureMelody(benchmark::State& state) {
  const auto& spec = frames();
  for (auto _ : state) {
    auto line = quaverly::melody_line(spec);
    benchmark::DoNotOptimize(line.data());
  }
  state.counters["frames"] = static_cast<double>(spec.n_frames);
}
BENCHMARK(BM_MeasureMelody)->Unit(benchmark::kMillisecond);

void BM_MeasureTimbre(benchmark::State& state) {
  const auto& spec = frames();
  for (auto _ : state) {
    auto profile = quaverly::analyse_timbre(spec, 0, spec.n_frames);
    benchmark::DoNotOptimize(profile.mfcc_mean.data());
  }
}
BENCHMARK(BM_MeasureTimbre)->Unit(benchmark::kMillisecond);

void BM_MeasureRhythm(benchmark::State& state) {
  const auto& spec = frames();
  for (auto _ : state) {
    auto profile = quaverly::analyse_rhythm(spec, 0, spec.n_frames);
    benchmark::DoNotOptimize(profile.onset_envelope.data());
  }
}
BENCHMARK(BM_MeasureRhythm)->Unit(benchmark::kMillisecond);

void BM_MeasureBandOnsets(benchmark::State& state) {
  const auto& spec = frames();
  for (auto _ : state) {
    auto envelopes = quaverly::band_onset_envelopes(spec);
    benchmark::DoNotOptimize(envelopes.data());
  }
}
BENCHMARK(BM_MeasureBandOnsets)->Unit(benchmark::kMillisecond);

void BM_MeasureBeats(benchmark::State& state) {
  const auto& spec = frames();
  // Beat tracking needs an onset envelope and a tempo, so both are prepared here, outside the
  // timed loop.
  const auto rhythm = quaverly::analyse_rhythm(spec, 0, spec.n_frames);
  const float tempo = quaverly::apparent_tempo(rhythm.tempo_bpm);
  for (auto _ : state) {
    auto beats = quaverly::track_beats(rhythm.onset_envelope, tempo);
    benchmark::DoNotOptimize(beats.data());
  }
  // Reports the tempo the tracker was given, which is estimated from the audio and need not equal
  // the 118 the song was made with.
  state.counters["tempo_bpm"] = tempo;
}
BENCHMARK(BM_MeasureBeats)->Unit(benchmark::kMillisecond);

void BM_MeasureDrumPattern(benchmark::State& state) {
  const auto& spec = frames();
  const auto envelopes = quaverly::band_onset_envelopes(spec);
  for (auto _ : state) {
    // The tempo is given directly, so this timing does not depend on the rhythm estimate.
    auto pattern = quaverly::drum_pattern(envelopes, spec.n_frames, 118.0f);
    benchmark::DoNotOptimize(pattern.data());
  }
}
BENCHMARK(BM_MeasureDrumPattern)->Unit(benchmark::kMillisecond);

void BM_MeasureLandmarks(benchmark::State& state) {
  const auto& spec = frames();
  // Declared outside the loop so that the count from the last pass reaches the counter; each pass
  // reads the same frames.
  std::size_t count = 0;
  for (auto _ : state) {
    auto peaks = quaverly::pick_landmark_peaks(spec);
    count = peaks.size();
    benchmark::DoNotOptimize(peaks.data());
  }
  state.counters["peaks"] = static_cast<double>(count);
}
BENCHMARK(BM_MeasureLandmarks)->Unit(benchmark::kMillisecond);

}  // namespace
