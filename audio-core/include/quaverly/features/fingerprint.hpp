#pragma once
// Acoustic fingerprints (the Chromaprint algorithm) for song identification.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quaverly/result.hpp"

namespace quaverly {

inline constexpr std::size_t kFingerprintMaxSecs = 120;

struct Fingerprint {
  std::string fingerprint;  // compressed, base64 text form
  uint32_t duration = 0;    // whole seconds of audio fingerprinted
  uint32_t values = 0;      // number of raw values
  std::vector<uint32_t> raw;
};

// The samples the fingerprinter hears: the first 120 s of a 22,050 Hz mono
// signal as 16-bit values (to_s16).
std::vector<int16_t> fingerprint_input(std::span<const float> samples);

// Fingerprints the first 120 s of a 22,050 Hz mono signal.
Result<Fingerprint> fingerprint(std::span<const float> samples);

}  // namespace quaverly
