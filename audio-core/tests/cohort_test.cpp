/*
 * Checks the reference set of songs from its raw bytes up to the sentence a reader sees. Bytes
 * decode into songs, each with chroma frames and their mean; a lookup then lines a query's beats
 * up against the songs and counts those that follow it far enough; the count and some names become
 * one sentence. The file tests build bytes by hand or through the encoder. The lookup tests skip
 * the file and cut songs out of one seeded query, so the score of such a song is known in advance.
 */
#include "quaverly/matching/cohort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "quaverly/matching/dtw.hpp"

namespace quaverly {
namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Random frames over a strong C major profile, so every song has a clear key.
std::vector<ChromaFrame> random_frames(std::size_t n, uint32_t seed) {
  // A fixed seed gives the same frames on each run. The 1.0 added to classes 0, 4 and 7 also keeps
  // the norm above zero, so the division below is defined.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<ChromaFrame> out(n);
  for (auto& frame : out) {
    for (std::size_t p = 0; p < 12; ++p) frame[p] = dist(gen) * dist(gen) + (p == 0 || p == 4 || p == 7 ? 1.0f : 0.0f);
    const float norm = chroma_norm(frame);
    for (auto& v : frame) v /= norm;
  }
  return out;
}

ReferenceSong song(const std::string& name, std::vector<ChromaFrame> frames) {
  ReferenceSong s;
  s.name = name;
  s.frames = std::move(frames);
  // Summing f[p] / n over the frames gives the mean. With no frames the body doesn't run, so
  // nothing is divided by zero.
  for (const auto& f : s.frames)
    for (std::size_t p = 0; p < 12; ++p) s.mean[p] += f[p] / static_cast<float>(s.frames.size());
  return s;
}

TEST(CohortFile, MalformedFilesFailTheWholeLoad) {
  // One valid record: name length 1, the name, a frame count of 1 with its low byte first, then
  // twelve chroma bytes. Lengths are passed explicitly because the strings hold zero bytes, and
  // "A" stands apart because a hex escape would swallow it as another digit.
  const std::string record = std::string("\x01", 1) + "A" + std::string("\x01\x00", 2) + std::string(12, '\x10');
  // Each case breaks one step of the read. In "count cut short" the x serves as the high count
  // byte, so the header promises 0x7801 = 30721 records and none follow.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"five bytes", std::string("QVC1\x00", 5)},
      {"wrong magic", std::string("QVC2\x00\x00", 6)},
      {"count cut short", std::string("QVC1\x01", 5) + "x"},
      {"no record", std::string("QVC1\x01\x00", 6)},
      {"name past the end", std::string("QVC1\x01\x00\x05", 7) + "ab"},
      {"frame count cut", std::string("QVC1\x01\x00\x01", 7) + "A" + std::string("\x01", 1)},
      {"frames past the end", std::string("QVC1\x01\x00\x01", 7) + "A" + std::string("\x02\x00", 2) + std::string(12, 'x')},
      {"second record missing", std::string("QVC1\x02\x00", 6) + record},
  };
  for (const auto& c : cases) {
    const auto loaded = load_cohort(bytes_of(c.bytes));
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_EQ(loaded.error(), "The chord-path reference set is damaged.") << c.what;
  }
}

TEST(CohortFile, RoundTripAndTrailingBytesIgnored) {
  const auto empty = load_cohort(bytes_of(std::string("QVC1\x00\x00", 6)));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->songs.empty());

  std::vector<CohortRecord> records(3);
  records[0].name = "Song (Band)";
  records[0].frames = {{255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 147, 0, 0, 147, 0, 0, 0, 147}};
  records[1].name = "Silent (Nobody)";
  records[2].name = std::string("Caf\xC3\xA9 (Ren\xC3\xA9)");
  records[2].frames = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  auto bytes = encode_cohort(records);
  ASSERT_TRUE(bytes.ok());
  // Each record takes 1 length byte, the name, 2 count bytes and 12 bytes per frame. Names count
  // in bytes, so the two accented letters make the third one 13 long; the total is 6 + 38 + 18 +
  // 28 = 90.
  EXPECT_EQ(bytes->size(), 6u + (1 + 11 + 2 + 24) + (1 + 15 + 2) + (1 + 13 + 2 + 12));
  bytes->push_back(0xAB);  // trailing junk
  const auto loaded = load_cohort(bytes.value());
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->songs.size(), 3u);
  EXPECT_EQ(loaded->songs[0].name, "Song (Band)");
  EXPECT_FLOAT_EQ(loaded->songs[0].frames[0][0], 1.0f);
  EXPECT_FLOAT_EQ(loaded->songs[0].frames[1][4], 147.0f / 255.0f);
  // Bytes are scaled by 1/255 and then averaged over both frames: (1 + 0) / 2 here, and (0 +
  // 147/255) / 2 = 147/510 for class 7.
  EXPECT_FLOAT_EQ(loaded->songs[0].mean[0], 0.5f);
  EXPECT_FLOAT_EQ(loaded->songs[0].mean[7], 147.0f / 510.0f);
  EXPECT_TRUE(loaded->songs[1].frames.empty());
  EXPECT_EQ(loaded->songs[1].mean, ChromaFrame{});
  EXPECT_EQ(loaded->songs[2].name, records[2].name);
  EXPECT_FLOAT_EQ(loaded->songs[2].frames[0][11], 12.0f / 255.0f);
}

TEST(CohortFile, InvalidUtf8ReadsAsReplacementCharacters) {
  const struct {
    std::string raw, read;
  } cases[] = {
      {"A\xFF" "B", "A\xEF\xBF\xBD" "B"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"x\xE2\x82", "x\xEF\xBF\xBD"},                    // cut-off sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
  };
  for (const auto& c : cases) {
    // The length byte counts the raw bytes, before any replacement: the first name is stored as 3
    // bytes and read back as 5.
    std::string file = std::string("QVC1\x01\x00", 6) + static_cast<char>(c.raw.size()) + c.raw + std::string("\x00\x00", 2);
    const auto loaded = load_cohort(bytes_of(file));
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->songs[0].name, c.read);
  }
}

TEST(CohortFile, EncoderRefusesOversizedFields) {
  std::vector<CohortRecord> records(1);
  // The name length is stored in one byte, so 255 is the longest name that fits. The frame count
  // has two bytes, which makes 65536 the first count to be refused.
  records[0].name = std::string(256, 'n');
  EXPECT_FALSE(encode_cohort(records).ok());
  records[0].name = std::string(255, 'n');
  EXPECT_TRUE(encode_cohort(records).ok());
  records[0].frames.resize(65536);
  EXPECT_FALSE(encode_cohort(records).ok());
  // Values are clamped to 0..1, scaled by 255 and rounded: 0.5 gives 127.5 and so 128, 0.57735
  // gives 147.2 and so 147.
  EXPECT_EQ(chroma_bytes({1.0f, 0.5f, 0.0f, -0.2f, 1.5f, 0.577350f}), (std::array<uint8_t, 12>{255, 128, 0, 0, 255, 147}));
}

// A song made of the query's first L frames matches it along exactly L - 7
// embedded vectors.
class CohortLookup : public ::testing::Test {
 protected:
  std::vector<ChromaFrame> query = random_frames(80, 42);
  ReferenceSong prefix(const std::string& name, std::size_t len) {
    return song(name, std::vector<ChromaFrame>(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(len)));
  }
};

// A missing set or a query under 16 beats gives no answer at all, which differs from an answer
// with zero matches.
TEST_F(CohortLookup, NeedsASetAndSixteenBeats) {
  ReferenceSet set;
  set.songs.push_back(prefix("One (X)", 40));
  EXPECT_FALSE(cohort_lookup(nullptr, query, 40.0f).has_value());
  const std::span<const ChromaFrame> q(query);
  EXPECT_FALSE(cohort_lookup(&set, q.first(15), 40.0f).has_value());
  const auto sixteen = cohort_lookup(&set, q.first(16), 40.0f);
  ASSERT_TRUE(sixteen.has_value());
  EXPECT_EQ(sixteen->of, 1u);
}

// A song matches when its score reaches max(24, path / 2), the bound included. A path of 58 needs
// 29 and keeps two songs; 58.5 needs 29.25 and keeps one. A NaN path falls back to 24 and reports
// 0 shared beats.
TEST_F(CohortLookup, ThresholdIsHalfThePathButAtLeast24) {
  ReferenceSet set;
  set.songs.push_back(prefix("Scores 23 (A)", 30));
  set.songs.push_back(prefix("Scores 24 (B)", 31));
  set.songs.push_back(song("Empty (C)", {}));
  set.songs.push_back(prefix("Scores 29 (D)", 36));
  set.songs.push_back(prefix("Scores 30 (E)", 37));
  set.songs.push_back(song("Unrelated (F)", random_frames(60, 7)));
  const struct {
    float path;
    uint32_t matches;
    std::vector<std::string> examples;
    uint32_t shared;
  } cases[] = {
      {40.0f, 3, {"Scores 30 (E)", "Scores 29 (D)", "Scores 24 (B)"}, 40},
      {10.0f, 3, {"Scores 30 (E)", "Scores 29 (D)", "Scores 24 (B)"}, 10},
      {std::numeric_limits<float>::quiet_NaN(), 3, {"Scores 30 (E)", "Scores 29 (D)", "Scores 24 (B)"}, 0},
      {58.0f, 2, {"Scores 30 (E)", "Scores 29 (D)"}, 58},
      {58.5f, 1, {"Scores 30 (E)"}, 59},
      {60.0f, 1, {"Scores 30 (E)"}, 60},
      {61.0f, 0, {}, 61},
  };
  for (const auto& c : cases) {
    const auto found = cohort_lookup(&set, query, c.path);
    ASSERT_TRUE(found.has_value());
    // The empty and the unrelated song count towards the size of the set although neither can
    // match.
    EXPECT_EQ(found->of, 6u);
    EXPECT_EQ(found->matches, c.matches) << c.path;
    EXPECT_EQ(found->examples, c.examples) << c.path;
    EXPECT_EQ(found->shared_beats, c.shared) << c.path;
  }
}

TEST_F(CohortLookup, AlignsEachSongsKeyAndListsNamesOnce) {
  ReferenceSet set;
  set.songs.push_back(prefix("Same (X)", 40));
  auto moved = prefix("Same (X)", 40);  // the same name again, a tone up
  for (auto& f : moved.frames) f = transpose_chroma(f, 2);
  // The mean has to move with the frames, or the song would no longer agree with itself.
  moved.mean = transpose_chroma(moved.mean, 2);
  set.songs.push_back(moved);
  set.songs.push_back(prefix("Other (Y)", 45));
  const auto found = cohort_lookup(&set, query, 40.0f);
  ASSERT_TRUE(found.has_value());
  // Both entries named "Same (X)" count as matches, but the name is listed once. The longer song
  // scores higher and so comes first.
  EXPECT_EQ(found->matches, 3u);
  EXPECT_EQ(found->examples, (std::vector<std::string>{"Other (Y)", "Same (X)"}));
}

// The wording changes at 0 matches and again between 4 and 5; the same three examples are kept
// across that second step to show that the count alone decides.
TEST(CohortSentence, CountChoosesTheSentence) {
  CommonProgression p;
  p.of = 250;
  EXPECT_EQ(cohort_sentence(p),
            "None of 250 reference chart hits (1958-1991) follows the chord path the two share for even half as long, "
            "so it is not a stock progression.");
  p.matches = 4;
  p.examples = {"A (B)", "C (D)", "E (F)"};
  EXPECT_EQ(cohort_sentence(p),
            "4 of 250 reference chart hits (1958-1991) follow the same chord path for at least half as long (A (B); C "
            "(D); E (F)), so it is not unique to these two songs.");
  p.matches = 5;
  EXPECT_EQ(cohort_sentence(p),
            "5 of 250 reference chart hits (1958-1991) follow the same chord path for at least half as long (A (B); C "
            "(D); E (F)): it is a common progression, so on its own it is weak evidence of copying.");
  p.matches = 1;
  p.examples = {"Solo (G)"};
  EXPECT_EQ(cohort_sentence(p),
            "1 of 250 reference chart hits (1958-1991) follow the same chord path for at least half as long (Solo (G)), "
            "so it is not unique to these two songs.");
}

}  // namespace
}  // namespace quaverly
