#pragma once
// The reference chord-path set: chart hits reduced to beat-level chroma, read
// from the "QVC1" file, and the lookup that tells whether a shared chord path
// is a stock progression.
//
// File layout (little-endian, no padding): "QVC1", u16 record count, then per
// record: u8 name length, the UTF-8 name "Title (Artist)", u16 frame count,
// and 12 bytes per frame (pitch classes C..B, chroma x 255).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/result.hpp"

namespace quaverly {

inline constexpr const char* kCohortDamaged = "The chord-path reference set is damaged.";
// Shortest query (beat-synchronous frames) that is looked up.
inline constexpr std::size_t kCohortMinQueryBeats = 16;

struct ReferenceSong {
  std::string name;
  std::vector<ChromaFrame> frames;  // byte / 255
  ChromaFrame mean{};               // zero when there are no frames
};

struct ReferenceSet {
  std::vector<ReferenceSong> songs;  // file order
};

struct CommonProgression {
  uint32_t matches = 0;               // songs following the path for at least half as long
  uint32_t of = 0;                    // songs in the set
  std::vector<std::string> examples;  // up to 3 distinct names, best match first
  uint32_t shared_beats = 0;          // the pair's path length, rounded
};

// Fails with kCohortDamaged on any malformed file; bytes after the last
// record are ignored. Invalid UTF-8 in names reads as U+FFFD.
Result<ReferenceSet> load_cohort(std::span<const uint8_t> bytes);

// How many reference songs follow the query path (A's beat-synchronous frames
// of the pair's match) for at least max(path_length / 2, 24) beats. Nothing
// without a set or with fewer than 16 query frames.
std::optional<CommonProgression> cohort_lookup(const ReferenceSet* set, std::span<const ChromaFrame> query,
                                               float path_length);

// The narrative sentence for a lookup's answer.
std::string cohort_sentence(const CommonProgression& progression);

// Writing the file (the build tool): one record per song.
struct CohortRecord {
  std::string name;
  std::vector<std::array<uint8_t, 12>> frames;
};

// A frame on the 0..255 byte scale (rounded, clamped).
std::array<uint8_t, 12> chroma_bytes(const ChromaFrame& frame);

// Fails when a name exceeds 255 bytes or a count exceeds 65,535.
Result<std::vector<uint8_t>> encode_cohort(std::span<const CohortRecord> records);

}  // namespace quaverly
