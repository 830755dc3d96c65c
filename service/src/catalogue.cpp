#include "quaverly/service/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "api.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/features/fingerprint.hpp"
#include "quaverly/matching/cohort.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/digest.hpp"
#include "quaverly/signal/utf8.hpp"
#include "quaverly/signal/wav.hpp"

namespace quaverly::service {
namespace {

constexpr std::size_t kRerank = 50;       // best by summary, checked with the cover match
constexpr std::size_t kFingerprintStep = 3;  // every third value of a song is indexed
constexpr uint32_t kPreviewRate = 22050;
constexpr double kPreviewSecs = 30.0;

template <class T>
std::string bytes_of(const std::vector<T>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T));
}

template <class T>
std::vector<T> values_of(const std::string& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Beat chroma kept as bytes (value × 255), as the reference set keeps it.
std::string pack_chroma(const std::vector<ChromaFrame>& frames) {
  std::string out;
  out.reserve(frames.size() * 12);
  for (const ChromaFrame& frame : frames) {
    const auto bytes = chroma_bytes(frame);
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

std::vector<ChromaFrame> unpack_chroma(const std::string& bytes) {
  std::vector<ChromaFrame> out(bytes.size() / 12);
  for (std::size_t f = 0; f < out.size(); ++f) {
    for (std::size_t p = 0; p < 12; ++p) out[f][p] = static_cast<uint8_t>(bytes[12 * f + p]) / 255.0f;
  }
  return out;
}

int best_rotation(const ChromaFrame& query_mean, const ChromaFrame& song_mean) {
  int best = 0;
  float best_cos = -1.0f;
  for (int k = 0; k < 12; ++k) {
    const float c = profile_cosine(query_mean, transpose_chroma(song_mean, k));
    if (c > best_cos) {
      best_cos = c;
      best = k;
    }
  }
  return best;
}

}  // namespace

Summary song_summary(std::span<const ChromaFrame> frames) {
  Summary s{};
  if (frames.empty()) return s;
  // Intervals sounding together (0..6 semitones apart) and from beat to beat.
  for (std::size_t t = 0; t < frames.size(); ++t) {
    const ChromaFrame& c = frames[t];
    for (int d = 0; d <= 6; ++d) {
      float sum = 0;
      for (int i = 0; i < 12; ++i) sum += c[i] * c[(i + d) % 12];
      s[d] += sum;
    }
    if (t + 1 < frames.size()) {
      const ChromaFrame& n = frames[t + 1];
      for (int d = 0; d < 12; ++d) {
        float sum = 0;
        for (int i = 0; i < 12; ++i) sum += c[i] * n[(i + d) % 12];
        s[7 + d] += sum;
      }
    }
  }
  for (std::size_t i = 0; i < 19; ++i) s[i] /= static_cast<float>(frames.size());
  // The mean profile's circular spectrum: its magnitudes ignore the key.
  const ChromaFrame mean = mean_chroma(frames);
  for (int k = 1; k <= 6; ++k) {
    double re = 0, im = 0;
    for (int i = 0; i < 12; ++i) {
      re += mean[i] * std::cos(2 * M_PI * k * i / 12.0);
      im -= mean[i] * std::sin(2 * M_PI * k * i / 12.0);
    }
    s[18 + k] = static_cast<float>(std::hypot(re, im));
  }
  float norm = 0;
  for (float v : s) norm += v * v;
  norm = std::sqrt(norm);
  if (norm > 1e-6f) {
    for (float& v : s) v /= norm;
  }
  return s;
}

float summary_distance(const Summary& a, const Summary& b) {
  float sum = 0;
  for (std::size_t i = 0; i < kSummarySize; ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

std::string title_key(const std::string& title) {
  std::string out;
  for (unsigned char c : title) {
    if (std::isalnum(c) != 0 || c >= 0x80) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

Result<CatalogueEntry> measure_for_catalogue(std::vector<uint8_t>&& bytes, const std::string& file_name,
                                             std::string_view digest) {
  const std::string name = valid_utf8(file_name);
  const auto dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string sha = digest.empty() ? sha256_hex(bytes) : std::string(digest);
  auto decoded = decode_to_mono(bytes, extension_hint(file_name));
  std::vector<uint8_t>().swap(bytes);
  if (!decoded.ok()) return Failure{undecodable_track_text("A", decoded.error())};
  const std::vector<float>& samples = decoded.value().samples;
  CatalogueEntry e;
  e.digest = sha;
  e.id = "quaverly:" + sha.substr(0, 16);
  const auto dash = stem.find(" - ");
  e.artist = dash == std::string::npos ? "" : stem.substr(0, dash);
  e.title = dash == std::string::npos ? stem : stem.substr(dash + 3);
  e.duration_secs = decoded.value().duration_secs;
  e.beat_chroma = measure_beat_chroma(samples);
  e.summary = song_summary(e.beat_chroma);
  auto print = fingerprint(samples);
  if (print.ok()) e.fingerprint = std::move(print.value().raw);
  // The preview: 30 s from the middle of the song (all of a shorter one).
  const std::size_t n = samples.size();
  const auto length = std::min<std::size_t>(n, static_cast<std::size_t>(kPreviewSecs * kPreviewRate));
  const std::size_t start = (n - length) / 2;
  e.preview_wav = wav_s16_mono(std::span<const float>(samples).subspan(start, length));
  return e;
}

std::vector<ChromaFrame> measure_beat_chroma(std::span<const float> samples) {
  const ChromaAndBeats measured = measure_chroma_and_beats(samples);
  return beat_synchronous_chroma(measured.chroma, measured.beats);
}

Result<bool> catalogue_has(Database& db, const std::string& digest) {
  auto rows = db.exec("SELECT 1 FROM catalogue_songs WHERE digest = $1", {digest});
  if (!rows.ok()) return Failure{rows.error()};
  return !rows.value().empty();
}

Status catalogue_add(Database& db, std::span<const CatalogueEntry> entries) {
  return db.transaction([&](Transaction& tx) -> Status {
    // Songs are numbered in the order they are committed (the counter's row
    // stays held until then), so whoever reads number g can read every song
    // numbered up to g: the indexes load only what is new to them.
    auto numbered = tx.exec("UPDATE catalogue_generation SET generation = generation + 1 RETURNING generation");
    if (!numbered.ok()) return Failure{numbered.error()};
    if (numbered.value().empty()) return Failure{"The catalogue's counter is missing."};
    for (const CatalogueEntry& e : entries) {
      const std::vector<float> summary(e.summary.begin(), e.summary.end());
      auto added = tx.exec(
          "INSERT INTO catalogue_songs (id, digest, title, artist, album, duration_secs, summary, beat_chroma, "
          "fingerprint, preview, added_at, generation) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
          "ON CONFLICT (digest) DO NOTHING",
          {e.id, e.digest, e.title, e.artist, e.album, static_cast<double>(e.duration_secs), Blob{bytes_of(summary)},
           Blob{pack_chroma(e.beat_chroma)}, Blob{bytes_of(e.fingerprint)},
           Blob{std::string(e.preview_wav.begin(), e.preview_wav.end())}, now_ms(), numbered.value()[0].integer(0)});
      if (!added.ok()) return Failure{added.error()};
    }
    return ok_status();
  });
}

namespace {

// One indexed fingerprint value: `song` within its part, `pos` within the song.
struct Posting {
  uint32_t value, song, pos;
  auto operator<=>(const Posting&) const = default;
};

}  // namespace

// Songs loaded together. A part never changes once built, so searches read
// it without a lock while newer songs are loaded into a part of their own.
struct CatalogueIndex::Part {
  std::vector<std::string> ids, titles, artists, albums, keys;
  std::vector<Summary> summaries;
  std::vector<std::string> beat_chroma;  // packed as stored
  std::vector<uint32_t> prints;           // the songs' fingerprints, one after another
  std::vector<std::size_t> print_at{0};   // song i's is [print_at[i], print_at[i + 1])
  std::vector<Posting> postings;          // in order
  std::unordered_map<std::string, std::vector<uint32_t>> by_title;  // title key -> songs

  std::size_t size() const { return ids.size(); }
  std::span<const uint32_t> print(uint32_t song) const {
    return std::span(prints).subspan(print_at[song], print_at[song + 1] - print_at[song]);
  }
  std::span<const Posting> postings_of(uint32_t value) const {
    struct ByValue {
      bool operator()(const Posting& p, uint32_t v) const { return p.value < v; }
      bool operator()(uint32_t v, const Posting& p) const { return v < p.value; }
    };
    const auto [lo, hi] = std::equal_range(postings.begin(), postings.end(), value, ByValue{});
    return std::span(lo, hi);
  }
  // A song as the database holds it, its postings left to `finish`.
  void add(std::string id, std::string title, std::string artist, std::string album, const Summary& summary,
           std::string chroma, std::span<const uint32_t> print) {
    const auto song = add_song(std::move(id), std::move(title), std::move(artist), std::move(album), summary,
                               std::move(chroma), print);
    for (std::size_t i = 0; i < print.size(); i += kFingerprintStep) {
      postings.push_back({print[i], song, static_cast<uint32_t>(i)});
    }
  }
  // The song's columns only; its number here.
  uint32_t add_song(std::string id, std::string title, std::string artist, std::string album, const Summary& summary,
                    std::string chroma, std::span<const uint32_t> print) {
    const auto song = static_cast<uint32_t>(ids.size());
    ids.push_back(std::move(id));
    keys.push_back(title_key(title));
    titles.push_back(std::move(title));
    artists.push_back(std::move(artist));
    albums.push_back(std::move(album));
    summaries.push_back(summary);
    beat_chroma.push_back(std::move(chroma));
    prints.insert(prints.end(), print.begin(), print.end());
    print_at.push_back(prints.size());
    return song;
  }
  void finish() {
    std::sort(postings.begin(), postings.end());
    by_title.clear();
    for (uint32_t song = 0; song < size(); ++song) by_title[keys[song]].push_back(song);
  }
};

struct CatalogueIndex::State {
  int64_t generation = -1;  // every song numbered up to it is loaded
  std::vector<std::shared_ptr<const Part>> parts;
};

namespace {

using Part = CatalogueIndex::Part;

// The songs numbered in (after, upto], a page at a time in the order of
// (number, id), which the database's index on both gives without sorting.
Result<std::shared_ptr<Part>> load_part(Database& db, int64_t after, int64_t upto) {
  auto part = std::make_shared<Part>();
  constexpr int64_t kPage = 1000;
  int64_t from_generation = after + 1;
  std::string from_id;  // "" comes before every id
  for (;;) {
    auto rows = db.exec(
        "SELECT id, title, artist, album, summary, beat_chroma, fingerprint, generation FROM catalogue_songs "
        "WHERE generation <= $1 AND (generation, id) > ($2, $3) ORDER BY generation, id LIMIT $4",
        {upto, from_generation, from_id, kPage});
    if (!rows.ok()) return Failure{rows.error()};
    for (Row& r : rows.value()) {
      Summary summary{};
      const auto values = values_of<float>(r.text(4));
      std::copy_n(values.begin(), std::min(values.size(), kSummarySize), summary.begin());
      part->add(r.text(0), r.text(1), r.text(2), r.text(3), summary, std::move(r.cells[5]).value_or(std::string{}),
                values_of<uint32_t>(r.text(6)));
    }
    if (rows.value().size() < static_cast<std::size_t>(kPage)) break;
    from_generation = rows.value().back().integer(7);
    from_id = rows.value().back().text(0);
  }
  part->finish();
  return part;
}

// The two parts as one, `a`'s songs first.
std::shared_ptr<const Part> merged(const Part& a, const Part& b) {
  auto out = std::make_shared<Part>(a);
  const auto base = static_cast<uint32_t>(a.size());
  for (uint32_t song = 0; song < b.size(); ++song) {
    out->add_song(b.ids[song], b.titles[song], b.artists[song], b.albums[song], b.summaries[song], b.beat_chroma[song],
                  b.print(song));
  }
  // `b`'s postings, renumbered, after `a`'s in the copy, and the two runs
  // merged in place: no renumbered copy of `b`'s nor merged vector beside them.
  const auto middle = static_cast<std::ptrdiff_t>(out->postings.size());
  out->postings.reserve(out->postings.size() + b.postings.size());
  for (Posting p : b.postings) {
    p.song += base;
    out->postings.push_back(p);
  }
  std::inplace_merge(out->postings.begin(), out->postings.begin() + middle, out->postings.end());
  for (uint32_t song = 0; song < b.size(); ++song) out->by_title[b.keys[song]].push_back(base + song);
  return out;
}

// A song of the index: its part and its place there.
struct SongRef {
  const Part* part;
  uint32_t song;
  const std::string& id() const { return part->ids[song]; }
};

}  // namespace

CatalogueIndex::CatalogueIndex(Database& db) : db_(db) {}
CatalogueIndex::~CatalogueIndex() = default;

std::shared_ptr<const CatalogueIndex::State> CatalogueIndex::snapshot() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

Result<std::shared_ptr<const CatalogueIndex::State>> CatalogueIndex::current() {
  auto mark = db_.exec("SELECT generation FROM catalogue_generation");
  if (!mark.ok()) return Failure{mark.error()};
  const int64_t generation = mark.value().empty() ? 0 : mark.value()[0].integer(0);
  auto now = snapshot();
  if (now && now->generation >= generation) return now;
  // One loader at a time; searches of what is loaded go on meanwhile.
  std::lock_guard loading(load_mutex_);
  now = snapshot();
  if (now && now->generation >= generation) return now;
  auto part = load_part(db_, now ? now->generation : -1, generation);
  if (!part.ok()) return Failure{part.error()};
  auto next = std::make_shared<State>();
  next->generation = generation;
  if (now) next->parts = now->parts;
  if (part.value()->size() > 0) next->parts.push_back(part.value());
  // A part joins the one before once as large, so there are few parts and
  // each song is copied a few times at most.
  while (next->parts.size() >= 2 && next->parts.back()->size() >= next->parts[next->parts.size() - 2]->size()) {
    auto joined = merged(*next->parts[next->parts.size() - 2], *next->parts.back());
    next->parts.pop_back();
    next->parts.back() = std::move(joined);
  }
  std::lock_guard lock(state_mutex_);
  state_ = next;
  return std::shared_ptr<const State>(next);
}

Result<Found> CatalogueIndex::search(std::span<const ChromaFrame> beat_chroma, const std::string& own_title,
                                     std::size_t limit) {
  auto state = current();
  if (!state.ok()) return Failure{state.error()};
  const State& s = *state.value();
  const Summary query = song_summary(beat_chroma);
  const std::string own = title_key(own_title);
  struct Ranked {
    SongRef ref;
    double distance;
  };
  std::vector<Ranked> ranked;
  for (const auto& part : s.parts) {
    for (uint32_t i = 0; i < part->size(); ++i) {
      if (!own.empty() && part->keys[i] == own) continue;
      // Past the re-ranked few, distances keep the summary's order beyond 10.
      ranked.push_back({{part.get(), i}, 10.0 + 10.0 * summary_distance(query, part->summaries[i])});
    }
  }
  // Equal distances in the order of the songs' ids.
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.ref.id() < b.ref.id();
  });
  const std::size_t best = std::min(kRerank, ranked.size());
  if (best > 0 && !beat_chroma.empty()) {
    QmaxMatcher matcher(beat_chroma);
    const ChromaFrame query_mean = mean_chroma(beat_chroma);
    for (std::size_t i = 0; i < best; ++i) {
      const auto song = unpack_chroma(ranked[i].ref.part->beat_chroma[ranked[i].ref.song]);
      if (song.empty()) continue;
      const int k = best_rotation(query_mean, mean_chroma(song));
      const float real = matcher.match(transpose_frames(song, k)).score;
      const float chance = matcher.match(transpose_frames(song, (k + 6) % 12)).score;
      // 0 for the same song's path throughout, 10 for no shared path.
      ranked[i].distance = (100.0 - cover_score(real, chance)) / 10.0;
    }
    std::stable_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(best),
                     [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
  }
  Found out;
  out.searched = ranked.size();
  for (std::size_t i = 0; i < ranked.size() && out.songs.size() < limit; ++i) {
    const Part& part = *ranked[i].ref.part;
    const uint32_t song = ranked[i].ref.song;
    FoundSong f{part.titles[song], part.artists[song], part.albums[song], part.ids[song], ranked[i].distance, {}};
    // Other artists' recordings of the same title, in the order of their ids.
    std::vector<SongRef> same_title;
    for (const auto& other : s.parts) {
      const auto it = other->by_title.find(part.keys[song]);
      if (it == other->by_title.end()) continue;
      for (uint32_t j : it->second) same_title.push_back({other.get(), j});
    }
    std::sort(same_title.begin(), same_title.end(), [](const SongRef& a, const SongRef& b) { return a.id() < b.id(); });
    for (const SongRef& other : same_title) {
      const std::string& artist = other.part->artists[other.song];
      if ((other.part != &part || other.song != song) && !artist.empty() && artist != part.artists[song] &&
          std::find(f.also_by.begin(), f.also_by.end(), artist) == f.also_by.end()) {
        f.also_by.push_back(artist);
      }
    }
    out.songs.push_back(std::move(f));
  }
  return out;
}

namespace {

// Values this common say nothing about which song it is.
constexpr std::size_t kCommonValue = 5000;

std::optional<Identified> identify_in(const CatalogueIndex::State& s, std::span<const uint32_t> query) {
  // Songs numbered across the parts, for the votes.
  std::vector<uint32_t> base(s.parts.size() + 1, 0);
  for (std::size_t p = 0; p < s.parts.size(); ++p) base[p + 1] = base[p] + static_cast<uint32_t>(s.parts[p]->size());
  const auto ref = [&](uint32_t song) {
    const auto p = static_cast<std::size_t>(std::upper_bound(base.begin(), base.end(), song) - base.begin() - 1);
    return SongRef{s.parts[p].get(), song - base[p]};
  };
  // Votes for (song, offset): a copy lines up at one offset throughout.
  std::unordered_map<uint64_t, uint32_t> votes;
  std::vector<std::span<const Posting>> found(s.parts.size());
  for (std::size_t q = 0; q < query.size(); ++q) {
    std::size_t count = 0;
    for (std::size_t p = 0; p < s.parts.size(); ++p) {
      found[p] = s.parts[p]->postings_of(query[q]);
      count += found[p].size();
    }
    if (count > kCommonValue) continue;
    for (std::size_t p = 0; p < s.parts.size(); ++p) {
      for (const Posting& posting : found[p]) {
        const int64_t offset = static_cast<int64_t>(posting.pos) - static_cast<int64_t>(q);
        ++votes[(static_cast<uint64_t>(base[p] + posting.song) << 32) |
                static_cast<uint32_t>(static_cast<int32_t>(offset))];
      }
    }
  }
  // The most votes; a tie goes to the smaller id, then the smaller offset.
  uint64_t best_key = 0;
  uint32_t best_votes = 0;
  for (const auto& [key, n] : votes) {
    const auto before = [&] {
      const SongRef a = ref(static_cast<uint32_t>(key >> 32)), b = ref(static_cast<uint32_t>(best_key >> 32));
      return a.id() != b.id() ? a.id() < b.id() : static_cast<uint32_t>(key) < static_cast<uint32_t>(best_key);
    };
    if (n > best_votes || (n == best_votes && before())) {
      best_votes = n;
      best_key = key;
    }
  }
  if (best_votes < 3) return std::nullopt;
  const SongRef song = ref(static_cast<uint32_t>(best_key >> 32));
  const auto offset = static_cast<int32_t>(static_cast<uint32_t>(best_key & 0xffffffffu));
  const auto print = song.part->print(song.song);
  std::size_t compared = 0, same = 0;
  for (std::size_t q = 0; q < query.size(); ++q) {
    const int64_t at = static_cast<int64_t>(q) + offset;
    if (at < 0 || at >= static_cast<int64_t>(print.size())) continue;
    ++compared;
    if (print[static_cast<std::size_t>(at)] == query[q]) ++same;
  }
  if (compared == 0) return std::nullopt;
  return Identified{song.id(), song.part->titles[song.song], song.part->artists[song.song],
                    static_cast<double>(same) / static_cast<double>(compared)};
}

}  // namespace

Result<std::vector<std::optional<Identified>>> CatalogueIndex::identify(
    std::span<const std::vector<uint32_t>> fingerprints) {
  auto state = current();
  if (!state.ok()) return Failure{state.error()};
  std::vector<std::optional<Identified>> out;
  for (const auto& print : fingerprints) out.push_back(identify_in(*state.value(), print));
  return out;
}

}  // namespace quaverly::service
