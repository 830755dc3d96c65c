#pragma once
// Up to four forward real FFTs of one size at a time: RealFft's transforms
// one after another, with its results to the bit. The WebAssembly build can
// instead run them in the four lanes of one kissfft SIMD transform
// (-DQUAVERLY_WASM_FFT_BATCH=kiss4), which PFFFT one at a time now beats.
#include <complex>
#include <cstddef>
#include <memory>

namespace quaverly {

class RealFftBatch {
 public:
  static constexpr std::size_t kWidth = 4;

  explicit RealFftBatch(std::size_t n);
  ~RealFftBatch();
  RealFftBatch(const RealFftBatch&) = delete;
  RealFftBatch& operator=(const RealFftBatch&) = delete;
  RealFftBatch(RealFftBatch&&) noexcept;
  RealFftBatch& operator=(RealFftBatch&&) noexcept;

  std::size_t size() const { return n_; }
  // Input j (below kWidth) of the next batch: n floats to fill.
  float* input(std::size_t j);
  // Transforms inputs 0 .. used - 1 (used at most kWidth), which it may
  // overwrite: the first `count` bins (at most n/2+1) of input j go to
  // out[j], as RealFft::forward gives them.
  void forward_inputs(std::size_t used, std::complex<float>* const* out, std::size_t count);

 private:
  struct Plan;
  std::size_t n_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace quaverly
