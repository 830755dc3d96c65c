// RealFftBatch on kissfft's SIMD variant: sample i of the four inputs forms
// one four-lane value, so a single transform does all four. Kept buildable
// for WebAssembly, where PFFFT one transform at a time now measures faster.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quaverly/signal/fft_batch.hpp"
#include "vec.hpp"

extern "C" {
#include <kissfft/kiss_fftr4.h>
}

namespace quaverly {

namespace {
using vec::f32x4;

// Rows a, b, c, d of a 4 x 4 block become its columns.
QUAVERLY_VEC_INLINE void transpose(f32x4& a, f32x4& b, f32x4& c, f32x4& d) {
  const f32x4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  const f32x4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  const f32x4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  const f32x4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

}  // namespace

struct RealFftBatch::Plan {
  explicit Plan(std::size_t n)
      : cfg(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
        inputs(kWidth * n),
        lanes(n),
        bins(n / 2 + 1) {}
  ~Plan() { kiss_fftr_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  kiss_fftr_cfg cfg;
  std::vector<float> inputs;  // kWidth inputs of n, one after another
  std::vector<kiss_fft_scalar> lanes;
  std::vector<kiss_fft_cpx> bins;
};

RealFftBatch::RealFftBatch(std::size_t n) : n_(n), plan_(std::make_unique<Plan>(n)) {
  // Sizes are the engine's fixed ones; failing here is a programming error.
  if (plan_->cfg == nullptr || n % 4 != 0) std::abort();
}
RealFftBatch::~RealFftBatch() = default;
RealFftBatch::RealFftBatch(RealFftBatch&&) noexcept = default;
RealFftBatch& RealFftBatch::operator=(RealFftBatch&&) noexcept = default;

float* RealFftBatch::input(std::size_t j) { return plan_->inputs.data() + j * n_; }

void RealFftBatch::forward_inputs(std::size_t used, std::complex<float>* const* out, std::size_t count) {
  if (used > kWidth) used = kWidth;
  if (count > n_ / 2 + 1) count = n_ / 2 + 1;
  if (used == 0 || count == 0) return;
  Plan& p = *plan_;
  // Unused inputs go through too, holding whatever they last held: the lanes
  // never mix, and their bins are not handed out.
  const float* in[kWidth] = {input(0), input(1), input(2), input(3)};
  auto* lanes = reinterpret_cast<float*>(p.lanes.data());
  for (std::size_t i = 0; i < n_; i += 4) {
    f32x4 a = vec::load<f32x4>(in[0] + i);
    f32x4 b = vec::load<f32x4>(in[1] + i);
    f32x4 c = vec::load<f32x4>(in[2] + i);
    f32x4 d = vec::load<f32x4>(in[3] + i);
    transpose(a, b, c, d);
    vec::store(lanes + 4 * i, a);
    vec::store(lanes + 4 * i + 4, b);
    vec::store(lanes + 4 * i + 8, c);
    vec::store(lanes + 4 * i + 12, d);
  }
  kiss_fftr(p.cfg, p.lanes.data(), p.bins.data());
  for (std::size_t k = 0; k < count; ++k) {
    f32x4 re;
    f32x4 im;
    std::memcpy(&re, &p.bins[k].r, sizeof re);
    std::memcpy(&im, &p.bins[k].i, sizeof im);
    const f32x4 low = __builtin_shufflevector(re, im, 0, 4, 1, 5);   // re0 im0 re1 im1
    const f32x4 high = __builtin_shufflevector(re, im, 2, 6, 3, 7);  // re2 im2 re3 im3
    float pairs[8];
    vec::store(pairs, low);
    vec::store(pairs + 4, high);
    for (std::size_t j = 0; j < used; ++j) out[j][k] = {pairs[2 * j], pairs[2 * j + 1]};
  }
}

}  // namespace quaverly
