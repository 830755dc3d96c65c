// WebAssembly entry points of the engine worker: a thin C facade over the
// engine. Big data crosses as bytes in the module's memory: the caller
// copies a file into a buffer from quaverly_alloc, and reads samples and
// magnitudes straight out of memory through the pointers returned here.
// Every result is an opaque handle the caller frees.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "quaverly/decode.hpp"
#include "quaverly/grid.hpp"
#include "quaverly/stft.hpp"

namespace {

struct Decoded {
  quaverly::Result<quaverly::DecodedAudio> result;
};

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE void* quaverly_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
EMSCRIPTEN_KEEPALIVE void quaverly_free(void* p) { std::free(p); }

// The extension hint of a file name or address; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* quaverly_extension_hint(const char* name) {
  static std::string hint;
  hint = quaverly::extension_hint(name == nullptr ? "" : name);
  return hint.c_str();
}

// Decodes a whole file held in memory. Never returns null: a failure is a
// handle whose error text is not empty.
EMSCRIPTEN_KEEPALIVE Decoded* quaverly_decode(const std::uint8_t* bytes, std::size_t size, const char* extension) {
  return new Decoded{quaverly::decode_to_mono({bytes, bytes == nullptr ? 0 : size}, extension == nullptr ? "" : extension)};
}

EMSCRIPTEN_KEEPALIVE const char* quaverly_decoded_error(const Decoded* d) { return d->result.error().c_str(); }
EMSCRIPTEN_KEEPALIVE std::uint32_t quaverly_decoded_sample_rate(const Decoded* d) {
  return d->result.ok() ? d->result->sample_rate : 0;
}
EMSCRIPTEN_KEEPALIVE std::uint32_t quaverly_decoded_channels(const Decoded* d) {
  return d->result.ok() ? d->result->channels : 0;
}
EMSCRIPTEN_KEEPALIVE float quaverly_decoded_duration_secs(const Decoded* d) {
  return d->result.ok() ? d->result->duration_secs : 0.0f;
}
// The analysis signal: mono floats at 22,050 Hz.
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_decoded_sample_count(const Decoded* d) {
  return d->result.ok() ? d->result->samples.size() : 0;
}
EMSCRIPTEN_KEEPALIVE const float* quaverly_decoded_samples(const Decoded* d) {
  return d->result.ok() ? d->result->samples.data() : nullptr;
}
EMSCRIPTEN_KEEPALIVE void quaverly_decoded_free(Decoded* d) { delete d; }

// Magnitude spectrogram of 22,050 Hz samples on the analysis grid: frame
// after frame of quaverly_spectrogram_bins() floats.
EMSCRIPTEN_KEEPALIVE quaverly::Spectrogram* quaverly_spectrogram(const float* samples, std::size_t count) {
  return new quaverly::Spectrogram(quaverly::spectrogram({samples, samples == nullptr ? 0 : count}));
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_spectrogram_bins() { return quaverly::kBins; }
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_spectrogram_frame_count(const quaverly::Spectrogram* s) {
  return s->n_frames;
}
EMSCRIPTEN_KEEPALIVE const float* quaverly_spectrogram_magnitudes(const quaverly::Spectrogram* s) {
  return s->frames.data();
}
EMSCRIPTEN_KEEPALIVE void quaverly_spectrogram_free(quaverly::Spectrogram* s) { delete s; }

}  // extern "C"
