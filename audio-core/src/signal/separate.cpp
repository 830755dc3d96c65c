/*
 * Splits the vocals out of a stereo signal: overlapping windowed frames are transformed, two
 * models estimate vocals and accompaniment, and a ratio mask built from both scales the spectra
 * before they are transformed back and overlap-added. The calls alternate: prepare_block fills the
 * model input and keeps the complex spectra, apply_block masks those same spectra and moves on to
 * the next block. Then finish normalises the sums into one mono track; separate_vocals runs the
 * whole sequence.
 */
#include "quaverly/signal/separate.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <utility>

namespace quaverly {
namespace {

constexpr std::size_t kBins = kStemFftSize / 2 + 1;
constexpr std::size_t kChannelValues = kStemBlockFrames * kStemModelBins;

// Periodic Hann, for analysis and synthesis alike.
std::vector<float> hann_periodic() {
  std::vector<float> w(kStemFftSize);
  for (std::size_t k = 0; k < kStemFftSize; ++k) {
    w[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(k) /
                                                   static_cast<double>(kStemFftSize)));
  }
  return w;
}

// Length of the overlap-add buffers: the last frame ends inside them.
std::size_t buffer_length(std::size_t frames) { return kStemHop * (frames - 1) + kStemFftSize; }

}  // namespace

std::size_t stem_frame_count(std::size_t n) {
  // A signal no longer than one window still gets one frame. Beyond that the hops are rounded up,
  // so the last frame reaches the end: kStemFftSize + 1 samples give past = 1 and two frames.
  const std::size_t past = n > kStemFftSize ? n - kStemFftSize : 0;
  return (past + kStemHop - 1) / kStemHop + 1;
}

VocalSeparator::VocalSeparator(std::vector<float> left, std::vector<float> right)
    : n_(std::min(left.size(), right.size())),
      frames_(stem_frame_count(n_)),
      left_(std::move(left)),
      right_(std::move(right)),
      window_(hann_periodic()),
      fft_(kStemFftSize),
      frame_(kStemFftSize),
      spectra_(2 * kStemBlockFrames * kBins),
      out_left_(buffer_length(frames_), 0.0f),
      out_right_(buffer_length(frames_), 0.0f) {
  left_.resize(n_);
  right_.resize(n_);
}

VocalSeparator::~VocalSeparator() = default;

bool VocalSeparator::prepare_block(std::span<float> x) {
  // A block still waiting for apply_block is not prepared again. Once every block is done, the
  // refusal is what ends the loop in separate_vocals.
  if (prepared_ || done_ >= block_count() || x.size() != kStemTensorValues) return false;
  // The last block may hold fewer than kStemBlockFrames frames; its unused rows stay zero.
  std::fill(x.begin(), x.end(), 0.0f);
  const std::size_t first = done_ * kStemBlockFrames;
  const std::size_t count = std::min(kStemBlockFrames, frames_ - first);
  for (std::size_t c = 0; c < 2; ++c) {
    const std::vector<float>& signal = c == 0 ? left_ : right_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t start = (first + i) * kStemHop;
      for (std::size_t k = 0; k < kStemFftSize; ++k) {
        const std::size_t s = start + k;
        frame_[k] = s < n_ ? signal[s] * window_[k] : 0.0f;
      }
      // The complex bins are kept for apply_block, which needs their phase; the model input holds
      // only magnitudes.
      std::complex<float>* bins = &spectra_[(c * kStemBlockFrames + i) * kBins];
      fft_.forward(frame_.data(), bins);
      float* row = &x[c * kChannelValues + i * kStemModelBins];
      for (std::size_t f = 0; f < kStemModelBins; ++f) row[f] = 2.0f * std::abs(bins[f]);
    }
  }
  prepared_ = true;
  return true;
}

bool VocalSeparator::apply_block(std::span<const float> vocals, std::span<const float> accompaniment) {
  // A wrong size is refused before anything changes, so the block stays prepared and can be
  // applied again.
  if (!prepared_ || vocals.size() != kStemTensorValues || accompaniment.size() != kStemTensorValues) return false;
  const std::size_t first = done_ * kStemBlockFrames;
  const std::size_t count = std::min(kStemBlockFrames, frames_ - first);
  constexpr float kScale = 1.0f / static_cast<float>(kStemFftSize);
  std::vector<std::complex<float>> masked(kBins);
  for (std::size_t c = 0; c < 2; ++c) {
    std::vector<float>& out = c == 0 ? out_left_ : out_right_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::complex<float>* bins = &spectra_[(c * kStemBlockFrames + i) * kBins];
      const std::size_t row = c * kChannelValues + i * kStemModelBins;
      for (std::size_t f = 0; f < kStemModelBins; ++f) {
        // The mask is the vocals' share of the power: v = 3 and a = 1 give about 9 / 10. Being
        // real, it scales a bin and leaves its phase alone.
        const float v = vocals[row + f];
        const float a = accompaniment[row + f];
        // Silent bins get 0.5 rather than a division by zero.
        const float m = (v * v + 5e-11f) / (v * v + a * a + 1e-10f);
        masked[f] = bins[f] * m;
      }
      masked[kStemModelBins] = 0.0f;
      fft_.inverse(masked.data(), frame_.data());
      const std::size_t start = (first + i) * kStemHop;
      // The window is applied a second time here, which is why finish divides by the sum of
      // squared windows.
      for (std::size_t k = 0; k < kStemFftSize; ++k) out[start + k] += frame_[k] * kScale * window_[k];
    }
  }
  prepared_ = false;
  if (++done_ == block_count()) {
    // The input is spent: its memory goes before the output is made.
    left_ = {};
    right_ = {};
  }
  return true;
}

std::vector<float> VocalSeparator::finish() const {
  std::vector<float> vocals(n_, 0.0f);
  for (std::size_t s = 0; s < n_; ++s) {
    // The window energy at s, summed over the (at most four) frames that
    // cover it, rather than kept in a buffer as long as the track.
    const std::size_t first = s >= kStemFftSize ? (s - kStemFftSize) / kStemHop + 1 : 0;
    const std::size_t last = std::min(s / kStemHop, frames_ - 1);
    float energy = 0.0f;
    for (std::size_t t = first; t <= last; ++t) {
      const float w = window_[s - t * kStemHop];
      energy += w * w;
    }
    // Sample 0 lies only under the window's first value, which is zero, so its energy is 0 and it
    // stays silent instead of being divided by zero. The halved sum mixes both channels to mono.
    if (energy > 1e-6f) vocals[s] = ((out_left_[s] + out_right_[s]) * 0.5f) / energy;
  }
  return vocals;
}

Result<std::vector<float>> separate_vocals(std::span<const float> left, std::span<const float> right,
                                          const SeparationModel& vocals, const SeparationModel& accompaniment,
                                          const std::function<void(std::size_t, std::size_t)>& on_block) {
  VocalSeparator separator({left.begin(), left.end()}, {right.begin(), right.end()});
  std::vector<float> x(kStemTensorValues);
  const std::size_t blocks = separator.block_count();
  while (separator.prepare_block(x)) {
    auto v = vocals(x);
    if (!v.ok()) return Failure{v.error()};
    auto a = accompaniment(x);
    if (!a.ok()) return Failure{a.error()};
    if (!separator.apply_block(v.value(), a.value())) {
      // The block was prepared just above, so only a wrong size can fail here: the vocals' size is
      // reported if it is wrong, otherwise the accompaniment's.
      const std::size_t got = v->size() != kStemTensorValues ? v->size() : a->size();
      return Failure{"the model's output has " + std::to_string(got) + " values, not " +
                     std::to_string(kStemTensorValues)};
    }
    if (on_block) on_block(separator.blocks_done(), blocks);
  }
  return separator.finish();
}

}  // namespace quaverly
