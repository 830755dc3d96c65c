#pragma once
// Chroma of chord progressions for the key-shift tests: beat by beat, in
// any key and at any tempo, clean or as played.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "quaverly/features/features.hpp"

namespace quaverly::test {

// A progression of the six diatonic triads of C major, one chord per beat,
// at `frames_per_beat`, moved up by `up` semitones; its beats go to `beats`.
inline std::vector<ChromaFrame> diatonic_progression(float frames_per_beat, int up, std::vector<uint32_t>& beats) {
  static const int triads[6][3] = {{0, 4, 7}, {2, 5, 9}, {4, 7, 11}, {5, 9, 0}, {7, 11, 2}, {9, 0, 4}};
  const char* chords = "044140042012034523501122213214031210132543150405";
  std::vector<ChromaFrame> frames;
  beats.clear();
  for (std::size_t k = 0; chords[k] != '\0'; ++k) {
    const auto start = static_cast<uint32_t>(std::lround(static_cast<float>(k) * frames_per_beat));
    const auto end = static_cast<uint32_t>(std::lround(static_cast<float>(k + 1) * frames_per_beat));
    beats.push_back(start);
    ChromaFrame f{};
    for (const int note : triads[chords[k] - '0']) f[static_cast<std::size_t>((note + up) % 12)] = 1.0f / std::sqrt(3.0f);
    frames.insert(frames.end(), end - start, f);
  }
  return frames;
}

// The progression as played: each chord tone louder or softer, a melody
// note over it and some noise in every pitch class.
inline std::vector<ChromaFrame> played(std::vector<ChromaFrame> frames, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::size_t melody = 0;
  for (std::size_t t = 0; t < frames.size(); ++t) {
    if (t % 7 == 0) melody = static_cast<std::size_t>(dist(gen) * 12.0f) % 12;
    for (auto& v : frames[t]) v = v * (0.5f + dist(gen)) + dist(gen) * dist(gen);
    frames[t][melody] += 1.0f;
  }
  return frames;
}

// Beats every `period` frames over `frames` frames, from frame 0.
inline std::vector<uint32_t> beat_grid(float period, std::size_t frames) {
  std::vector<uint32_t> beats;
  for (float t = 0.0f; t < static_cast<float>(frames); t += period) beats.push_back(static_cast<uint32_t>(std::lround(t)));
  return beats;
}

}  // namespace quaverly::test
