#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/result.hpp"
#include "quaverly/signal/byte_source.hpp"

namespace quaverly {

struct DecodedAudio {
  std::vector<float> samples;  // mono, 22,050 Hz, peak-normalised to 0.95
  uint32_t sample_rate = 0;    // the stream's own rate
  uint16_t channels = 0;       // as declared; 2 when undeclared
  float duration_secs = 0.0f;  // decoded frames / sample_rate
};

// Sample rates a stream may declare, from below telephone speech up to the
// fastest studio converters; anything else is a damaged or crafted header.
inline constexpr uint32_t kMinSampleRate = 1000;
inline constexpr uint32_t kMaxSampleRate = 768000;

// The longest stream decoded, in seconds. Measuring a track takes about
// 1 GB per hour of audio (mostly its spectrogram), beside the file itself:
// natively three hours; in the browser, whose memory stops at 2 GB, 75
// minutes, so that an hour-long recording fits with room to spare and a
// longer one is refused with a message rather than running out.
#ifdef __EMSCRIPTEN__
inline constexpr uint32_t kMaxDecodedSecs = 75 * 60;
#else
inline constexpr uint32_t kMaxDecodedSecs = 3 * 60 * 60;
#endif

// The refusal of a stream longer than the limit is a message of its own,
// shown alone: the file is audio, and says exactly what is wrong with it.
bool is_length_refusal(std::string_view message);

// Decodes an audio file held in memory to the analysis signal. The
// extension (lower case, no dot, may be empty) only guides probing.
// Non-finite samples (NaN, infinities) decode as silence. A stream that
// runs past max_secs fails as soon as it does.
Result<DecodedAudio> decode_to_mono(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                    uint32_t max_secs = kMaxDecodedSecs);
// The same, reading the file as the decoder needs it: memory follows the
// decoded audio, not the file's size.
Result<DecodedAudio> decode_to_mono(const ByteSource& source, std::string_view extension_hint,
                                    uint32_t max_secs = kMaxDecodedSecs);

// The same decode for vocal separation: two channels at 22,050 Hz, each
// through its own resampler. Left takes the source's first channel, right its
// second (a mono source feeds both; further channels are dropped); both are
// scaled by one gain so that the louder peaks at 0.95.
struct DecodedStereo {
  std::vector<float> left;
  std::vector<float> right;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  float duration_secs = 0.0f;
};

Result<DecodedStereo> decode_to_stereo(std::span<const uint8_t> bytes, std::string_view extension_hint,
                                       uint32_t max_secs = kMaxDecodedSecs);

// The extension hint of a file name or address: the name is cut at its
// first '?' or '#', and the text after the last '.' is lower-cased; it is
// the hint when at most 4 characters long, otherwise there is none ("").
std::string extension_hint(std::string_view name);

}  // namespace quaverly
