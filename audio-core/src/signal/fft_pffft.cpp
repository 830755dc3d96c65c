// RealFft on PFFFT: SIMD inside each transform (128-bit vectors). The
// WebAssembly build's FFT, where av_tx and kissfft run as scalar C
// (bench/README.md). PFFFT wants 16-byte aligned buffers, so a caller's
// unaligned input or output goes through the plan's own.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "quaverly/signal/fft.hpp"

extern "C" {
#include <pffft/pffft.h>
}

namespace quaverly {

namespace {

struct FreeAligned {
  void operator()(float* p) const { std::free(p); }
};
using AlignedFloats = std::unique_ptr<float[], FreeAligned>;

AlignedFloats aligned_floats(std::size_t n) {
  constexpr std::size_t kAlign = 64;
  const std::size_t bytes = (n * sizeof(float) + kAlign - 1) / kAlign * kAlign;
  auto* p = static_cast<float*>(std::aligned_alloc(kAlign, bytes));
  if (p == nullptr) std::abort();
  std::fill_n(p, n, 0.0f);
  return AlignedFloats(p);
}

bool aligned16(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 16 == 0; }

}  // namespace

struct RealFft::Plan {
  explicit Plan(std::size_t n)
      : setup(pffft_real_setup(static_cast<int>(n))),
        input(aligned_floats(n)),
        spectrum(aligned_floats(n)),
        work(aligned_floats(n)) {}
  ~Plan() { pffft_real_destroy(setup); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  PFFFT_Setup* setup;
  AlignedFloats input;     // the caller's frame, or an unaligned input copied in
  AlignedFloats spectrum;  // PFFFT's layout: DC, Nyquist, then bins 1 .. n/2-1
  AlignedFloats work;
};

RealFft::RealFft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>(n)) {
  // Only sizes PFFFT cannot do fail: a programming error for the fixed sizes
  // the engine asks for.
  if (plan_->setup == nullptr) std::abort();
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(const float* in, std::complex<float>* out) { forward(in, out, n_ / 2 + 1); }

void RealFft::forward(const float* in, std::complex<float>* out, std::size_t count) {
  Plan& p = *plan_;
  if (!aligned16(in)) {
    std::copy_n(in, n_, p.input.get());
    in = p.input.get();
  }
  pffft_real_forward(p.setup, in, p.spectrum.get(), p.work.get());
  const std::size_t half = n_ / 2;
  count = std::min(count, half + 1);
  if (count == 0) return;
  const float* s = p.spectrum.get();
  out[0] = {s[0], 0.0f};
  const std::size_t inner = std::min(count, half);
  // Bins 1 .. n/2-1 sit in PFFFT's layout as std::complex<float> lays them out.
  if (inner > 1) std::copy_n(reinterpret_cast<const std::complex<float>*>(s) + 1, inner - 1, out + 1);
  if (count > half) out[half] = {s[1], 0.0f};
}

float* RealFft::input() { return plan_->input.get(); }

void RealFft::forward_input(std::complex<float>* out, std::size_t count) { forward(plan_->input.get(), out, count); }

void RealFft::inverse(const std::complex<float>* in, float* out) {
  Plan& p = *plan_;
  const std::size_t half = n_ / 2;
  float* s = p.spectrum.get();
  s[0] = in[0].real();
  s[1] = in[half].real();
  std::copy_n(in + 1, half - 1, reinterpret_cast<std::complex<float>*>(s) + 1);
  if (aligned16(out)) {
    pffft_real_inverse(p.setup, s, out, p.work.get());
  } else {
    pffft_real_inverse(p.setup, s, p.input.get(), p.work.get());
    std::copy_n(p.input.get(), n_, out);
  }
}

}  // namespace quaverly
