// RealFft on kissfft's real transforms: plain C that the compiler
// vectorises. Kept buildable for WebAssembly to measure against PFFFT and
// av_tx, both faster there (bench/README.md).
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "quaverly/signal/fft.hpp"

extern "C" {
#include <kissfft/kiss_fftr.h>
}

namespace quaverly {

static_assert(sizeof(kiss_fft_cpx) == sizeof(std::complex<float>));

struct RealFft::Plan {
  kiss_fftr_cfg fwd = nullptr;
  kiss_fftr_cfg inv = nullptr;
  std::vector<float> input;
  std::vector<std::complex<float>> bins;  // a full spectrum when only a prefix is asked for

  ~Plan() {
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);
  }
};

RealFft::RealFft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>()) {
  const int len = static_cast<int>(n);
  plan_->fwd = kiss_fftr_alloc(len, 0, nullptr, nullptr);
  plan_->inv = kiss_fftr_alloc(len, 1, nullptr, nullptr);
  // Only fails for odd sizes or out of memory: a programming error for the
  // fixed sizes the engine asks for.
  if (plan_->fwd == nullptr || plan_->inv == nullptr) std::abort();
  plan_->input.resize(n);
  plan_->bins.resize(n / 2 + 1);
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

// std::complex<float> is laid out as float[2], as kiss_fft_cpx is; kissfft
// neither needs aligned buffers nor writes to the inverse's input, and it
// sets the imaginary parts of the DC and Nyquist bins to zero.
void RealFft::forward(const float* in, std::complex<float>* out) {
  kiss_fftr(plan_->fwd, in, reinterpret_cast<kiss_fft_cpx*>(out));
}

void RealFft::forward(const float* in, std::complex<float>* out, std::size_t count) {
  if (count >= n_ / 2 + 1) {
    forward(in, out);
    return;
  }
  forward(in, plan_->bins.data());
  std::copy_n(plan_->bins.begin(), count, out);
}

float* RealFft::input() { return plan_->input.data(); }

void RealFft::forward_input(std::complex<float>* out, std::size_t count) {
  forward(plan_->input.data(), out, count);
}

void RealFft::inverse(const std::complex<float>* in, float* out) {
  kiss_fftri(plan_->inv, reinterpret_cast<const kiss_fft_cpx*>(in), out);
}

}  // namespace quaverly
