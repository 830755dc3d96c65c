#pragma once
// The built-in demo pairs: two short synthesised tracks that show a clear
// match ("similar": one chord loop in two keys) or a clear non-match
// ("different": bells against a sub-bass at another tempo).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quaverly {

enum class DemoPreset { kSimilar, kDifferent };

// "different" names the second pair; any other text means the first.
DemoPreset demo_preset_from(std::string_view name);

struct DemoTrack {
  std::string name;            // file name, e.g. "Demo_Track_A_C_Major.wav"
  std::vector<float> samples;  // 22,050 Hz mono, within -0.95..0.95
  std::vector<uint8_t> wav;    // the samples as a 16-bit mono WAV file
};

struct DemoPair {
  DemoTrack track_a;
  DemoTrack track_b;
};

DemoPair demo_pair(DemoPreset preset);

}  // namespace quaverly
