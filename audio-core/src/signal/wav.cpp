#include "quaverly/signal/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quaverly/signal/grid.hpp"

namespace quaverly {
namespace {

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The RIFF sizes are 32-bit; longer input is cut rather than wrapped.
constexpr std::size_t kMaxSamples = (0xFFFFFFFFu - 36u) / 2u;

// A file of `n` 16-bit mono samples at `rate`: the header written, the
// samples left for the caller to fill in.
std::vector<uint8_t> wav_header(std::size_t n, uint32_t rate) {
  const auto data_bytes = static_cast<uint32_t>(2 * n);
  std::vector<uint8_t> out(kWavHeaderBytes + data_bytes);
  uint8_t* p = out.data();
  std::memcpy(p, "RIFF", 4);
  put_u32(p + 4, 36u + data_bytes);
  std::memcpy(p + 8, "WAVEfmt ", 8);
  put_u32(p + 16, 16);
  put_u16(p + 20, 1);  // PCM
  put_u16(p + 22, 1);  // mono
  put_u32(p + 24, rate);
  put_u32(p + 28, rate * 2);
  put_u16(p + 32, 2);
  put_u16(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  put_u32(p + 40, data_bytes);
  return out;
}

}  // namespace

int16_t to_s16(float x) {
  if (std::isnan(x)) return 0;
  const float v = x * 32767.0f;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<int16_t>(v);  // truncates toward zero
}

std::vector<uint8_t> wav_s16_mono(std::span<const float> samples) {
  const std::size_t n = std::min(samples.size(), kMaxSamples);
  std::vector<uint8_t> out = wav_header(n, kAnalysisRate);
  uint8_t* data = out.data() + kWavHeaderBytes;
  for (std::size_t i = 0; i < n; ++i) put_u16(data + 2 * i, static_cast<uint16_t>(to_s16(samples[i])));
  return out;
}

std::vector<uint8_t> wav_s16_mono_pcm(std::span<const uint8_t> pcm_s16le, uint32_t sample_rate) {
  const std::size_t n = std::min(pcm_s16le.size() / 2, kMaxSamples);
  std::vector<uint8_t> out = wav_header(n, sample_rate);
  if (n > 0) std::memcpy(out.data() + kWavHeaderBytes, pcm_s16le.data(), 2 * n);
  return out;
}

}  // namespace quaverly
