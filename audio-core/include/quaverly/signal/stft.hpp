#pragma once
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "quaverly/signal/grid.hpp"

namespace quaverly {

// An allocator whose resize leaves new elements uninitialised: the
// transform writes every magnitude, and zero-filling a track's 40 MB first
// costs a noticeable share of its time in WebAssembly.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

// Magnitude spectrogram on the analysis grid, frames stored contiguously.
struct Spectrogram {
  std::vector<float, UninitialisedAllocator<float>> frames;  // n_frames x 1025 magnitudes, frame after frame
  std::size_t n_frames = 0;
  uint32_t hop = kHop;
  uint32_t n_fft = kFftSize;
  uint32_t sample_rate = kAnalysisRate;

  std::span<const float> frame(std::size_t t) const { return {frames.data() + t * kBins, kBins}; }
};

// Hann-windowed 2048-point magnitudes every 512 samples. Never fails; a
// signal shorter than 2048 samples is zero-padded to one frame.
Spectrogram spectrogram(std::span<const float> samples);

}  // namespace quaverly
