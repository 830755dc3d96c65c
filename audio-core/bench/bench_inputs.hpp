#pragma once
// Generated inputs of the alignment and job benchmarks, shared by the native
// benchmarks and the WebAssembly timing module so that both time the same
// work.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quaverly/matching/cohort.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/features/features.hpp"
#include "quaverly/comparison/jobs.hpp"
#include "quaverly/features/measure.hpp"
#include "test_audio.hpp"

namespace quaverly::bench {

// ---- Track measurements -----------------------------------------------------

// Triads of C, G, Am and F, two seconds each, with their octave partials
// over a little noise: music enough for every measurement to do its work.
inline std::vector<float> chord_track(double secs, uint32_t rate) {
  static constexpr double kChords[4][3] = {
      {261.63, 329.63, 392.00}, {196.00, 246.94, 293.66}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}};
  const auto n = static_cast<std::size_t>(secs * rate);
  std::vector<float> out(n);
  uint32_t noise = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const auto& chord = kChords[static_cast<std::size_t>(t / 2.0) % 4];
    double v = 0.0;
    for (double f : chord) v += 0.12 * std::sin(2.0 * std::numbers::pi * f * t) + 0.04 * std::sin(4.0 * std::numbers::pi * f * t);
    noise = noise * 1664525u + 1013904223u;
    v += 0.02 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// ---- Alignment, cover match, cohort lookup ----------------------------------

inline constexpr std::size_t kFramesPerMinute = 2584;  // analysis frames: 43.066 a second

// The standard distributions are not the same algorithm in every standard
// library (the native build has libstdc++, the WebAssembly one libc++), so
// the generators draw through these, which follow libstdc++'s to keep the
// inputs the benchmarks have always had.

// 0 .. count - 1, by Lemire's nearly divisionless method.
inline int uniform_below(std::mt19937& gen, uint32_t count) {
  uint64_t product = static_cast<uint64_t>(gen()) * count;
  auto low = static_cast<uint32_t>(product);
  if (low < count) {
    const uint32_t threshold = (0u - count) % count;
    while (low < threshold) {
      product = static_cast<uint64_t>(gen()) * count;
      low = static_cast<uint32_t>(product);
    }
  }
  return static_cast<int>(product >> 32);
}

// lo .. hi from one 32-bit draw, below 1 before scaling.
inline float uniform_float(std::mt19937& gen, float lo, float hi) {
  float unit = static_cast<float>(gen()) / 4294967296.0f;
  if (unit >= 1.0f) unit = std::nextafter(1.0f, 0.0f);
  return unit * (hi - lo) + lo;
}

// Music-like chroma: a chord every 2 seconds from a small vocabulary, with
// noise on every frame; the same seed gives the same song.
inline std::vector<ChromaFrame> song_chroma(std::size_t frames, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<ChromaFrame> out(frames);
  ChromaFrame chord{};
  for (std::size_t t = 0; t < frames; ++t) {
    if (t % 86 == 0) {
      chord = {};
      const int r = uniform_below(gen, 12);
      for (const int iv : {0, 4, 7}) chord[static_cast<std::size_t>((r + iv) % 12)] = 1.0f;
    }
    float sq = 0.0f;
    for (std::size_t p = 0; p < 12; ++p) {
      out[t][p] = chord[p] + uniform_float(gen, 0.0f, 0.3f);
      sq += out[t][p] * out[t][p];
    }
    const float norm = std::sqrt(sq);
    for (auto& v : out[t]) v /= norm;
  }
  return out;
}

// Beat-level frames: one per 22 analysis frames (about 117 beats a minute).
inline std::vector<ChromaFrame> song_beats(std::size_t beats, uint32_t seed) {
  const auto chroma = song_chroma(beats * 22 + 1, seed);
  std::vector<uint32_t> marks;
  for (std::size_t b = 0; b <= beats; ++b) marks.push_back(static_cast<uint32_t>(b * 22));
  return beat_synchronous_chroma(chroma, marks);
}

using ChromaPair = std::pair<std::vector<ChromaFrame>, std::vector<ChromaFrame>>;

// `dtw_window` of two 4-minute tracks.
inline ChromaPair dtw_4min_inputs() {
  return {song_chroma(4 * kFramesPerMinute, 1), song_chroma(4 * kFramesPerMinute + 123, 2)};
}

// `qmax_match` of two 480-beat songs.
inline ChromaPair qmax_480_inputs() { return {song_beats(480, 9), song_beats(480, 10)}; }

// The query of the cohort lookup: 400 beats.
inline std::vector<ChromaFrame> cohort_query_400() { return song_beats(400, 11); }

// Stands in for the shipped set when its file is not at hand: 250 songs of
// 396 synthetic beats.
inline ReferenceSet synthetic_reference_set() {
  ReferenceSet set;
  for (uint32_t i = 0; i < 250; ++i) {
    ReferenceSong song;
    song.name = "Song " + std::to_string(i);
    song.frames = song_beats(396, 100 + i);
    song.mean = mean_chroma(song.frames);
    set.songs.push_back(std::move(song));
  }
  return set;
}

// ---- Comparison jobs ---------------------------------------------------------

inline double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// A chord loop (2 beats a chord), a melody of one note a beat over it and a
// kick on every beat, at `bpm`, transposed by `key` semitones; 22,050 Hz.
inline std::vector<float> job_song(double secs, double bpm, int key, const int (&chords)[4], uint32_t seed) {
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

struct JobPair {
  TrackFeatures a, b;
};

// Two songs of `secs` seconds (120 BPM in C and 104 BPM in D, different chord
// loops), as 16-bit WAV bytes through `analyse_track`; nothing when either
// fails to analyse.
inline std::optional<JobPair> job_pair(double secs) {
  static constexpr int kLoopA[4] = {0, 7, 9, 5};
  static constexpr int kLoopB[4] = {9, 5, 0, 7};
  const auto wav_a = test::wav_s16(job_song(secs, 120.0, 0, kLoopA, 1), 22050, 1);
  const auto wav_b = test::wav_s16(job_song(secs, 104.0, 2, kLoopB, 2), 22050, 1);
  auto a = analyse_track(wav_a, "wav", "A");
  auto b = analyse_track(wav_b, "wav", "B");
  if (!a.ok() || !b.ok()) return std::nullopt;
  return JobPair{std::move(a).value(), std::move(b).value()};
}

// The comparison's speed list for these tempos: [1, 120 / 104].
inline std::vector<float> job_speeds() { return {1.0f, 1.0f / (104.0f / 120.0f)}; }

inline HelperJob chance_passages_job() { return ChancePassagesJob{job_speeds(), 0, 3}; }
inline HelperJob passages_job() { return PassagesJob{job_speeds(), 0, 3}; }
inline HelperJob melody_job() { return MelodyJob{-2, job_speeds()}; }
inline HelperJob shared_recording_job() { return SharedRecordingJob{}; }

// The alignment measures of the whole tracks.
inline HelperJob alignment_job(const JobPair& p) {
  return AlignmentJob{0, static_cast<uint32_t>(p.a.chroma.size()), 0, static_cast<uint32_t>(p.b.chroma.size()), 2};
}

// Jobs 2 to 9 of a comparison: the four shift ranges, reversed and real.
inline std::vector<HelperJob> eight_passage_jobs() {
  std::vector<HelperJob> jobs;
  for (int32_t first = 0; first < 12; first += 3) {
    jobs.push_back(ChancePassagesJob{job_speeds(), first, first + 3});
    jobs.push_back(PassagesJob{job_speeds(), first, first + 3});
  }
  return jobs;
}

}  // namespace quaverly::bench
