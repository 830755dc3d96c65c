// RealFft on FFmpeg's av_tx (SIMD on x86). The forward transform is a
// complex FFT of n/2 points over the even/odd sample pairs, split into the
// real spectrum here: av_tx's own real-input wrapper does that split in
// scalar C at about a third of the transform's cost, and callers that need
// only the low bins (the chromagram keeps 1859 of 4097) skip the rest.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

#include "quaverly/signal/fft.hpp"
#include "avx2_clones.hpp"
#include "vec.hpp"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

namespace quaverly {

namespace {
using vec::f32x8;

// Bins 1 .. end - 1 of the real spectrum from the half-size transform z,
// four bins at a time, the last few one by one with the same arithmetic.
QUAVERLY_AVX2_CLONES void split_bins(const float* z, std::size_t half, std::size_t end, const float* ta,
                                     const float* tb, float* x) {
  const f32x8 conj_sign = {1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f};
  const f32x8 halves = vec::splat<f32x8>(0.5f);
  std::size_t k = 1;
  for (; k + 3 < end; k += 4) {
    const f32x8 zk = vec::load<f32x8>(z + 2 * k);               // z[k] .. z[k+3]
    const f32x8 zr = vec::load<f32x8>(z + 2 * (half - k - 3));  // z[n/2-k-3] .. z[n/2-k]
    const f32x8 zm = __builtin_shufflevector(zr, zr, 6, 7, 4, 5, 2, 3, 0, 1) * conj_sign;
    const f32x8 e = (zk + zm) * halves;
    const f32x8 d = (zk - zm) * halves;
    const f32x8 d_swapped = __builtin_shufflevector(d, d, 1, 0, 3, 2, 5, 4, 7, 6);
    vec::store(x + 2 * k, e + vec::load<f32x8>(ta + 2 * k) * d_swapped + vec::load<f32x8>(tb + 2 * k) * d);
  }
  for (; k < end; ++k) {
    const float zr = z[2 * k], zi = z[2 * k + 1];
    const float mr = z[2 * (half - k)], mi = -z[2 * (half - k) + 1];
    const float er = (zr + mr) * 0.5f, ei = (zi + mi) * 0.5f;
    const float dr = (zr - mr) * 0.5f, di = (zi - mi) * 0.5f;
    x[2 * k] = er + ta[2 * k] * di + tb[2 * k] * dr;
    x[2 * k + 1] = ei + ta[2 * k + 1] * dr + tb[2 * k + 1] * di;
  }
}

// av_tx's flag for a transform whose input the caller has already put in
// the transform's own order (FFmpeg 5.1's FF_TX_PRESHUFFLE; not in the
// public header). av_tx's plain transform puts the input in that order
// itself, at about half of its cost; a gather through the order worked
// out here is much cheaper. The order is checked against the plain
// transform before it is used, so another FFmpeg falls back to the plain one.
constexpr uint64_t kPreshuffled = 1ULL << 61;

}  // namespace

struct RealFft::Plan {
  AVTXContext* fwd = nullptr;  // complex, n/2 points
  av_tx_fn fwd_fn = nullptr;
  // The same transform on input already in its order: position k of `work`
  // holds pair order[k] of the input. Null when unavailable.
  AVTXContext* fast = nullptr;
  av_tx_fn fast_fn = nullptr;
  std::vector<uint32_t> order;
  AVComplexFloat* work = nullptr;
  AVTXContext* inv = nullptr;  // complex-to-real, n points
  av_tx_fn inv_fn = nullptr;
  // av_tx wants aligned buffers and its inverse overwrites its input.
  float* real = nullptr;
  AVComplexFloat* bins = nullptr;
  // Split twiddles w^k = exp(-2 pi i k / n), two bins per vector:
  // a = (re w_k, -re w_k, re w_k+1, -re w_k+1), b = (im w_k, im w_k, ...).
  std::vector<float> twiddle_a, twiddle_b;

  ~Plan() {
    av_tx_uninit(&fwd);
    av_tx_uninit(&fast);
    av_tx_uninit(&inv);
    av_freep(&real);
    av_freep(&bins);
    av_freep(&work);
  }

  // Sets up `fast` and `order`, or leaves `fast` null.
  void find_order(std::size_t half);
};

namespace {

// Position k of the pre-ordered transform's input gets e^(2 pi i k / half);
// its output is the plain transform of a sequence x with that value at the
// natural position order[k], and x comes back through the plain transform
// (conjugated in and out, divided by half). The angle tells k.
bool derive_order(AVTXContext* plain, av_tx_fn plain_fn, AVTXContext* fast, av_tx_fn fast_fn, std::size_t half,
                  AVComplexFloat* work, AVComplexFloat* scratch, std::vector<uint32_t>& order) {
  const double turn = 2.0 * std::numbers::pi / static_cast<double>(half);
  for (std::size_t k = 0; k < half; ++k) {
    work[k] = {static_cast<float>(std::cos(turn * static_cast<double>(k))),
               static_cast<float>(std::sin(turn * static_cast<double>(k)))};
  }
  fast_fn(fast, work, work, sizeof(AVComplexFloat));
  for (std::size_t k = 0; k < half; ++k) work[k].im = -work[k].im;
  plain_fn(plain, scratch, work, sizeof(AVComplexFloat));
  order.assign(half, 0);
  std::vector<uint8_t> seen(half, 0);
  for (std::size_t m = 0; m < half; ++m) {
    const double angle = std::atan2(-static_cast<double>(scratch[m].im), static_cast<double>(scratch[m].re));
    const auto k = static_cast<std::size_t>((std::lround(angle / turn) % static_cast<long>(half) +
                                             static_cast<long>(half)) % static_cast<long>(half));
    if (seen[k]) return false;
    seen[k] = 1;
    order[k] = static_cast<uint32_t>(m);
  }
  return true;
}

}  // namespace

void RealFft::Plan::find_order(std::size_t half) {
  const float scale = 1.0f;
  work = static_cast<AVComplexFloat*>(av_malloc(half * sizeof(AVComplexFloat)));
  auto* scratch = static_cast<AVComplexFloat*>(av_malloc(2 * half * sizeof(AVComplexFloat)));
  bool ok = work != nullptr && scratch != nullptr &&
            av_tx_init(&fast, &fast_fn, AV_TX_FLOAT_FFT, 0, static_cast<int>(half), &scale,
                       AV_TX_INPLACE | kPreshuffled) >= 0 &&
            derive_order(fwd, fwd_fn, fast, fast_fn, half, work, scratch, order);
  if (ok) {
    // Both ways must give the same bits: an arbitrary input through each.
    AVComplexFloat* input = scratch;
    AVComplexFloat* expected = scratch + half;
    uint32_t seed = 12345;
    for (std::size_t k = 0; k < half; ++k) {
      seed = seed * 1664525u + 1013904223u;
      input[k] = {static_cast<float>(seed >> 8) / 16777216.0f - 0.5f, static_cast<float>(k % 7) * 0.25f};
    }
    for (std::size_t k = 0; k < half; ++k) work[k] = input[order[k]];
    fwd_fn(fwd, expected, input, sizeof(AVComplexFloat));
    fast_fn(fast, work, work, sizeof(AVComplexFloat));
    ok = std::memcmp(work, expected, half * sizeof(AVComplexFloat)) == 0;
  }
  av_freep(&scratch);
  if (!ok) {
    av_tx_uninit(&fast);
    fast_fn = nullptr;
    order.clear();
    av_freep(&work);
  }
}

RealFft::RealFft(std::size_t n) : n_(n), plan_(std::make_unique<Plan>()) {
  const float scale = 1.0f;
  const int len = static_cast<int>(n);
  // These only fail for unsupported sizes or out of memory: a programming
  // error for the fixed sizes the engine asks for.
  if (av_tx_init(&plan_->fwd, &plan_->fwd_fn, AV_TX_FLOAT_FFT, 0, len / 2, &scale, 0) < 0 ||
      av_tx_init(&plan_->inv, &plan_->inv_fn, AV_TX_FLOAT_RDFT, 1, len, &scale, 0) < 0) {
    std::abort();
  }
  plan_->real = static_cast<float*>(av_malloc(n * sizeof(float)));
  plan_->bins = static_cast<AVComplexFloat*>(av_malloc((n / 2 + 1) * sizeof(AVComplexFloat)));
  if (plan_->real == nullptr || plan_->bins == nullptr) std::abort();
  plan_->find_order(n / 2);
  const std::size_t half = n / 2;
  plan_->twiddle_a.resize(2 * half);
  plan_->twiddle_b.resize(2 * half);
  for (std::size_t k = 0; k < half; ++k) {
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    const auto re = static_cast<float>(std::cos(angle));
    const auto im = static_cast<float>(std::sin(angle));
    plan_->twiddle_a[2 * k] = re;
    plan_->twiddle_a[2 * k + 1] = -re;
    plan_->twiddle_b[2 * k] = im;
    plan_->twiddle_b[2 * k + 1] = im;
  }
}

RealFft::~RealFft() = default;
RealFft::RealFft(RealFft&&) noexcept = default;
RealFft& RealFft::operator=(RealFft&&) noexcept = default;

void RealFft::forward(const float* in, std::complex<float>* out) { forward(in, out, n_ / 2 + 1); }

// With z = FFT(x[2m] + i x[2m+1]) of n/2 points and z' = conj z[n/2 - k]:
// X[k] = E + w^k O, E = (z[k] + z') / 2, O = -i (z[k] - z') / 2.
void RealFft::forward(const float* in, std::complex<float>* out, std::size_t count) {
  std::memcpy(plan_->real, in, n_ * sizeof(float));
  forward_input(out, count);
}

float* RealFft::input() { return plan_->real; }

void RealFft::forward_input(std::complex<float>* out, std::size_t count) {
  const std::size_t half = n_ / 2;
  if (count > half + 1) count = half + 1;
  if (count == 0) return;
  const float* z = nullptr;
  if (plan_->fast != nullptr) {
    const auto* pairs = reinterpret_cast<const AVComplexFloat*>(plan_->real);
    const uint32_t* order = plan_->order.data();
    AVComplexFloat* work = plan_->work;
    for (std::size_t k = 0; k < half; ++k) work[k] = pairs[order[k]];
    plan_->fast_fn(plan_->fast, work, work, sizeof(AVComplexFloat));
    z = reinterpret_cast<const float*>(work);
  } else {
    plan_->fwd_fn(plan_->fwd, plan_->bins, plan_->real, sizeof(AVComplexFloat));
    z = reinterpret_cast<const float*>(plan_->bins);
  }
  auto* x = reinterpret_cast<float*>(out);

  // DC and Nyquist are real: the sum and difference of z[0]'s parts.
  x[0] = z[0] + z[1];
  x[1] = 0.0f;
  if (count > half) {
    x[2 * half] = z[0] - z[1];
    x[2 * half + 1] = 0.0f;
  }
  const std::size_t end = count < half ? count : half;  // bins 1..end-1 here
  split_bins(z, half, end, plan_->twiddle_a.data(), plan_->twiddle_b.data(), x);
}

void RealFft::inverse(const std::complex<float>* in, float* out) {
  std::memcpy(plan_->bins, static_cast<const void*>(in), (n_ / 2 + 1) * sizeof(AVComplexFloat));
  plan_->inv_fn(plan_->inv, plan_->real, plan_->bins, sizeof(AVComplexFloat));
  std::memcpy(out, plan_->real, n_ * sizeof(float));
}

}  // namespace quaverly
