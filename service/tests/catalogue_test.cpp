// The catalogue from a few generated songs: a transposed, re-tempoed
// rendering of one is found first, an exact copy is identified, public
// comparisons are kept, and `quaverly catalogue add` resumes by digest.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>

#include "quaverly/features/fingerprint.hpp"
#include "quaverly/service/catalogue.hpp"
#include "quaverly/signal/wav.hpp"
#include "service_fixture.hpp"

namespace {

using namespace quaverly::test;
namespace svc = quaverly::service;
namespace fs = std::filesystem;

// The root counts semitones up from C: 0 is C, 7 is G, 9 is A.
struct Chord {
  int root;  // pitch class
  bool minor;
};

// A chord loop struck on every beat, two beats a chord, with a bass note.
std::vector<float> render(const std::vector<Chord>& loop, double bpm, int transpose, bool odd_harmonics, double secs,
                          uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(secs * rate), 0.0f);
  const double beat = 60.0 / bpm;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // Finds the current beat and the time since it was struck. At 100 beats a minute a beat lasts
    // 0.6 s, so t = 1.5 s falls in beat 2, 0.3 s after the stroke, and beat 2 plays the second
    // chord of the loop.
    const auto beat_index = static_cast<std::size_t>(t / beat);
    const double since = t - static_cast<double>(beat_index) * beat;
    const Chord& c = loop[(beat_index / 2) % loop.size()];
    // Falls from 1 at the stroke to about 0.05 just before the next one, which gives the rendering
    // a clear rhythm to measure.
    const double envelope = std::exp(-3.0 * since / beat);
    // Root, third and fifth. The third is 3 semitones up in a minor chord and 4 in a major one.
    const int notes[] = {c.root, c.root + (c.minor ? 3 : 4), c.root + 7};
    double v = 0;
    for (int n : notes) {
      // Equal temperament from middle C. Note 9 with a transposition of 3 is 12 semitones up, an
      // octave, so 523.26 Hz.
      const double f = 261.63 * std::pow(2.0, (n + transpose) / 12.0);
      for (int h = 1; h <= 4; ++h) {
        // Leaving out the even harmonics changes the sound but not the pitches, so a cover differs
        // from the song in timbre while its harmony stays.
        if (odd_harmonics && h % 2 == 0) continue;
        v += std::sin(2 * M_PI * f * h * t) / h;
      }
    }
    // The bass plays the chord's root two octaves below middle C and moves with the transposition
    // like the other notes.
    v += 0.8 * std::sin(2 * M_PI * 65.41 * std::pow(2.0, (c.root + transpose) / 12.0) * t);
    // The factor keeps samples within -1 to 1. Three notes of four harmonics reach at most 6.25,
    // the bass adds 0.8, and 0.12 times 7.05 is about 0.85.
    out[i] = static_cast<float>(0.12 * envelope * v);
  }
  return out;
}

// The index of a song here is also its index in kNames and, once add_songs has run, in ids and
// prints. The tests rely on the four staying in step.
const std::vector<std::vector<Chord>> kSongs = {
    {{0, false}, {7, false}, {9, true}, {5, false}, {0, false}, {7, false}, {5, false}, {0, false}},
    {{9, true}, {5, false}, {0, false}, {7, false}, {2, true}, {9, true}, {4, false}, {9, true}},
    {{0, false}, {4, true}, {9, true}, {2, true}, {7, false}, {0, false}, {5, false}, {7, false}},
    {{2, true}, {0, false}, {10, false}, {9, false}, {2, true}, {0, false}, {10, false}, {9, false}},
    {{5, false}, {10, false}, {5, false}, {0, false}, {2, true}, {10, false}, {0, false}, {5, false}},
};
// The part before " - " becomes the artist and the part after it the title, as the searches below
// expect.
const char* kNames[] = {"Ada Lane - First Light", "Bo Fry - Second Wind", "Cy Moss - Third Rail", "Di Park - Fourth Wall",
                        "Ed Hart - Fifth Gear \xff"};  // a file name that is not UTF-8

// Song i plays at 100 + 6i beats a minute, so the five run from 100 to 124. Each is 45 s long,
// which leaves room for the 30 s preview.
std::vector<uint8_t> song_wav(std::size_t i) { return quaverly::wav_s16_mono(render(kSongs[i], 100 + 6 * i, 0, false, 45, 22050)); }

class Catalogue : public StorageTest {
 protected:
  // `after_each` runs after each song is added.
  void add_songs(Site& site, const std::function<void(std::size_t)>& after_each = {}) {
    for (std::size_t i = 0; i < kSongs.size(); ++i) {
      // The artist and title come from the file name, so the name is passed with its extension, as
      // for a real file.
      auto entry = svc::measure_for_catalogue(song_wav(i), std::string(kNames[i]) + ".wav");
      ASSERT_TRUE(entry.ok()) << entry.error();
      ids.push_back(entry->id);
      prints.push_back(entry->fingerprint);
      ASSERT_TRUE(svc::catalogue_add(site.service().database(), entry.value()).ok());
      // Runs after the id and print are recorded and the song is stored, so the callback may read
      // ids[i] and look the song up.
      if (after_each) after_each(i);
    }
  }
  std::vector<std::string> ids;
  std::vector<std::vector<uint32_t>> prints;
};

// Turns samples into 16-bit little-endian bytes: 0.5 becomes 16384, written as 0x00 0x40. Nothing
// is resampled, so the caller must render at 16000 samples a second. The clamp keeps an
// out-of-range sample from wrapping round to the opposite sign.
std::string pcm16k(const std::vector<float>& samples) {
  std::string out;
  for (float x : samples) {
    const auto v = static_cast<int16_t>(std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
    out += static_cast<char>(v & 255);
    out += static_cast<char>((v >> 8) & 255);
  }
  return out;
}

// At most the first n values of a fingerprint as a JSON array, or the whole of it if it is
// shorter.
json first(const std::vector<uint32_t>& print, std::size_t n) {
  return json(std::vector<uint32_t>(print.begin(), print.begin() + static_cast<std::ptrdiff_t>(std::min(n, print.size()))));
}

TEST_P(Catalogue, FindsATransposedRetempoedRenderingFirst) {
  Site site(GetParam());
  add_songs(site);
  const SignedIn me = sign_in(site, "pa@example.org");
  // Song 2 (index 1) three semitones up, 12 % faster, with another sound.
  const std::string cover = pcm16k(render(kSongs[1], 112 * 1.12, 3, true, 40, 16000));
  const Answer found = send(site, "POST", "/v1/catalogue/search?own=&own_artist=&limit=500", me.token, cover,
                            "application/octet-stream");
  ASSERT_EQ(found.status, 200) << found.raw;
  // The limit of 500 is far above the five songs, so the answer ranks the whole catalogue.
  ASSERT_EQ(found.body["songs"].size(), kSongs.size());
  EXPECT_EQ(found.body["searched"], kSongs.size());
  EXPECT_EQ(found.body["songs"][0]["id"], ids[1]);
  EXPECT_EQ(found.body["songs"][0]["title"], "Second Wind");
  EXPECT_EQ(found.body["songs"][0]["artist"], "Bo Fry");
  // Starts below any distance so that a first distance of 0 passes. After that the distances may
  // stay equal but not fall.
  double last = -1;
  for (const auto& song : found.body["songs"]) {
    EXPECT_GE(song["distance"].get<double>(), last);
    last = song["distance"];
  }
  // The right song must win by a clear margin, not by a chance difference between near-equal
  // distances.
  EXPECT_LT(found.body["songs"][0]["distance"].get<double>(), found.body["songs"][1]["distance"].get<double>() - 0.5);
  const auto& songs = found.body["songs"];
  // The byte that isn't UTF-8 must come back as the replacement character; left as it was, the
  // answer would not be valid JSON text.
  EXPECT_TRUE(std::any_of(songs.begin(), songs.end(), [](const json& s) { return s["title"] == "Fifth Gear \uFFFD"; }));

  // Its own title leaves the song out; no token, a too short song: refused.
  const Answer own = send(site, "POST", "/v1/catalogue/search?own=second%20wind&limit=500", me.token, cover,
                          "application/octet-stream");
  ASSERT_EQ(own.status, 200);
  // The search gave the title in lower case, so the comparison with "Second Wind" must ignore
  // case. Without the filter this song would rank first.
  for (const auto& song : own.body["songs"]) EXPECT_NE(song["id"], ids[1]);
  EXPECT_EQ(send(site, "POST", "/v1/catalogue/search", "", cover, "application/octet-stream").status, 401);
  // One second is 32000 bytes, 16000 samples of 2 bytes, so this sends 3 s, below the minimum of
  // 5.
  const Answer short_song = send(site, "POST", "/v1/catalogue/search", me.token, cover.substr(0, 3 * 32000),
                                 "application/octet-stream");
  EXPECT_EQ(short_song.status, 400);
  EXPECT_EQ(short_song.body["error"], "The song needs to be at least 5 seconds long.");

  const Answer preview = send(site, "GET", "/v1/catalogue/preview/" + ids[1]);
  EXPECT_EQ(preview.status, 200);
  // A 44-byte WAV header and 30 s of 16-bit mono at 22050 samples a second, 1323044 bytes in all.
  // The request carries no token, so previews are open to anyone.
  EXPECT_EQ(preview.raw.size(), 44u + 30u * 22050u * 2u);
}

TEST_P(Catalogue, IdentifiesAnExactCopyAndKeepsPublicComparisons) {
  Site site(GetParam());
  // Each song is identified as soon as it is added, while the index is in use.
  add_songs(site, [&](std::size_t i) {
    // An index that was built once and not extended would miss the songs added after the first
    // lookup.
    const Answer added = post_json(site, "/v1/exact-id/lookup", {{"fingerprint", first(prints[i], 2000)}});
    EXPECT_EQ(added.body["recording"]["id"], ids[i]) << added.raw;
  });
  const Answer known = post_json(site, "/v1/exact-id/lookup", {{"fingerprint", first(prints[2], 2000)}});
  ASSERT_EQ(known.status, 200) << known.raw;
  EXPECT_EQ(known.body["matched"], true);
  EXPECT_EQ(known.body["recording"]["title"], "Third Rail");
  EXPECT_EQ(known.body["recording"]["artist"], "Cy Moss");
  EXPECT_GT(known.body["agreement"].get<double>(), 0.95);
  // A stretch from the middle is found at its offset.
  std::vector<uint32_t> middle(prints[2].begin() + 100, prints[2].begin() + 250);
  EXPECT_EQ(post_json(site, "/v1/exact-id/lookup", {{"fingerprint", middle}}).body["matched"], true);
  std::vector<uint32_t> unknown(300);
  // Multiplying by a large odd constant and keeping the low 32 bits gives distinct, scattered
  // values that are the same on each run, so the "unknown" print can't match by bad luck on some
  // runs.
  for (std::size_t i = 0; i < unknown.size(); ++i) unknown[i] = static_cast<uint32_t>(i * 2654435761u);
  EXPECT_EQ(post_json(site, "/v1/exact-id/lookup", {{"fingerprint", unknown}}).body["matched"], false);
  EXPECT_EQ(post_json(site, "/v1/exact-id/lookup", {{"fingerprint", "nope"}}).status, 400);

  // The verdict contains markup and "secret" is a field the service doesn't know. The page checks
  // below expect the first escaped and the second gone.
  const json result = {{"score", 37.4}, {"harmony", 40}, {"melody", 10}, {"sound", 55}, {"rhythm", 60},
                       {"verdict", "Some likeness <b>"}, {"key_a", "C Major"}, {"key_b", "A Minor"},
                       {"window", {1, 2, 3, 4}}, {"secret", "dropped"}};
  const Answer submitted = post_json(site, "/v1/public/submit",
                                     {{"fingerprint_a", first(prints[0], 2000)}, {"fingerprint_b", first(prints[2], 2000)},
                                      {"result", result}});
  ASSERT_EQ(submitted.status, 200) << submitted.raw;
  EXPECT_EQ(submitted.body["ok"], true);
  EXPECT_EQ(submitted.body["a"]["title"], "First Light");
  // One side is unknown to the catalogue, so the comparison is not kept. The answer says so with
  // ok set to false.
  const Answer refused = post_json(site, "/v1/public/submit",
                                   {{"fingerprint_a", first(prints[0], 2000)}, {"fingerprint_b", unknown}, {"result", result}});
  EXPECT_EQ(refused.body["ok"], false);
  const Answer page = send(site, "GET", "/compare");
  EXPECT_NE(page.raw.find("First Light by Ada Lane"), std::string::npos);
  EXPECT_NE(page.raw.find("Some likeness &lt;b&gt;"), std::string::npos);
  EXPECT_EQ(page.raw.find("dropped"), std::string::npos);
}

TEST_P(Catalogue, AddCommandSkipsWhatIsIndexedAlready) {
  const auto folder = temp_folder();
  fs::create_directories(folder / "songs");
  for (std::size_t i = 0; i < 2; ++i) {
    const auto wav = song_wav(i);
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the command reads it.
    std::ofstream(folder / "songs" / (std::string(kNames[i]) + ".wav"), std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  TestDatabase db(GetParam(), folder);
  // The paths are in single quotes for the shell, and 2>&1 joins the error output to the pipe so
  // that progress and summary are both captured.
  const std::string run = "QUAVERLY_DATA_DIR='" + folder.string() + "' QUAVERLY_DATABASE='" + db.url() + "' " +
                          QUAVERLY_BIN + " catalogue add '" + (folder / "songs").string() + "' --threads 2 2>&1";
  // Collects what the command prints until it closes the pipe. If it can't be started the result
  // is empty and the searches below fail.
  const auto output = [](const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buf[512];
    while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (p != nullptr) pclose(p);
    return out;
  };
  const std::string once = output(run);
  EXPECT_NE(once.find("added 2, already there 0, failed 0"), std::string::npos) << once;
  EXPECT_NE(once.find("[2/2]"), std::string::npos) << once;
  // The same command on the same folder and database: both songs are recognised and nothing is
  // added again.
  const std::string twice = output(run);
  EXPECT_NE(twice.find("added 0, already there 2, failed 0"), std::string::npos) << twice;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

INSTANTIATE_TEST_SUITE_P(Storage, Catalogue, ::testing::ValuesIn(backends()), backend_name);

}  // namespace
