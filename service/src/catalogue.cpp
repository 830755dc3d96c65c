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
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"
#include "quaverly/signal/decode.hpp"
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
  std::string out(frames.size() * 12, '\0');
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (std::size_t p = 0; p < 12; ++p) {
      out[12 * f + p] = static_cast<char>(std::lround(std::clamp(frames[f][p], 0.0f, 1.0f) * 255.0f));
    }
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
  const auto dot = file_name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  auto measured = measure_track(std::move(bytes), extension_hint(file_name), "A", {}, digest);
  if (!measured.ok()) return Failure{measured.error()};
  TrackFeatures& f = measured.value().features;
  CatalogueEntry e;
  e.digest = f.sha256_hex;
  e.id = "quaverly:" + f.sha256_hex.substr(0, 16);
  const auto dash = stem.find(" - ");
  e.artist = dash == std::string::npos ? "" : stem.substr(0, dash);
  e.title = dash == std::string::npos ? stem : stem.substr(dash + 3);
  e.duration_secs = f.duration_secs;
  e.beat_chroma = beat_synchronous_chroma(f.chroma, f.beats);
  e.summary = song_summary(e.beat_chroma);
  auto print = fingerprint(f.samples);
  if (print.ok()) e.fingerprint = std::move(print.value().raw);
  // The preview: 30 s from the middle of the song (all of a shorter one).
  const std::size_t n = f.samples.size();
  const auto length = std::min<std::size_t>(n, static_cast<std::size_t>(kPreviewSecs * kPreviewRate));
  const std::size_t start = (n - length) / 2;
  e.preview_wav = wav_s16_mono(std::span<const float>(f.samples).subspan(start, length));
  return e;
}

Result<bool> catalogue_has(Database& db, const std::string& digest) {
  auto rows = db.exec("SELECT 1 FROM catalogue_songs WHERE digest = $1", {digest});
  if (!rows.ok()) return Failure{rows.error()};
  return !rows.value().empty();
}

Status catalogue_add(Database& db, const CatalogueEntry& e) {
  const std::vector<float> summary(e.summary.begin(), e.summary.end());
  auto added = db.exec(
      "INSERT INTO catalogue_songs (id, digest, title, artist, album, duration_secs, summary, beat_chroma, fingerprint, "
      "preview, added_at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) ON CONFLICT (digest) DO NOTHING",
      {e.id, e.digest, e.title, e.artist, e.album, static_cast<double>(e.duration_secs), Blob{bytes_of(summary)},
       Blob{pack_chroma(e.beat_chroma)}, Blob{bytes_of(e.fingerprint)},
       Blob{std::string(e.preview_wav.begin(), e.preview_wav.end())}, now_ms()});
  if (!added.ok()) return Failure{added.error()};
  return ok_status();
}

struct Posting {
  uint32_t song;
  uint32_t pos;
};

struct CatalogueIndex::State {
  int64_t count = -1, newest = -1;
  std::vector<std::string> ids, titles, artists, albums, keys;
  std::vector<Summary> summaries;
  std::unordered_map<std::string, std::vector<uint32_t>> by_title;  // title key -> songs
  std::unordered_map<uint32_t, std::vector<Posting>> postings;
};

CatalogueIndex::CatalogueIndex(Database& db) : db_(db) {}
CatalogueIndex::~CatalogueIndex() = default;

Result<std::shared_ptr<const CatalogueIndex::State>> CatalogueIndex::current() {
  auto mark = db_.exec("SELECT COUNT(*), COALESCE(MAX(added_at), 0) FROM catalogue_songs");
  if (!mark.ok()) return Failure{mark.error()};
  const int64_t count = mark.value()[0].integer(0), newest = mark.value()[0].integer(1);
  std::lock_guard lock(mutex_);
  if (state_ && state_->count == count && state_->newest == newest) return state_;
  auto rows = db_.exec("SELECT id, title, artist, album, summary, fingerprint FROM catalogue_songs ORDER BY id");
  if (!rows.ok()) return Failure{rows.error()};
  auto s = std::make_shared<State>();
  s->count = count;
  s->newest = newest;
  for (const Row& r : rows.value()) {
    const auto song = static_cast<uint32_t>(s->ids.size());
    s->ids.push_back(r.text(0));
    s->titles.push_back(r.text(1));
    s->artists.push_back(r.text(2));
    s->albums.push_back(r.text(3));
    s->keys.push_back(title_key(r.text(1)));
    s->by_title[s->keys.back()].push_back(song);
    Summary summary{};
    const auto values = values_of<float>(r.text(4));
    std::copy_n(values.begin(), std::min(values.size(), kSummarySize), summary.begin());
    s->summaries.push_back(summary);
    const auto print = values_of<uint32_t>(r.text(5));
    for (std::size_t i = 0; i < print.size(); i += kFingerprintStep) {
      s->postings[print[i]].push_back({song, static_cast<uint32_t>(i)});
    }
  }
  state_ = s;
  return state_;
}

Result<Found> CatalogueIndex::search(std::span<const ChromaFrame> beat_chroma, const std::string& own_title,
                                     std::size_t limit) {
  auto state = current();
  if (!state.ok()) return Failure{state.error()};
  const State& s = *state.value();
  const Summary query = song_summary(beat_chroma);
  const std::string own = title_key(own_title);
  struct Ranked {
    uint32_t song;
    double distance;
  };
  std::vector<Ranked> ranked;
  for (uint32_t i = 0; i < s.ids.size(); ++i) {
    if (!own.empty() && s.keys[i] == own) continue;
    // Past the re-ranked few, distances keep the summary's order beyond 10.
    ranked.push_back({i, 10.0 + 10.0 * summary_distance(query, s.summaries[i])});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.distance < b.distance; });
  const std::size_t best = std::min(kRerank, ranked.size());
  if (best > 0 && !beat_chroma.empty()) {
    std::string ids_sql;
    std::vector<Value> params;
    for (std::size_t i = 0; i < best; ++i) {
      ids_sql += (i == 0 ? "$" : ", $") + std::to_string(i + 1);
      params.emplace_back(s.ids[ranked[i].song]);
    }
    auto rows = db_.exec("SELECT id, beat_chroma FROM catalogue_songs WHERE id IN (" + ids_sql + ")", params);
    if (!rows.ok()) return Failure{rows.error()};
    std::unordered_map<std::string, std::vector<ChromaFrame>> beats;
    for (const Row& r : rows.value()) beats[r.text(0)] = unpack_chroma(r.text(1));
    QmaxMatcher matcher(beat_chroma);
    const ChromaFrame query_mean = mean_chroma(beat_chroma);
    for (std::size_t i = 0; i < best; ++i) {
      const auto& song = beats[s.ids[ranked[i].song]];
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
    const uint32_t song = ranked[i].song;
    FoundSong f{s.titles[song], s.artists[song], s.albums[song], s.ids[song], ranked[i].distance, {}};
    for (uint32_t other : s.by_title.at(s.keys[song])) {
      if (other != song && !s.artists[other].empty() && s.artists[other] != s.artists[song] &&
          std::find(f.also_by.begin(), f.also_by.end(), s.artists[other]) == f.also_by.end()) {
        f.also_by.push_back(s.artists[other]);
      }
    }
    out.songs.push_back(std::move(f));
  }
  return out;
}

Result<std::optional<Identified>> CatalogueIndex::identify(std::span<const uint32_t> query) {
  auto state = current();
  if (!state.ok()) return Failure{state.error()};
  const State& s = *state.value();
  // Votes for (song, offset): a copy lines up at one offset throughout.
  std::unordered_map<uint64_t, uint32_t> votes;
  for (std::size_t q = 0; q < query.size(); ++q) {
    const auto it = s.postings.find(query[q]);
    if (it == s.postings.end() || it->second.size() > 5000) continue;  // values too common say nothing
    for (const Posting& p : it->second) {
      const int64_t offset = static_cast<int64_t>(p.pos) - static_cast<int64_t>(q);
      ++votes[(static_cast<uint64_t>(p.song) << 32) | static_cast<uint32_t>(static_cast<int32_t>(offset))];
    }
  }
  uint64_t best_key = 0;
  uint32_t best_votes = 0;
  for (const auto& [key, n] : votes) {
    if (n > best_votes || (n == best_votes && key < best_key)) {
      best_votes = n;
      best_key = key;
    }
  }
  if (best_votes < 3) return std::optional<Identified>{};
  const auto song = static_cast<uint32_t>(best_key >> 32);
  const auto offset = static_cast<int32_t>(static_cast<uint32_t>(best_key & 0xffffffffu));
  auto rows = db_.exec("SELECT fingerprint FROM catalogue_songs WHERE id = $1", {s.ids[song]});
  if (!rows.ok()) return Failure{rows.error()};
  if (rows.value().empty()) return std::optional<Identified>{};
  const auto print = values_of<uint32_t>(rows.value()[0].text(0));
  std::size_t compared = 0, same = 0;
  for (std::size_t q = 0; q < query.size(); ++q) {
    const int64_t at = static_cast<int64_t>(q) + offset;
    if (at < 0 || at >= static_cast<int64_t>(print.size())) continue;
    ++compared;
    if (print[static_cast<std::size_t>(at)] == query[q]) ++same;
  }
  if (compared == 0) return std::optional<Identified>{};
  return std::optional<Identified>{Identified{s.ids[song], s.titles[song], s.artists[song],
                                              static_cast<double>(same) / static_cast<double>(compared)}};
}

}  // namespace quaverly::service
