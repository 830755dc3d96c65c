/*
 * Synthesises pairs of mono demo tracks from formulas. The preset picks the generators: the
 * similar pair is one chord loop rendered in two keys, the different pair is a run of bell notes
 * and a pulsing bass. Each generator works out a sample from its index alone and limits it to the
 * peak, and the finished samples are then packed together with their WAV bytes.
 */
#include "quaverly/comparison/demo.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "quaverly/signal/grid.hpp"
#include "quaverly/signal/wav.hpp"

namespace quaverly {
namespace {

// Synthesis runs in double: phases of several thousand radians would lose
// audible precision in 32-bit floats.
constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kRate = kAnalysisRate;
constexpr double kPeak = 0.95;

double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// The WAV is encoded from track.samples because the samples parameter has already been moved from.
DemoTrack finish(std::string name, std::vector<float> samples) {
  DemoTrack track{std::move(name), std::move(samples), {}};
  track.wav = wav_s16_mono(track.samples);
  return track;
}

float clamp_peak(double v) { return static_cast<float>(std::clamp(v, -kPeak, kPeak)); }

// I-V-vi-IV, one chord per 2 s, above MIDI 60 + key.
std::vector<float> chord_loop(int key) {
  constexpr std::size_t kChordSamples = 2 * kAnalysisRate;
  constexpr std::array<std::array<int, 3>, 4> kChords{{{0, 4, 7}, {7, 11, 14}, {9, 12, 16}, {5, 9, 12}}};
  std::vector<float> out(4 * kChordSamples);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t chord = i / kChordSamples;
    // Time restarts with each chord, so its sines begin at phase zero.
    const double t = static_cast<double>(i - chord * kChordSamples) / kRate;
    double v = 0.0;
    for (const int offset : kChords[chord]) {
      const double f = midi_hz(60.0 + key + offset);
      v += 0.25 * std::sin(kTwoPi * f * t) + 0.1 * std::sin(2.0 * kTwoPi * f * t);
    }
    // The 0.2 s fade-in and slow decay shape the chord only; the thump is added afterwards and
    // keeps its sharp start.
    v *= std::min(5.0 * t, 1.0) * std::exp(-0.2 * t);
    // Every half second an 80 Hz burst fades to zero within 25 ms. Half a second holds 40 whole
    // cycles, so each burst starts at phase zero.
    const double u = std::fmod(t, 0.5);
    if (u < 0.025) v += 0.35 * std::sin(kTwoPi * 80.0 * t) * (1.0 - 2.0 * u / 0.05);
    out[i] = clamp_peak(v);
  }
  return out;
}

std::vector<float> bells() {
  constexpr double kNoteSecs = 0.135135;
  constexpr std::array<int, 8> kNotes{76, 79, 82, 85, 88, 91, 85, 79};
  std::vector<float> out(10 * kAnalysisRate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    // At t = 1.0 the quotient is 7.4, so note 7 sounds; note 8 wraps round to the first pitch.
    const auto note = static_cast<std::size_t>(std::floor(t / kNoteSecs));
    const double u = t - static_cast<double>(note) * kNoteSecs;
    const double f = midi_hz(kNotes[note % kNotes.size()]);
    // The max keeps a rounding error from handing pow a negative base, which gives NaN with
    // exponent 2.5.
    const double env = std::pow(std::max(0.0, 1.0 - u / kNoteSecs), 2.5);
    out[i] = clamp_peak(env * (0.4 * std::sin(kTwoPi * f * t) + 0.25 * std::sin(kTwoPi * 2.76 * f * t) +
                               0.15 * std::sin(kTwoPi * 5.4 * f * t)));
  }
  return out;
}

std::vector<float> sub_bass() {
  constexpr double kBeatSecs = 0.659341;
  std::vector<float> out(10 * kAnalysisRate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double u = std::fmod(t, kBeatSecs);
    out[i] = clamp_peak(0.4 * std::sin(kTwoPi * 84.0 * t) * std::exp(-4.0 * u) +
                        0.65 * std::clamp(1.5 * std::sin(kTwoPi * 42.0 * t), -0.85, 0.85));
  }
  return out;
}

}  // namespace

// Any name but "different", an empty one included, selects the similar pair.
DemoPreset demo_preset_from(std::string_view name) {
  return name == "different" ? DemoPreset::kDifferent : DemoPreset::kSimilar;
}

DemoPair demo_pair(DemoPreset preset) {
  if (preset == DemoPreset::kDifferent) {
    return {finish("Demo_Distinct_A_Bells_148bpm.wav", bells()),
            finish("Demo_Distinct_B_SubBass_91bpm.wav", sub_bass())};
  }
  // Key 4 lifts each chord note four semitones; the thump and the timing stay the same.
  return {finish("Demo_Track_A_C_Major.wav", chord_loop(0)),
          finish("Demo_Track_B_E_Major_Transposed.wav", chord_loop(4))};
}

}  // namespace quaverly
