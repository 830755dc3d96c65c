/*
 * Reads and writes a compact binary set of reference songs, and uses it to judge how common a
 * chord path shared by two tracks is. encode_cohort writes the layout that load_cohort parses,
 * with chroma_bytes giving the byte form of a frame. cohort_lookup moves each loaded song into the
 * query's key, scores it with one QmaxMatcher and counts those that reach a threshold tied to the
 * shared path's length. cohort_sentence then turns that count and a few names into a sentence.
 */
#include "quaverly/matching/cohort.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "quaverly/signal/utf8.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"

namespace quaverly {
namespace {

constexpr char kMagic[4] = {'Q', 'V', 'C', '1'};
// A match score gains 1 per recurrent cell and loses for gaps, so a song needs at least 24 such
// cells however short the shared path is.
constexpr float kMinThresholdBeats = 24.0f;

// Cursor over bytes it does not own. The reads do no bounds checks, so each must follow a has()
// for the same size; that also keeps pos_ within the span.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Subtracting from the size, rather than adding n to pos_, cannot wrap.
  bool has(std::size_t n) const { return n <= bytes_.size() - pos_; }
  uint8_t u8() { return bytes_[pos_++]; }
  uint16_t u16() {
    // Low byte first: 0x2C then 0x01 reads as 300.
    const auto v = static_cast<uint16_t>(bytes_[pos_] | (bytes_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
  }
  std::span<const uint8_t> take(std::size_t n) {
    const auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Rotation (0..11) of the song's mean that best matches the query's mean;
// the larger rotation wins ties.
int best_rotation(const ChromaFrame& query_mean, const ChromaFrame& song_mean) {
  float best = -std::numeric_limits<float>::infinity();
  int best_k = 0;
  for (int k = 0; k < 12; ++k) {
    const float v = profile_cosine(query_mean, transpose_chroma(song_mean, k));
    // A NaN cosine fails this test and is passed over; if all twelve are NaN, rotation 0 stands.
    if (v >= best) {
      best = v;
      best_k = k;
    }
  }
  return best_k;
}

uint32_t round_beats(float v) {
  // The negated test also sends NaN to 0. The cap below comes before the cast, which is undefined
  // for values beyond 32 bits.
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967295.0f) return 4294967295u;
  return static_cast<uint32_t>(std::floor(v + 0.5f));
}

}  // namespace

Result<ReferenceSet> load_cohort(std::span<const uint8_t> bytes) {
  if (bytes.size() <= 5 || std::memcmp(bytes.data(), kMagic, 4) != 0) return Failure{kCohortDamaged};
  Reader in(bytes.subspan(4));
  if (!in.has(2)) return Failure{kCohortDamaged};
  const uint16_t count = in.u16();
  ReferenceSet set;
  set.songs.reserve(count);
  for (uint16_t r = 0; r < count; ++r) {
    if (!in.has(1)) return Failure{kCohortDamaged};
    const uint8_t name_len = in.u8();
    if (!in.has(name_len)) return Failure{kCohortDamaged};
    ReferenceSong song;
    const auto name = in.take(name_len);
    song.name = valid_utf8({reinterpret_cast<const char*>(name.data()), name.size()});
    if (!in.has(2)) return Failure{kCohortDamaged};
    const uint16_t frames = in.u16();
    if (!in.has(std::size_t{12} * frames)) return Failure{kCohortDamaged};
    const auto data = in.take(std::size_t{12} * frames);
    song.frames.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      // Undoes the scaling of chroma_bytes: byte 51 becomes 0.2.
      for (std::size_t p = 0; p < 12; ++p) song.frames[f][p] = static_cast<float>(data[12 * f + p]) / 255.0f;
    }
    song.mean = mean_chroma(song.frames);
    set.songs.push_back(std::move(song));
  }
  return set;
}

std::optional<CommonProgression> cohort_lookup(const ReferenceSet* set, std::span<const ChromaFrame> query,
                                               float path_length) {
  if (set == nullptr || query.size() < kCohortMinQueryBeats) return std::nullopt;
  const ChromaFrame query_mean = mean_chroma(query);
  // Built once, so the query's window scales and the work buffers serve every song.
  QmaxMatcher matcher(query);

  struct Scored {
    float score;
    std::size_t index;
  };
  std::vector<Scored> scored;
  scored.reserve(set->songs.size());
  std::vector<ChromaFrame> moved;
  for (std::size_t s = 0; s < set->songs.size(); ++s) {
    const ReferenceSong& song = set->songs[s];
    float score = 0.0f;
    // A song without frames keeps score 0, below any threshold, yet still counts in the total.
    if (!song.frames.empty()) {
      const int k = best_rotation(query_mean, song.mean);
      moved.resize(song.frames.size());
      for (std::size_t f = 0; f < song.frames.size(); ++f) moved[f] = transpose_chroma(song.frames[f], k);
      score = matcher.match(moved).score;
    }
    scored.push_back({score, s});
  }
  // Stable, so songs with equal scores keep their order in the set and the examples are
  // repeatable.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& x, const Scored& y) { return x.score > y.score; });

  // A path of 60 beats asks for 30, one of 40 for the floor of 24. NaN needs its own branch
  // because std::max would return it and every score would then fail.
  const float threshold = std::isnan(path_length) ? kMinThresholdBeats : std::max(0.5f * path_length, kMinThresholdBeats);
  CommonProgression out;
  out.of = static_cast<uint32_t>(set->songs.size());
  out.shared_beats = round_beats(path_length);
  for (const auto& entry : scored) {
    if (!(entry.score >= threshold)) continue;
    ++out.matches;
    const std::string& name = set->songs[entry.index].name;
    // Songs sharing a name each count as a match, but the name is listed once.
    if (out.examples.size() < 3 && std::find(out.examples.begin(), out.examples.end(), name) == out.examples.end()) {
      out.examples.push_back(name);
    }
  }
  return out;
}

std::string cohort_sentence(const CommonProgression& progression) {
  const std::string of = std::to_string(progression.of);
  if (progression.matches == 0) {
    return "None of " + of +
           " reference chart hits (1958-1991) follows the chord path the two share for even half as long, so it is "
           "not a stock progression.";
  }
  std::string examples;
  for (std::size_t i = 0; i < progression.examples.size(); ++i) {
    if (i > 0) examples += "; ";
    examples += progression.examples[i];
  }
  const std::string head = std::to_string(progression.matches) + " of " + of +
                           " reference chart hits (1958-1991) follow the same chord path for at least half as long (" +
                           examples + ")";
  if (progression.matches < 5) return head + ", so it is not unique to these two songs.";
  return head + ": it is a common progression, so on its own it is weak evidence of copying.";
}

std::array<uint8_t, 12> chroma_bytes(const ChromaFrame& frame) {
  std::array<uint8_t, 12> out{};
  for (std::size_t p = 0; p < 12; ++p) {
    const float v = frame[p] * 255.0f;
    // Rounds to nearest, so 0.5 gives 128; negatives and NaN become 0, and values above 1 become
    // 255.
    out[p] = v > 0.0f ? static_cast<uint8_t>(std::min(std::floor(v + 0.5f), 255.0f)) : 0;
  }
  return out;
}

Result<std::vector<uint8_t>> encode_cohort(std::span<const CohortRecord> records) {
  // The count and beat fields hold 16 bits and the name length 8, so larger values are refused
  // here and below instead of being cut short, which would misalign everything read after them.
  if (records.size() > 0xFFFF) return Failure{"The reference set holds more than 65,535 songs."};
  std::vector<uint8_t> out(kMagic, kMagic + 4);
  const auto put16 = [&](std::size_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  put16(records.size());
  for (const auto& r : records) {
    if (r.name.size() > 0xFF) return Failure{"The name \"" + r.name + "\" is longer than 255 bytes."};
    if (r.frames.size() > 0xFFFF) return Failure{"\"" + r.name + "\" has more than 65,535 beats."};
    out.push_back(static_cast<uint8_t>(r.name.size()));
    out.insert(out.end(), r.name.begin(), r.name.end());
    put16(r.frames.size());
    for (const auto& f : r.frames) out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

}  // namespace quaverly
