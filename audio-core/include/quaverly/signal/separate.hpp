#pragma once
// Two-stem vocal separation around two models that run elsewhere (in the
// browser, ONNX Runtime in the stem worker): the spectra, the models' input,
// the soft ratio mask and the overlap-add resynthesis happen here.
#include <complex>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "quaverly/result.hpp"
#include "quaverly/signal/fft.hpp"

namespace quaverly {

inline constexpr std::size_t kStemFftSize = 2048;
inline constexpr std::size_t kStemHop = 512;
inline constexpr std::size_t kStemBlockFrames = 512;
// The models see bins 0..1023; the Nyquist bin is left out and zeroed.
inline constexpr std::size_t kStemModelBins = 1024;
// One model tensor: [channel 2][split 1][frame 512][bin 1024], row-major.
inline constexpr std::size_t kStemTensorValues = 2 * kStemBlockFrames * kStemModelBins;

// Frames of a track of n samples: ceil(max(n - 2048, 0) / 512) + 1.
std::size_t stem_frame_count(std::size_t n);

// Separates one track block by block, so the host can run the models
// between preparing a block and applying it. Only the current block's
// spectra and the overlap-add buffers are held.
class VocalSeparator {
 public:
  // Samples beyond the shorter channel are ignored.
  VocalSeparator(std::vector<float> left, std::vector<float> right);
  ~VocalSeparator();
  VocalSeparator(const VocalSeparator&) = delete;
  VocalSeparator& operator=(const VocalSeparator&) = delete;

  std::size_t sample_count() const { return n_; }
  std::size_t frame_count() const { return frames_; }
  std::size_t block_count() const { return (frames_ + kStemBlockFrames - 1) / kStemBlockFrames; }
  std::size_t blocks_done() const { return done_; }

  // Writes the next block's model input (kStemTensorValues floats): twice
  // the magnitude of each bin, rows past the last frame zero. False when
  // every block is done or a block is already waiting to be applied.
  bool prepare_block(std::span<float> x);
  // Masks the prepared block with the two models' outputs (same layout)
  // and adds its frames into the output. False when no block is prepared
  // or an output has the wrong size.
  bool apply_block(std::span<const float> vocals, std::span<const float> accompaniment);
  // The mono vocals, n samples, once every block is applied (silence for
  // the frames of blocks that were not).
  std::vector<float> finish() const;

 private:
  std::size_t n_;
  std::size_t frames_;
  std::size_t done_ = 0;
  bool prepared_ = false;
  std::vector<float> left_;
  std::vector<float> right_;
  std::vector<float> window_;
  RealFft fft_;
  std::vector<float> frame_;
  std::vector<std::complex<float>> spectra_;  // [channel][frame in block][1025]
  std::vector<float> out_left_;
  std::vector<float> out_right_;
};

// A model: the input tensor in, its output (same size) or the runtime's
// description of why it failed.
using SeparationModel = std::function<Result<std::vector<float>>(std::span<const float> x)>;

// The whole separation with models at hand. on_block(done, all) follows
// every block. A model's failure comes back as its description.
Result<std::vector<float>> separate_vocals(std::span<const float> left, std::span<const float> right,
                                          const SeparationModel& vocals, const SeparationModel& accompaniment,
                                          const std::function<void(std::size_t, std::size_t)>& on_block);

}  // namespace quaverly
