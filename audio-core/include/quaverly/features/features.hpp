#pragma once
// The per-track measurement record and its parts. Fields keep the record's
// own names and, where the binary encoding writes them, its order.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quaverly {

// 12 pitch-class values, index 0 = C; unit length or all zero.
using ChromaFrame = std::array<float, 12>;

// One MIDI note number (fractional) per spectral frame, or none where the
// frame is unvoiced.
using MelodyLine = std::vector<std::optional<float>>;

struct Section {
  uint32_t start_frame = 0;
  uint32_t end_frame = 0;  // exclusive
  float start_sec = 0.0f;
  float end_sec = 0.0f;
  float duration_secs = 0.0f;
};

struct RhythmProfile {
  float tempo_bpm = 120.0f;
  std::vector<float> onset_envelope;
  std::vector<float> autocorrelation;
};

struct TimbreProfile {
  std::array<float, 13> mfcc_mean{};
  std::array<float, 13> mfcc_variance{};
  float centroid_hz = 0.0f;
  float rolloff_hz = 0.0f;
  std::string description;
  std::array<float, 32> texture_histogram{};
};

struct LandmarkPeak {
  uint32_t frame = 0;  // analysis frame index
  uint16_t bin = 0;    // transform bin
};

struct TrackFeatures {
  float duration_secs = 0.0f;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string sha256_hex;
  uint32_t frame_count = 0;
  std::vector<ChromaFrame> chroma;
  std::vector<Section> sections;
  std::vector<RhythmProfile> section_rhythm;
  std::vector<TimbreProfile> section_timbre;
  std::vector<std::vector<float>> band_onsets;  // 3 envelopes, or none under 8 frames
  std::vector<uint32_t> beats;                  // frame indices, ascending
  MelodyLine melody;
  std::vector<LandmarkPeak> landmarks;
  std::vector<float> samples;  // mono 22,050 Hz; travels beside the encoding
};

}  // namespace quaverly
