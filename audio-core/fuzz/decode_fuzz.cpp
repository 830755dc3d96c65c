// Any bytes a user may drop in: decoding must fail cleanly or give a bounded,
// finite signal, never touch memory it does not own.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "quaverly/signal/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // The first byte picks the extension hint, so every demuxer's probing path is reached.
  static const char* const kHints[] = {"", "wav", "mp3", "flac", "ogg", "m4a", "aiff", "caf", "webm", "opus"};
  const std::string hint = size > 0 ? kHints[data[0] % std::size(kHints)] : "";
  // A few kilobytes of a compressed stream can hold hours of silence; the
  // length limit is tested elsewhere, and a short one keeps the fuzzer's
  // memory well under its own limit.
  constexpr uint32_t kMaxSecs = 20 * 60;
  auto decoded = quaverly::decode_to_mono(bytes, hint, kMaxSecs);
  if (decoded) {
    for (const float x : decoded->samples) {
      if (!std::isfinite(x) || std::fabs(x) > 1.0f) std::abort();
    }
  }
  (void)quaverly::extension_hint(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
