/*
 * Checks the chain that turns chord annotations into the shipped reference set, from single chords
 * up to the finished binary. The small tests run on literal text: chord names become pitch classes
 * and unit-length chroma frames, and annotation lines become timed beats that can be scored
 * against a LAB file. The last test reads the source tree, rebuilds the set, and compares it byte
 * for byte with the committed file and the embedded copy. Parsers report bad input through a
 * result object, so a test asserts ok() before it reads the value.
 */
#include "cohort_build.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include "quaverly/matching/cohort.hpp"
#include "shipped_cohort.hpp"

namespace quaverly::cohort_build {
namespace {

// Expected classes are semitones above C, taken modulo 12 and sorted, not listed from the root.
// Cb:maj has root 11, so its third is 15 mod 12 = 3 and its fifth 18 mod 12 = 6, giving {3, 6,
// 11}. A bass note after the slash joins the set if it is not already there: D:maj/2 gains E (4),
// while D:maj/3 gains nothing. A starred degree is taken out, as in C:maj(*5).
TEST(ChordTemplate, PitchClassesOfHarteChords) {
  const struct {
    const char* chord;
    std::vector<int> classes;
  } cases[] = {
      {"C:maj", {0, 4, 7}},
      {"C", {0, 4, 7}},
      {"A:min", {0, 4, 9}},
      {"C:7/5", {0, 4, 7, 10}},
      {"F:min/b3", {0, 5, 8}},
      {"Gb:maj(9)", {1, 6, 8, 10}},
      {"G:hdim7", {1, 5, 7, 10}},
      {"Eb:11", {1, 3, 5, 7, 8, 10}},
      {"E:min7/b7", {2, 4, 7, 11}},
      {"D:sus4(b7)", {0, 2, 7, 9}},
      {"C:maj(*5)", {0, 4}},
      {"A:1(b5,b7,3)/b5", {1, 3, 7, 9}},
      {"Bb:5", {5, 10}},
      {"F#:1", {6}},
      {"Cb:maj", {3, 6, 11}},
      {"D:maj/3", {2, 6, 9}},
      {"D:maj/2", {2, 4, 6, 9}},
      {"C:min6", {0, 3, 7, 9}},
      {"B:dim7", {2, 5, 8, 11}},
      {"C:maj13", {0, 2, 4, 5, 7, 9, 11}},
      {"N", {}},
  };
  for (const auto& c : cases) {
    const auto got = chord_pitch_classes(c.chord);
    ASSERT_TRUE(got.ok()) << c.chord << ": " << got.error();
    EXPECT_EQ(got.value(), c.classes) << c.chord;
  }
  // In order: unknown root, unknown quality, bad degree, unclosed bracket, empty text, lower-case
  // root, bad bass degree.
  for (const char* bad : {"H:maj", "C:foo", "C:maj(x)", "C:maj(3", "", "c:maj", "C:maj/q"}) {
    EXPECT_FALSE(chord_pitch_classes(bad).ok()) << bad;
  }
}

TEST(ChordTemplate, UnitLengthOrEmpty) {
  const auto c7 = chord_template("C:7");
  ASSERT_TRUE(c7.ok());
  float sq = 0.0f;
  for (const float v : c7.value()) sq += v * v;
  EXPECT_NEAR(sq, 1.0f, 1e-6f);
  // Four equal notes at unit length are 1/sqrt(4) = 0.5 each; index 10 is the B flat.
  EXPECT_FLOAT_EQ(c7.value()[10], 0.5f);
  EXPECT_EQ(chord_template("N").value(), ChromaFrame{});
  // Three equal notes are 1/sqrt(3), about 0.577, each, and 147 is that share of 255 to the
  // nearest whole number.
  EXPECT_EQ(chroma_bytes(chord_template("C:maj").value())[4], 147);
}

constexpr const char* kSong =
    "# title: Test Song\n"
    "# artist: Nobody\n"
    "# metre: 4/4\n"
    "# tonic: C\n"
    "\n"
    "0.0\tsilence\n"
    "1.0\tA, intro, | C:maj | G:maj . F:maj . |, (guitar\n"
    "5.0\t| A:min F:maj | x2\n"
    "9.0\tB, verse, | (2/4) D:min | N | &pause | ->\n"
    "11.0\t| . E:7 |, guitar)\n"
    "13.0\tZ\n"
    "# metre: 6/8\n"
    "14.0\t| A:min | C:maj G:maj |\n"
    "16.0\tend\n";

// Beat length is the line's span divided by its beat count. The line at 9.0 has 2 + 4 + 4 = 10
// beats in 2 seconds, so 0.2 each; the (2/4) mark covers one bar only and the arrow adds no beats.
TEST(Annotation, ExpandsBarsIntoTimedBeats) {
  const auto parsed = parse_annotation(kSong);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->title, "Test Song");
  EXPECT_EQ(parsed->artist, "Nobody");
  EXPECT_FALSE(parsed->unannotatable);
  const struct {
    double start, duration;
    const char* chord;
  } want[] = {
      // 1.0 to 5.0: one chord fills a bar; "." repeats for a beat.
      {1.0, 0.5, "C:maj"}, {1.5, 0.5, "C:maj"}, {2.0, 0.5, "C:maj"}, {2.5, 0.5, "C:maj"},
      {3.0, 0.5, "G:maj"}, {3.5, 0.5, "G:maj"}, {4.0, 0.5, "F:maj"}, {4.5, 0.5, "F:maj"},
      // 5.0 to 9.0: two chords share a 4/4 bar; x2 repeats the line.
      {5.0, 0.5, "A:min"}, {5.5, 0.5, "A:min"}, {6.0, 0.5, "F:maj"}, {6.5, 0.5, "F:maj"},
      {7.0, 0.5, "A:min"}, {7.5, 0.5, "A:min"}, {8.0, 0.5, "F:maj"}, {8.5, 0.5, "F:maj"},
      // 9.0 to 11.0: a 2/4 bar, then no chord and a pause.
      {9.0, 0.2, "D:min"}, {9.2, 0.2, "D:min"}, {9.4, 0.2, "N"}, {9.6, 0.2, "N"}, {9.8, 0.2, "N"},
      {10.0, 0.2, "N"}, {10.2, 0.2, "N"}, {10.4, 0.2, "N"}, {10.6, 0.2, "N"}, {10.8, 0.2, "N"},
      // 11.0 to 13.0: "." at a bar's start continues the previous chord.
      {11.0, 0.5, "N"}, {11.5, 0.5, "N"}, {12.0, 0.5, "E:7"}, {12.5, 0.5, "E:7"},
      // 14.0 to 16.0 in 6/8: two beats a bar.
      {14.0, 0.5, "A:min"}, {14.5, 0.5, "A:min"}, {15.0, 0.5, "C:maj"}, {15.5, 0.5, "G:maj"},
  };
  // A fatal check, because the loop below indexes both lists by the same position.
  ASSERT_EQ(parsed->beats.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_NEAR(parsed->beats[i].start_sec, want[i].start, 1e-9) << i;
    EXPECT_NEAR(parsed->beats[i].duration_sec, want[i].duration, 1e-9) << i;
    EXPECT_EQ(parsed->beats[i].chord, want[i].chord) << i;
  }
}

// A starred bar still parses but sets a flag, whereas the malformed texts below must be refused
// outright.
TEST(Annotation, FlagsAndFaults) {
  const auto star = parse_annotation("# metre: 4/4\n0.0\t| C:maj | * |\n4.0\tend\n");
  ASSERT_TRUE(star.ok());
  EXPECT_TRUE(star->unannotatable);
  const auto twelve_eight = parse_annotation("# metre: 12/8\n0.0\t| C:maj D:min |\n2.0\tend\n");
  ASSERT_TRUE(twelve_eight.ok());
  // A 12/8 bar counts four beats, so each of the two chords gets two.
  EXPECT_EQ(twelve_eight->beats.size(), 4u);
  const char* faults[] = {
      "0.0\t| C:maj |\n",               // bars after the last time stamp
      "zero\t| C:maj |\n1.0\tend\n",    // bad time
      "0.0\t| C:maj\n1.0\tend\n",       // unclosed bar
      "0.0\t| C:maj || D:min |\n1.0\tend\n",
      "# metre: four\n0.0\tend\n",
  };
  for (const char* text : faults) EXPECT_FALSE(parse_annotation(text).ok()) << text;
}

TEST(Annotation, LabAgreementAtBeatMidpoints) {
  const auto parsed = parse_annotation("0.0\t| C:maj | G:maj |\n4.0\tend\n");
  ASSERT_TRUE(parsed.ok());
  // The LAB file moves the change to G half a beat late: the beat midpoint
  // at 2.25 still reads C.
  const auto a = compare_with_lab(parsed.value(), "0.0 2.3 C:maj\n2.3 4.0 G:maj\n");
  EXPECT_EQ(a.beats, 8u);
  EXPECT_EQ(a.agreeing, 7u);
  // An empty LAB text agrees with no beat, not even by default.
  EXPECT_EQ(compare_with_lab(parsed.value(), "").agreeing, 0u);
}

// The commas and quotation marks inside fields must survive writing and reading back. Three songs
// give exactly three rows, so no header row appears in the parsed result.
TEST(SongList, CsvRoundTrip) {
  const std::vector<SongEntry> songs = {{"0003", "1961-07-03", "I Don't Mind", "James Brown"},
                                        {"0004", "1971-08-07", "You've Got A Friend", "Roberta Flack,Donny Hathaway"},
                                        {"0005", "1980-01-01", "Say \"Hi\"", "X"}};
  const auto rows = parse_csv(songs_csv(songs));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1][3], "Roberta Flack,Donny Hathaway");
  EXPECT_EQ(rows[2][2], "Say \"Hi\"");
  EXPECT_EQ(songs[1].name(), "You've Got A Friend (Roberta Flack,Donny Hathaway)");
}

// Binary mode keeps newline bytes untouched on platforms that translate them. A file that cannot
// be opened gives an empty vector, which then shows up as a mismatch in the caller.
std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return {text.begin(), text.end()};
}

// The committed file is exactly what the tool builds from the copied
// annotations, and the engine reads it.
TEST(ShippedSet, RebuildsByteForByteAndLoads) {
  const std::filesystem::path root = QUAVERLY_SOURCE_DIR;
  const auto built = build_cohort(root / "data" / "cohort");
  ASSERT_TRUE(built.ok()) << built.error();
  const auto committed = read_bytes(root / "assets" / "cohort.bin");
  // Comparing inside EXPECT_TRUE prints this message on failure instead of two long byte dumps,
  // and the test carries on to load the committed bytes.
  EXPECT_TRUE(built.value() == committed) << "assets/cohort.bin is stale: run ninja cohort_asset";

  const auto loaded = load_cohort(committed);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->songs.size(), kCohortSongs);
  // The set drops repeats, so its final size equals the song count only if every name is distinct.
  std::set<std::string> names;
  for (const auto& song : loaded->songs) {
    names.insert(song.name);
    EXPECT_GE(song.frames.size(), 16u) << song.name;
    // Names take the form title (artist), hence the closing bracket.
    EXPECT_EQ(song.name.back(), ')');
  }
  EXPECT_EQ(names.size(), kCohortSongs);

  // The copy compiled into programs is the same file.
  const auto embedded = shipped_cohort_bytes();
  // std::span has no equality operator, so the bytes are copied into a vector first.
  EXPECT_TRUE(std::vector<uint8_t>(embedded.begin(), embedded.end()) == committed);
}

}  // namespace
}  // namespace quaverly::cohort_build
