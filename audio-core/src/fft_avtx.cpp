// RealFft on FFmpeg's av_tx real transforms (SIMD on x86).
#include <cstring>

#include "quaverly/fft.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace quaverly {

struct RealFft::Plan {
  AVTXContext* fwd = nullptr;
  av_tx_fn fwd_fn = nullptr;
  AVTXContext* inv = nullptr;
  av_tx_fn inv_fn = nullptr;
  // av_tx wants aligned buffers and its inverse overwrites its input.
  float* real = nullptr;
  AVComplexFloat* bins = nullptr;

  ~Plan() {
    av_tx_uninit(&fwd);
    av_tx_uninit(&inv);
    av_freep(&real);
    av_freep(&bins);
  }
};

RealFft::RealFft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>()) {
  const float scale = 1.0f;
  const int len = static_cast<int>(n);
  // These only fail for unsupported sizes or out of memory: a programming
  // error for the fixed sizes the engine asks for.
  if (av_tx_init(&plan_->fwd, &plan_->fwd_fn, AV_TX_FLOAT_RDFT, 0, len, &scale, 0) < 0 ||
      av_tx_init(&plan_->inv, &plan_->inv_fn, AV_TX_FLOAT_RDFT, 1, len, &scale, 0) < 0) {
    std::abort();
  }
  plan_->real = static_cast<float*>(av_malloc(n * sizeof(float)));
  plan_->bins = static_cast<AVComplexFloat*>(av_malloc((n / 2 + 1) * sizeof(AVComplexFloat)));
  if (plan_->real == nullptr || plan_->bins == nullptr) std::abort();
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(const float* in, std::complex<float>* out) {
  std::memcpy(plan_->real, in, n_ * sizeof(float));
  plan_->fwd_fn(plan_->fwd, plan_->bins, plan_->real, sizeof(float));
  // FFmpeg 5.1 leaves the imaginary parts of the DC and Nyquist bins
  // unwritten; for real input both are zero.
  plan_->bins[0].im = 0.0f;
  plan_->bins[n_ / 2].im = 0.0f;
  static_assert(sizeof(AVComplexFloat) == sizeof(std::complex<float>));
  std::memcpy(static_cast<void*>(out), plan_->bins, (n_ / 2 + 1) * sizeof(AVComplexFloat));
}

void RealFft::inverse(const std::complex<float>* in, float* out) {
  std::memcpy(plan_->bins, static_cast<const void*>(in), (n_ / 2 + 1) * sizeof(AVComplexFloat));
  plan_->inv_fn(plan_->inv, plan_->real, plan_->bins, sizeof(AVComplexFloat));
  std::memcpy(out, plan_->real, n_ * sizeof(float));
}

}  // namespace quaverly
