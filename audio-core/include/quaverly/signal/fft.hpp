#pragma once
// Real FFTs of the sizes the engine uses, one backend chosen at build time.
// Forward: n real samples -> n/2+1 complex bins, unnormalised.
// Inverse: n/2+1 complex bins -> n real samples, unnormalised (a forward
// then inverse round trip multiplies by n).
#include <complex>
#include <cstddef>
#include <memory>

namespace quaverly {

class RealFft {
 public:
  explicit RealFft(std::size_t n);
  ~RealFft();
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  RealFft(RealFft&&) noexcept;
  RealFft& operator=(RealFft&&) noexcept;

  std::size_t size() const { return n_; }
  // `in` holds n floats, `out` n/2+1 bins. Neither needs any alignment.
  void forward(const float* in, std::complex<float>* out);
  // The first `count` bins only (at most n/2+1): cheaper when the high
  // bins are not needed.
  void forward(const float* in, std::complex<float>* out, std::size_t count);
  // The transform's own input buffer (n floats): fill it, then call
  // forward_input, which saves copying the frame in. The transform may
  // overwrite the buffer.
  float* input();
  void forward_input(std::complex<float>* out, std::size_t count);
  // `in` holds n/2+1 bins (left unchanged), `out` n floats.
  void inverse(const std::complex<float>* in, float* out);

 private:
  struct Plan;
  std::size_t n_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace quaverly
