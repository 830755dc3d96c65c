#pragma once
// Shared-recording search: landmark hashes of track A, in 78 speed, pitch
// and tempo variants, looked up among track B's.
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/features/features.hpp"

namespace quaverly {

struct Landmark {
  uint32_t hash = 0;
  uint32_t frame = 0;  // anchor frame
};

// B's landmarks and, for each hash code, the anchor frames carrying it in
// landmark order (flat arrays: code c's frames are
// frames[starts[c] .. starts[c + 1])).
struct HashIndex {
  std::vector<Landmark> landmarks;
  std::vector<uint32_t> starts;
  std::vector<uint32_t> frames;

  std::span<const uint32_t> lookup(uint32_t hash) const {
    if (static_cast<std::size_t>(hash) + 1 >= starts.size()) return {};
    return {frames.data() + starts[hash], frames.data() + starts[hash + 1]};
  }
};

struct Variant {
  float time_scale = 1.0f;
  float freq_scale = 1.0f;
  float speed = 1.0f;
  float semitones = 0.0f;
};

struct SampleMatch {
  float ratio = 0.0f;
  uint32_t landmarks = 0;
  uint32_t a_start_frame = 0;
  uint32_t a_end_frame = 0;
  uint32_t b_start_frame = 0;
  uint32_t b_end_frame = 0;
  float speed = 1.0f;
  float semitones = 0.0f;
  bool detected = false;
};

std::vector<Landmark> landmark_hashes(std::span<const LandmarkPeak> peaks, int quantisation);
HashIndex build_hash_index(std::vector<Landmark> landmarks);
SampleMatch match_landmarks(std::span<const Landmark> a, const HashIndex& b, const Variant& variant, bool coarse);

// The 78 variants in the order tried: identity, 49 speed changes, 12 pitch
// shifts, 16 tempo changes.
std::vector<Variant> sample_variants();

// True when a non-identity best is not clearly ahead (by 1.2 times) of the
// strongest detected variant far from it in speed or pitch.
bool outweighed_by_competitor(std::span<const SampleMatch> tried, const SampleMatch& best);

// The shared-recording job: the best variant, refined and cross-checked.
SampleMatch detect_shared_recording(std::span<const LandmarkPeak> a, std::span<const LandmarkPeak> b);

}  // namespace quaverly
