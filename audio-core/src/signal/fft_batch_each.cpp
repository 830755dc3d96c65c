// RealFftBatch as RealFft's transforms one after another: one RealFft per
// input, so each input is filled in place and nothing is copied.
#include <array>

#include "quaverly/signal/fft.hpp"
#include "quaverly/signal/fft_batch.hpp"

namespace quaverly {

struct RealFftBatch::Plan {
  explicit Plan(std::size_t n) : ffts{RealFft(n), RealFft(n), RealFft(n), RealFft(n)} {}
  std::array<RealFft, kWidth> ffts;
};

RealFftBatch::RealFftBatch(std::size_t n) : n_(n), plan_(std::make_unique<Plan>(n)) {}
RealFftBatch::~RealFftBatch() = default;
RealFftBatch::RealFftBatch(RealFftBatch&&) noexcept = default;
RealFftBatch& RealFftBatch::operator=(RealFftBatch&&) noexcept = default;

float* RealFftBatch::input(std::size_t j) { return plan_->ffts[j].input(); }

void RealFftBatch::forward_inputs(std::size_t used, std::complex<float>* const* out, std::size_t count) {
  for (std::size_t j = 0; j < used && j < kWidth; ++j) plan_->ffts[j].forward_input(out[j], count);
}

}  // namespace quaverly
