#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/result.hpp"

namespace quaverly {

struct DecodedAudio {
  std::vector<float> samples;  // mono, 22,050 Hz, peak-normalised to 0.95
  uint32_t sample_rate = 0;    // the stream's own rate
  uint16_t channels = 0;       // as declared; 2 when undeclared
  float duration_secs = 0.0f;  // decoded frames / sample_rate
};

// Decodes an audio file held in memory to the analysis signal. The
// extension (lower case, no dot, may be empty) only guides probing.
Result<DecodedAudio> decode_to_mono(std::span<const uint8_t> bytes, std::string_view extension_hint);

// The extension hint of a file name or address: the name is cut at its
// first '?' or '#', and the text after the last '.' is lower-cased; it is
// the hint when at most 4 characters long, otherwise there is none ("").
std::string extension_hint(std::string_view name);

}  // namespace quaverly
