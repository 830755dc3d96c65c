#pragma once
// The catalogue of the operator's own recordings: what is kept of each song
// (its fingerprint, a key- and tempo-free summary of its harmony, its beat
// chroma for the cover match, a 30-second preview) and how a song is found
// by its sound or identified by its fingerprint.
#include <array>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/result.hpp"
#include "quaverly/service/store.hpp"

namespace quaverly::service {

inline constexpr std::size_t kSummarySize = 25;
using Summary = std::array<float, kSummarySize>;

// Unit length, free of key and tempo: the beat chroma's interval and
// transition profiles and the magnitudes of its mean's circular spectrum.
Summary song_summary(std::span<const ChromaFrame> beat_chroma);
float summary_distance(const Summary& a, const Summary& b);

// What the catalogue keeps of one measured recording.
struct CatalogueEntry {
  std::string id;  // "quaverly:" and the first 16 hex digits of the file's SHA-256
  std::string digest;
  std::string title, artist, album;
  float duration_secs = 0;
  Summary summary{};
  std::vector<ChromaFrame> beat_chroma;
  std::vector<uint32_t> fingerprint;
  std::vector<uint8_t> preview_wav;  // 30 s, 22,050 Hz 16-bit mono
};

// Measures a recording's bytes with the engine into an entry; title and
// artist from the file name ("Artist - Title.ext", else the whole name).
// A caller that has hashed the bytes already passes their SHA-256 (lower-case
// hex) as `digest`, and they are not hashed again.
Result<CatalogueEntry> measure_for_catalogue(std::vector<uint8_t>&& bytes, const std::string& file_name,
                                             std::string_view digest = {});

// The beat chroma the catalogue keeps of decoded samples (as decode_to_mono
// gives them): the chromagram at the beats, nothing else measured.
std::vector<ChromaFrame> measure_beat_chroma(std::span<const float> samples);

// Whether a recording of this digest is in the catalogue.
Result<bool> catalogue_has(Database& db, const std::string& digest);
// Adds the entries in one transaction; entries already there (by digest)
// are left as they are.
Status catalogue_add(Database& db, std::span<const CatalogueEntry> entries);
inline Status catalogue_add(Database& db, const CatalogueEntry& entry) { return catalogue_add(db, std::span(&entry, 1)); }

// One song of a search's answer.
struct FoundSong {
  std::string title, artist, album, id;
  double distance = 0;
  std::vector<std::string> also_by;
};
struct Found {
  std::vector<FoundSong> songs;
  uint64_t searched = 0;
};

struct Identified {
  std::string id, title, artist;
  double agreement = 0;  // share of the query's values found at one offset
};

// The catalogue held in memory for searching. Songs added since (by any
// process sharing the database) are loaded as they are needed, and only
// they: what was loaded stays as it is, and other searches go on meanwhile.
class CatalogueIndex {
 public:
  explicit CatalogueIndex(Database& db);
  ~CatalogueIndex();
  // The closest songs to the measured query (its beat chroma), at most
  // `limit`, leaving out songs titled `own_title` (other recordings of it).
  Result<Found> search(std::span<const ChromaFrame> beat_chroma, const std::string& own_title, std::size_t limit);
  // For each fingerprint, the catalogue song whose fingerprint holds its
  // values, if any; all against the same songs.
  Result<std::vector<std::optional<Identified>>> identify(std::span<const std::vector<uint32_t>> fingerprints);

  struct Part;
  struct State;

 private:
  Result<std::shared_ptr<const State>> current();
  std::shared_ptr<const State> snapshot() const;
  Database& db_;
  std::shared_ptr<const State> state_;
  mutable std::mutex state_mutex_;  // guards state_ itself, briefly
  std::mutex load_mutex_;           // one load of new songs at a time
};

// Titles compared as people mean them: case, blanks and punctuation aside.
std::string title_key(const std::string& title);

}  // namespace quaverly::service
