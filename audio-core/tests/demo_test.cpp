// The 16-bit WAV writer and the demo pairs, checked against their formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "quaverly/comparison/demo.hpp"
#include "quaverly/signal/wav.hpp"

namespace {

using quaverly::DemoPreset;

// Reads a little-endian value byte by byte, so the result doesn't depend on the host's byte order.
// The casts come before the shifts because a byte would otherwise be promoted to int, and a high
// one shifted by 24 would reach the sign bit. Bytes 22 56 00 00 (hex) give 22050.
uint32_t u32_at(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16_at(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
// Samples start after the 44-byte header, two bytes apiece. The cast turns values from 0x8000 up
// into negative ones.
int16_t sample_at(const std::vector<uint8_t>& wav, std::size_t i) {
  return static_cast<int16_t>(u16_at(wav, 44 + 2 * i));
}

TEST(Wav, HeaderAndSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One value per edge: 0.5 gives 16383.5 and loses its fraction, 2 and -2 hit the two limits,
  // -0.00001 gives -0.33 and is cut to 0, and 0.99999 gives 32766.67, which rounding would have
  // made 32767.
  const std::vector<float> x{0.5f, -1.0f, 2.0f, -2.0f, nan, -0.00001f, 0.99999f};
  const auto wav = quaverly::wav_s16_mono(x);
  ASSERT_EQ(wav.size(), 44u + 2 * x.size());
  EXPECT_EQ(std::memcmp(wav.data(), "RIFF", 4), 0);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus 14 bytes of samples here.
  EXPECT_EQ(u32_at(wav, 4), 36u + 2 * x.size());
  EXPECT_EQ(std::memcmp(wav.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 1u);
  EXPECT_EQ(u32_at(wav, 24), 22050u);
  // Bytes per second: 22,050 samples of 2 bytes.
  EXPECT_EQ(u32_at(wav, 28), 44100u);
  EXPECT_EQ(u16_at(wav, 32), 2u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(std::memcmp(wav.data() + 36, "data", 4), 0);
  EXPECT_EQ(u32_at(wav, 40), 2 * x.size());
  // x * 32767, clamped, cut toward zero; NaN is silence.
  const int16_t expected[] = {16383, -32767, 32767, -32768, 0, 0, 32766};
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(sample_at(wav, i), expected[i]) << i;

  const auto empty = quaverly::wav_s16_mono({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(u32_at(empty, 40), 0u);
}

// 16-bit PCM wrapped at another rate: the float writer's file but for the
// rate fields, and an odd last byte left out.
TEST(Wav, PcmAtAnyRate) {
  const auto from_floats = quaverly::wav_s16_mono(std::vector<float>{0.5f, -1.0f, 0.25f});
  std::vector<uint8_t> pcm(from_floats.begin() + 44, from_floats.end());
  // Seven bytes go in and three samples come out. Had the odd byte been kept, the file would be
  // longer than the one it is compared with.
  pcm.push_back(0x7f);
  auto wav = quaverly::wav_s16_mono_pcm(pcm, 16000);
  ASSERT_EQ(wav.size(), from_floats.size());
  EXPECT_EQ(u32_at(wav, 24), 16000u);
  EXPECT_EQ(u32_at(wav, 28), 32000u);
  // Overwrites the sample rate and byte rate, bytes 24 to 31, with those of the float writer's
  // file. One comparison then covers the other header fields and the samples.
  std::copy(from_floats.begin() + 24, from_floats.begin() + 32, wav.begin() + 24);
  EXPECT_EQ(wav, from_floats);
  EXPECT_EQ(quaverly::wav_s16_mono_pcm({}, 16000).size(), 44u);
}

// Note 69 is 440 Hz and 12 notes double the frequency, so note 60 is about 261.6 Hz.
double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// The "similar" formula at sample i for a key shift.
double chord_loop_at(std::size_t i, int shift) {
  const int chords[4][3] = {{0, 4, 7}, {7, 11, 14}, {9, 12, 16}, {5, 9, 12}};
  // A chord lasts 44,100 samples, 2 s. The four chords cover 176,400 samples, and a larger i would
  // index past the table.
  const std::size_t c = i / 44100;
  // Time restarts with the chord, so its sines begin at zero and the 0.2 s attack below runs
  // again.
  const double t = static_cast<double>(i % 44100) / 22050.0;
  double v = 0.0;
  for (const int o : chords[c]) {
    const double f = midi_hz(60 + shift + o);
    v += 0.25 * std::sin(2 * std::numbers::pi * f * t) + 0.1 * std::sin(4 * std::numbers::pi * f * t);
  }
  v *= std::min(5 * t, 1.0) * std::exp(-0.2 * t);
  const double u = std::fmod(t, 0.5);
  // A click every half second that fades linearly to 0 at 0.025 s. Its sine can run on t because
  // 80 Hz makes 40 whole cycles in 0.5 s, so each click starts at phase zero.
  if (u < 0.025) v += 0.35 * std::sin(2 * std::numbers::pi * 80 * t) * (1 - 2 * u / 0.05);
  return std::clamp(v, -0.95, 0.95);
}

double bells_at(std::size_t i) {
  const int notes[8] = {76, 79, 82, 85, 88, 91, 85, 79};
  const double t = static_cast<double>(i) / 22050.0;
  const auto k = static_cast<std::size_t>(t / 0.135135);
  // u is the time within the current note and shapes the decay alone. The sines run on t, so their
  // phase doesn't restart with a note.
  const double u = t - static_cast<double>(k) * 0.135135;
  const double f = midi_hz(notes[k % 8]);
  const double v = std::pow(std::max(0.0, 1 - u / 0.135135), 2.5) *
                   (0.4 * std::sin(2 * std::numbers::pi * f * t) + 0.25 * std::sin(2 * std::numbers::pi * 2.76 * f * t) +
                    0.15 * std::sin(2 * std::numbers::pi * 5.4 * f * t));
  return std::clamp(v, -0.95, 0.95);
}

double sub_bass_at(std::size_t i) {
  const double t = static_cast<double>(i) / 22050.0;
  const double u = std::fmod(t, 0.659341);
  // The 84 Hz part decays afresh from each beat while the flattened 42 Hz part stays steady.
  // Together they can reach 0.4 + 0.65 x 0.85 = 0.9525, just over the final limit.
  const double v = 0.4 * std::sin(2 * std::numbers::pi * 84 * t) * std::exp(-4 * u) +
                   0.65 * std::clamp(1.5 * std::sin(2 * std::numbers::pi * 42 * t), -0.85, 0.85);
  return std::clamp(v, -0.95, 0.95);
}

// Needs a length above 140,000 because of the fixed positions it reads. Its ASSERTs leave this
// helper alone, so the caller still checks the second track. The plain function pointer accepts
// lambdas that capture nothing.
void expect_track(const quaverly::DemoTrack& track, const char* name, std::size_t length,
                  double (*formula)(std::size_t)) {
  EXPECT_EQ(track.name, name);
  ASSERT_EQ(track.samples.size(), length) << name;
  ASSERT_EQ(track.wav.size(), 44 + 2 * length) << name;
  EXPECT_EQ(u32_at(track.wav, 24), 22050u);
  float peak = 0.0f;
  for (const float v : track.samples) peak = std::max(peak, std::fabs(v));
  EXPECT_LE(peak, 0.95f) << name;
  EXPECT_GT(peak, 0.3f) << name;
  // Attacks, clicks, chord changes and the last sample.
  for (const std::size_t i : {std::size_t{0}, std::size_t{100}, std::size_t{1000}, std::size_t{2979},
                              std::size_t{44100}, std::size_t{50000}, std::size_t{140000}, length - 1}) {
    EXPECT_NEAR(track.samples[i], formula(i), 1e-6) << name << " sample " << i;
    // Ties the file to the floats: both must hold the same signal, sample for sample.
    EXPECT_EQ(sample_at(track.wav, i), quaverly::to_s16(track.samples[i])) << name << " sample " << i;
  }
}

TEST(DemoPair, SimilarIsOneChordLoopInCAndE) {
  const auto pair = quaverly::demo_pair(DemoPreset::kSimilar);
  expect_track(pair.track_a, "Demo_Track_A_C_Major.wav", 176400, [](std::size_t i) { return chord_loop_at(i, 0); });
  expect_track(pair.track_b, "Demo_Track_B_E_Major_Transposed.wav", 176400,
               [](std::size_t i) { return chord_loop_at(i, 4); });
}

TEST(DemoPair, DifferentIsBellsAgainstSubBass) {
  const auto pair = quaverly::demo_pair(DemoPreset::kDifferent);
  expect_track(pair.track_a, "Demo_Distinct_A_Bells_148bpm.wav", 220500, bells_at);
  expect_track(pair.track_b, "Demo_Distinct_B_SubBass_91bpm.wav", 220500, sub_bass_at);
}

TEST(DemoPair, PresetNames) {
  EXPECT_EQ(quaverly::demo_preset_from("different"), DemoPreset::kDifferent);
  // Matching is by exact case, and an unknown or empty name falls back to the similar pair.
  for (const char* name : {"similar", "", "Different", "other"}) {
    EXPECT_EQ(quaverly::demo_preset_from(name), DemoPreset::kSimilar) << name;
  }
}

}  // namespace
