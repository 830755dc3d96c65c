// The catalogue at size: how long the index takes to load, what it holds in
// memory, how long identifying a fingerprint and searching a 4-minute upload
// take. The songs are synthetic, written straight into the database: random
// unit summaries, 480 beats of random chroma and 1,923 random fingerprint
// values each (a 4-minute song's counts), so the index holds what a real
// catalogue of that size would, though its values collide less often.
//
//   quaverly_catalogue_bench [--songs N] [--database URL] [--queries N]
//
// Without --database, a SQLite file in a temporary folder (removed after).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "quaverly/service/catalogue.hpp"
#include "quaverly/service/store.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/wav.hpp"

namespace {

namespace fs = std::filesystem;
namespace svc = quaverly::service;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBeats = 480;         // 4 minutes at 120 BPM
constexpr std::size_t kPrintValues = 1923;  // 4 minutes of fingerprint
constexpr std::size_t kBatch = 1000;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident memory now and at its peak, in MB.
std::pair<double, double> memory_mb() {
  std::ifstream status("/proc/self/status");
  double rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, peak};
}

struct Spread {
  double median, p95, worst;
};
Spread spread(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], ms.back()};
}

svc::CatalogueEntry synthetic_song(std::size_t n, std::mt19937& random) {
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  svc::CatalogueEntry e;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", n);
  e.digest = std::string(hex) + std::string(48, '0');
  e.id = "quaverly:" + std::string(hex);
  e.title = "Song " + std::to_string(n);
  e.artist = "Artist " + std::to_string(n % 5000);
  e.duration_secs = 240;
  float norm = 0;
  for (float& v : e.summary) {
    v = unit(random);
    norm += v * v;
  }
  for (float& v : e.summary) v /= std::sqrt(norm);
  e.beat_chroma.resize(kBeats);
  for (auto& frame : e.beat_chroma) {
    for (float& v : frame) v = unit(random);
  }
  e.fingerprint.resize(kPrintValues);
  for (uint32_t& v : e.fingerprint) v = static_cast<uint32_t>(random());
  return e;
}

// A 4-minute chord loop struck on the beat, as the page uploads it: 16 kHz
// 16-bit mono.
std::vector<uint8_t> upload_pcm() {
  constexpr uint32_t kRate = 16000;
  const int loop[8] = {0, 7, 9, 5, 0, 7, 5, 0};
  std::vector<uint8_t> pcm;
  const double beat = 60.0 / 112;
  for (std::size_t i = 0; i < 240 * kRate; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const auto b = static_cast<std::size_t>(t / beat);
    const int root = loop[(b / 2) % 8];
    double v = 0;
    for (int step : {0, 4, 7}) v += std::sin(2 * M_PI * 261.63 * std::pow(2.0, (root + step) / 12.0) * t);
    const auto s = quaverly::to_s16(static_cast<float>(0.2 * std::exp(-3.0 * (t - b * beat) / beat) * v));
    pcm.push_back(static_cast<uint8_t>(s & 255));
    pcm.push_back(static_cast<uint8_t>((s >> 8) & 255));
  }
  return pcm;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t songs = 1000, queries = 200;
  std::string url;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--songs") songs = std::stoul(argv[i + 1]);
    else if (flag == "--queries") queries = std::stoul(argv[i + 1]);
    else if (flag == "--database") url = argv[i + 1];
    else {
      std::fprintf(stderr, "usage: %s [--songs N] [--database URL] [--queries N]\n", argv[0]);
      return 2;
    }
  }
  fs::path folder;
  if (url.empty()) {
    folder = fs::temp_directory_path() / ("quaverly-catalogue-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    url = "sqlite:" + (folder / "catalogue.db").string();
  }
  // Written by a child process, so the figures below are the index's alone.
  std::mt19937 random(38);
  const auto start_writing = Clock::now();
  const pid_t writer = fork();
  if (writer == 0) {
    auto db = svc::open_database(url, 1);
    if (!db.ok()) {
      std::fprintf(stderr, "%s\n", db.error().c_str());
      _exit(1);
    }
    for (std::size_t first = 0; first < songs; first += kBatch) {
      std::vector<svc::CatalogueEntry> batch;
      for (std::size_t n = first; n < std::min(songs, first + kBatch); ++n) batch.push_back(synthetic_song(n, random));
      if (const auto added = svc::catalogue_add(*db.value(), batch); !added.ok()) {
        std::fprintf(stderr, "%s\n", added.error().c_str());
        _exit(1);
      }
    }
    _exit(0);
  }
  int status = 1;
  waitpid(writer, &status, 0);
  if (writer < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  std::printf("%zu synthetic songs written in %.1f s\n", songs, ms_since(start_writing) / 1000.0);
  auto db = svc::open_database(url, 4);
  if (!db.ok()) {
    std::fprintf(stderr, "%s\n", db.error().c_str());
    return 1;
  }
  // A few songs' fingerprints, for the queries.
  std::vector<std::vector<uint32_t>> kept;
  auto rows = db.value()->exec("SELECT fingerprint FROM catalogue_songs ORDER BY id LIMIT $1",
                               {static_cast<int64_t>(queries)});
  if (!rows.ok()) return 1;
  for (const auto& row : rows.value()) {
    const std::string& bytes = row.text(0);
    kept.emplace_back(bytes.size() / 4);
    std::memcpy(kept.back().data(), bytes.data(), kept.back().size() * 4);
  }
  std::printf("database: %s\n", db.value()->kind());

  svc::CatalogueIndex index(*db.value());
  const auto before = memory_mb();
  auto start = Clock::now();
  if (const auto loaded = index.identify({}); !loaded.ok()) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  const double load_ms = ms_since(start);
  const auto after = memory_mb();
  std::printf("index loaded in %.2f s, %.0f MB more resident (peak %.0f MB)\n", load_ms / 1000.0,
              after.first - before.first, after.second);

  // Identification: a minute's worth (480 values) from a random place of a
  // known song, and as many random fingerprints that match nothing.
  std::vector<double> known_ms, unknown_ms;
  std::size_t right = 0;
  for (std::size_t q = 0; q < kept.size(); ++q) {
    const std::size_t at = random() % (kPrintValues - 480);
    const std::vector<uint32_t> query(kept[q].begin() + static_cast<std::ptrdiff_t>(at),
                                      kept[q].begin() + static_cast<std::ptrdiff_t>(at + 480));
    start = Clock::now();
    const auto found = index.identify(std::span(&query, 1));
    known_ms.push_back(ms_since(start));
    if (found.ok() && found.value()[0] && found.value()[0]->agreement > 0.99) ++right;
    std::vector<uint32_t> noise(480);
    for (uint32_t& v : noise) v = static_cast<uint32_t>(random());
    start = Clock::now();
    (void)index.identify(std::span(&noise, 1));
    unknown_ms.push_back(ms_since(start));
  }
  const Spread known = spread(known_ms), unknown = spread(unknown_ms);
  std::printf("identify, %zu known excerpts (%zu found): median %.2f ms, p95 %.2f, worst %.2f\n", kept.size(), right,
              known.median, known.p95, known.worst);
  std::printf("identify, %zu unknown: median %.2f ms, p95 %.2f, worst %.2f\n", unknown_ms.size(), unknown.median,
              unknown.p95, unknown.worst);

  // Search: the upload decoded as the route decodes it, its beat chroma
  // measured, the catalogue ranked and the best 50 re-ranked.
  const std::vector<uint8_t> pcm = upload_pcm();
  for (int run = 0; run < 3; ++run) {
    start = Clock::now();
    const auto decoded = quaverly::decode_to_mono(quaverly::wav_s16_mono_pcm(pcm, 16000), "wav");
    const double decode_ms = ms_since(start);
    if (!decoded.ok()) return 1;
    start = Clock::now();
    const auto beat_chroma = svc::measure_beat_chroma(decoded.value().samples);
    const double measure_ms = ms_since(start);
    start = Clock::now();
    const auto found = index.search(beat_chroma, "", 500);
    const double rank_ms = ms_since(start);
    if (!found.ok()) return 1;
    std::printf("search of a 4-minute upload: %.2f s (decode %.0f ms, measure %.0f ms, rank and re-rank %.0f ms; "
                "%zu beats, %llu songs searched)\n",
                (decode_ms + measure_ms + rank_ms) / 1000.0, decode_ms, measure_ms, rank_ms, beat_chroma.size(),
                static_cast<unsigned long long>(found.value().searched));
  }
  db.value().reset();
  if (!folder.empty()) fs::remove_all(folder);
  return 0;
}
