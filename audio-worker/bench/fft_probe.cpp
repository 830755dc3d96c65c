// Entry points over RealFft alone, built once per FFT backend so the
// backends can be checked and timed side by side in WebAssembly.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdlib>

#include "quaverly/signal/fft.hpp"
#include "quaverly/signal/fft_batch.hpp"

extern "C" {

EMSCRIPTEN_KEEPALIVE void* quaverly_alloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
EMSCRIPTEN_KEEPALIVE void quaverly_free(void* p) { std::free(p); }

EMSCRIPTEN_KEEPALIVE quaverly::RealFft* quaverly_fft_new(std::size_t n) { return new quaverly::RealFft(n); }
EMSCRIPTEN_KEEPALIVE void quaverly_fft_free(quaverly::RealFft* fft) { delete fft; }

// n floats in, n/2+1 interleaved (re, im) pairs out.
EMSCRIPTEN_KEEPALIVE void quaverly_fft_forward(quaverly::RealFft* fft, const float* in, float* out) {
  fft->forward(in, reinterpret_cast<std::complex<float>*>(out));
}
EMSCRIPTEN_KEEPALIVE void quaverly_fft_inverse(quaverly::RealFft* fft, const float* in, float* out) {
  fft->inverse(reinterpret_cast<const std::complex<float>*>(in), out);
}

// `used` (at most 4) inputs of n floats one after another in, the first
// `count` bins of each out, as interleaved (re, im) pairs one input after
// another.
EMSCRIPTEN_KEEPALIVE void quaverly_fft_batch_forward(std::size_t n, std::size_t used, const float* in, float* out,
                                                     std::size_t count) {
  quaverly::RealFftBatch batch(n);
  std::complex<float>* outs[quaverly::RealFftBatch::kWidth] = {};
  for (std::size_t j = 0; j < used && j < quaverly::RealFftBatch::kWidth; ++j) {
    std::copy(in + j * n, in + (j + 1) * n, batch.input(j));
    outs[j] = reinterpret_cast<std::complex<float>*>(out) + j * count;
  }
  batch.forward_inputs(used, outs, count);
}

// Runs `reps` transforms back to back, so timings leave out the cost of
// calling from JavaScript.
EMSCRIPTEN_KEEPALIVE void quaverly_fft_repeat(quaverly::RealFft* fft, int inverse, const float* in, float* out,
                                              int reps) {
  for (int i = 0; i < reps; ++i) {
    if (inverse != 0) {
      quaverly_fft_inverse(fft, in, out);
    } else {
      quaverly_fft_forward(fft, in, out);
    }
  }
}

}  // extern "C"
