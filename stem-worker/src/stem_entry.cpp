// WebAssembly entry points of the stem worker: a file's bytes decoded to two
// channels at 22,050 Hz, then separated block by block. The worker runs the
// two models between preparing a block and applying it; the model tensors
// live here, so each crosses into and out of module memory once per block.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/separate.hpp"
#include "quaverly/signal/wav.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::string error;
  std::vector<float> left;
  std::vector<float> right;
};

struct Job {
  explicit Job(Decoded&& d) : separator(std::move(d.left), std::move(d.right)) {}
  quaverly::VocalSeparator separator;
  std::vector<float> input = std::vector<float>(quaverly::kStemTensorValues);
  std::vector<float> vocals = std::vector<float>(quaverly::kStemTensorValues);
  std::vector<float> accompaniment = std::vector<float>(quaverly::kStemTensorValues);
};

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE Bytes* stem_bytes_new(std::size_t size) { return new Bytes(size); }
EMSCRIPTEN_KEEPALIVE std::uint8_t* stem_bytes_data(Bytes* b) { return b->data(); }
EMSCRIPTEN_KEEPALIVE std::size_t stem_bytes_size(const Bytes* b) { return b->size(); }
EMSCRIPTEN_KEEPALIVE void stem_bytes_free(Bytes* b) { delete b; }

// The extension hint of a file name; the text lives until the next call.
EMSCRIPTEN_KEEPALIVE const char* stem_extension_hint(const char* name) {
  static std::string hint;
  hint = quaverly::extension_hint(name);
  return hint.c_str();
}

// Decodes a file, taking its buffer (freed here once decoded). Never null:
// a failure is a result whose error is set.
EMSCRIPTEN_KEEPALIVE Decoded* stem_decode(Bytes* file, const char* extension) {
  auto decoded = quaverly::decode_to_stereo(*file, extension);
  delete file;
  if (!decoded.ok()) return new Decoded{decoded.error(), {}, {}};
  return new Decoded{"", std::move(decoded.value().left), std::move(decoded.value().right)};
}
EMSCRIPTEN_KEEPALIVE const char* stem_decoded_error(const Decoded* d) { return d->error.c_str(); }
EMSCRIPTEN_KEEPALIVE void stem_decoded_free(Decoded* d) { delete d; }

// A separation of a decoded track, whose channels move into it (the
// decoded result is freed).
EMSCRIPTEN_KEEPALIVE Job* stem_job_new(Decoded* d) {
  auto* job = new Job(std::move(*d));
  delete d;
  return job;
}
EMSCRIPTEN_KEEPALIVE std::size_t stem_job_blocks(const Job* j) { return j->separator.block_count(); }
// The model tensors: 0 the input, 1 the vocals output, 2 the accompaniment.
EMSCRIPTEN_KEEPALIVE float* stem_job_tensor(Job* j, int which) {
  return which == 0 ? j->input.data() : which == 1 ? j->vocals.data() : j->accompaniment.data();
}
EMSCRIPTEN_KEEPALIVE int stem_job_prepare(Job* j) { return j->separator.prepare_block(j->input) ? 1 : 0; }
EMSCRIPTEN_KEEPALIVE int stem_job_apply(Job* j) {
  return j->separator.apply_block(j->vocals, j->accompaniment) ? 1 : 0;
}
// The vocals as a 16-bit mono WAV at 22,050 Hz.
EMSCRIPTEN_KEEPALIVE Bytes* stem_job_wav(const Job* j) { return new Bytes(quaverly::wav_s16_mono(j->separator.finish())); }
EMSCRIPTEN_KEEPALIVE void stem_job_free(Job* j) { delete j; }

}  // extern "C"
