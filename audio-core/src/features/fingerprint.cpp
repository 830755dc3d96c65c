/*
 * Turns float samples into an audio fingerprint with Chromaprint. The samples are capped and
 * converted to 16-bit PCM first, then a single context is started, fed and finished before the raw
 * values and the text form are read from it. A failing library call ends the work with the same
 * general message.
 */
#include "quaverly/features/fingerprint.hpp"

#include <chromaprint.h>

#include <algorithm>
#include <memory>

#include "quaverly/signal/grid.hpp"
#include "quaverly/signal/wav.hpp"

namespace quaverly {
namespace {

struct ContextFree {
  void operator()(ChromaprintContext* ctx) const { chromaprint_free(ctx); }
};
struct BufferFree {
  void operator()(void* p) const { chromaprint_dealloc(p); }
};

constexpr const char* kFailed = "The fingerprint could not be computed.";

}  // namespace

std::vector<int16_t> fingerprint_input(std::span<const float> samples) {
  // The cap counts samples, seconds times rate, so a longer input is fingerprinted from its
  // beginning only.
  const std::size_t n = std::min(samples.size(), kFingerprintMaxSecs * kAnalysisRate);
  std::vector<int16_t> pcm(n);
  for (std::size_t i = 0; i < n; ++i) pcm[i] = to_s16(samples[i]);
  return pcm;
}

Result<Fingerprint> fingerprint(std::span<const float> samples) {
  const std::vector<int16_t> pcm = fingerprint_input(samples);
  std::unique_ptr<ChromaprintContext, ContextFree> ctx(chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT));
  if (!ctx) return Failure{kFailed};
  if (!chromaprint_start(ctx.get(), static_cast<int>(kAnalysisRate), 1) ||
      !chromaprint_feed(ctx.get(), pcm.data(), static_cast<int>(pcm.size())) || !chromaprint_finish(ctx.get())) {
    return Failure{kFailed};
  }

  uint32_t* raw_ptr = nullptr;
  int raw_size = 0;
  if (!chromaprint_get_raw_fingerprint(ctx.get(), &raw_ptr, &raw_size) || raw_size < 0) return Failure{kFailed};
  // Owned at once, so the early return further down still frees the buffer.
  const std::unique_ptr<void, BufferFree> raw_owner(raw_ptr);

  Fingerprint fp;
  if (raw_size > 0) fp.raw.assign(raw_ptr, raw_ptr + raw_size);
  fp.values = static_cast<uint32_t>(fp.raw.size());
  // Whole seconds of the capped input, rounded down: 2.9 s gives 2.
  fp.duration = static_cast<uint32_t>(pcm.size() / kAnalysisRate);

  char* text = nullptr;
  if (!chromaprint_get_fingerprint(ctx.get(), &text)) return Failure{kFailed};
  const std::unique_ptr<void, BufferFree> text_owner(text);
  if (text != nullptr) fp.fingerprint = text;
  return fp;
}

}  // namespace quaverly
