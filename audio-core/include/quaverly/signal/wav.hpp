#pragma once
// 16-bit mono PCM WAV at 22,050 Hz, the format of every clip the engine hands
// out (listening clips, the demo pair).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quaverly {

inline constexpr std::size_t kWavHeaderBytes = 44;

// x * 32767 clamped to -32768..32767 and cut toward zero; NaN gives 0.
int16_t to_s16(float x);

// The 44-byte header followed by the samples; no samples gives a 44-byte file.
std::vector<uint8_t> wav_s16_mono(std::span<const float> samples);

// The same header around 16-bit little-endian mono PCM at `sample_rate`
// (whole samples: an odd last byte is left out).
std::vector<uint8_t> wav_s16_mono_pcm(std::span<const uint8_t> pcm_s16le, uint32_t sample_rate);

}  // namespace quaverly
