// Key estimation, chord decoding, numerals and the pattern texts.
#include "quaverly/features/chords.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using quaverly::ChromaFrame;
using quaverly::KeyEstimate;

// Unit-length triad template, written out independently of the decoder.
ChromaFrame triad(uint32_t root, bool minor) {
  // Three equal weights of 1/sqrt(3) give a squared length of 3 * 1/3 = 1. Indices wrap past B: A
  // minor (root 9) sets 9, 0 and 4.
  ChromaFrame f{};
  const float w = 1.0f / std::sqrt(3.0f);
  f[root % 12] = w;
  f[(root + (minor ? 3 : 4)) % 12] = w;
  f[(root + 7) % 12] = w;
  return f;
}

void hold(std::vector<ChromaFrame>& frames, const ChromaFrame& f, std::size_t count) {
  frames.insert(frames.end(), count, f);
}

// Sets just the tonic and mode; the name keeps its default, so the numeral and decoding tests hand
// over no key name.
KeyEstimate key(uint32_t tonic, bool minor) {
  KeyEstimate k;
  k.tonic = tonic;
  k.is_minor = minor;
  return k;
}

using Strings = std::vector<std::string>;

TEST(ProfileCorrelation, PearsonWithFlatInputsAtZero) {
  ChromaFrame a{};
  ChromaFrame b{};
  // b is 3a + 1, so a correlation of 1 shows that both scale and offset cancel out.
  for (std::size_t i = 0; i < 12; ++i) {
    a[i] = static_cast<float>(i);
    b[i] = 3.0f * static_cast<float>(i) + 1.0f;
  }
  EXPECT_NEAR(quaverly::profile_correlation(a, b), 1.0f, 1e-6f);
  ChromaFrame neg = a;
  for (float& v : neg) v = -v;
  EXPECT_NEAR(quaverly::profile_correlation(a, neg), -1.0f, 1e-6f);
  // 0,1 alternating against 0,0,1,1,...: covariance 0.
  ChromaFrame alt{};
  ChromaFrame pairs{};
  // Each has mean 1/2, and both are 1 together at 3, 7 and 11 only: 3/12 equals 1/2 * 1/2, hence
  // no covariance.
  for (std::size_t i = 0; i < 12; ++i) {
    alt[i] = static_cast<float>(i % 2);
    pairs[i] = static_cast<float>((i / 2) % 2);
  }
  EXPECT_NEAR(quaverly::profile_correlation(alt, pairs), 0.0f, 1e-6f);
  const ChromaFrame flat{};
  ChromaFrame constant{};
  constant.fill(0.3f);
  // A flat input has no variance, so a plain quotient would be 0 / 0. The result must be exactly
  // 0, not NaN; the 0.3 case also covers a mean that may not come out exact in floating point.
  EXPECT_EQ(quaverly::profile_correlation(flat, a), 0.0f);
  EXPECT_EQ(quaverly::profile_correlation(constant, a), 0.0f);
}

TEST(Key, TemplatesAndTies) {
  struct Case {
    const char* name;
    std::vector<ChromaFrame> frames;
    uint32_t tonic;
    bool minor;
    const char* key_name;
  };
  // Over one round C sounds in three chords, E, G and A in two each, and D, F and B in one. The
  // notes are those of both C major and A minor, so the weight on C and G has to decide for C
  // major.
  std::vector<ChromaFrame> cgamf;
  for (int rep = 0; rep < 2; ++rep) {
    hold(cgamf, triad(0, false), 43);
    hold(cgamf, triad(7, false), 43);
    hold(cgamf, triad(9, true), 43);
    hold(cgamf, triad(5, false), 43);
  }
  // Black-key tonics are named with sharps. With silent frames or none at all there is no evidence
  // for any key, and the answer must still be a valid one, C Major.
  const std::vector<Case> cases = {
      {"C major triad", std::vector<ChromaFrame>(10, triad(0, false)), 0, false, "C Major"},
      {"A minor triad", std::vector<ChromaFrame>(10, triad(9, true)), 9, true, "A Minor"},
      {"A# minor triad", std::vector<ChromaFrame>(3, triad(10, true)), 10, true, "A# Minor"},
      {"C G Am F", cgamf, 0, false, "C Major"},
      {"silence ties to the first candidate", std::vector<ChromaFrame>(5, ChromaFrame{}), 0, false, "C Major"},
      {"no frames", {}, 0, false, "C Major"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyEstimate k = quaverly::estimate_key(c.frames);
    EXPECT_EQ(k.tonic, c.tonic);
    EXPECT_EQ(k.is_minor, c.minor);
    EXPECT_EQ(k.name, c.key_name);
  }
  // The A minor reading is clear, not a near tie with C major.
  const ChromaFrame am = triad(9, true);
  ChromaFrame minor_profile = {0.220f, 0.006f, 0.104f, 0.123f, 0.019f, 0.103f,
                               0.012f, 0.214f, 0.062f, 0.022f, 0.061f, 0.052f};
  ChromaFrame rotated{};
  // Moves the profile's tonic from index 0 to 9: rotated[9] takes entry 0, rotated[0] entry 3 and
  // rotated[4] entry 7, the three notes of A minor. Adding 12 before subtracting 9 keeps the
  // unsigned index from wrapping below zero.
  for (std::size_t i = 0; i < 12; ++i) rotated[i] = minor_profile[(i + 12 - 9) % 12];
  EXPECT_NEAR(quaverly::profile_correlation(am, rotated), 0.84f, 0.01f);
}

TEST(RomanNumeral, DegreesModesAndCase) {
  struct Case {
    uint32_t root;
    bool chord_minor;
    uint32_t tonic;
    bool key_minor;
    const char* numeral;
  };
  // The degree is the distance in semitones from tonic up to root, and the chord's own mode sets
  // the letter case. Major keys spell outside notes as flats (3 is bIII), while minor keys count 3
  // as plain III and sharpen the degree below for outside notes (4 is #III). For root 2 in tonic
  // 11 the distance is (2 + 12 - 11) % 12 = 3, so bIII.
  const std::vector<Case> cases = {
      {0, false, 0, false, "I"},     {2, true, 0, false, "ii"},    {3, false, 0, false, "bIII"},
      {10, true, 0, false, "bvii"},  {7, false, 0, false, "V"},    {9, true, 0, false, "vi"},
      {6, false, 0, false, "bV"},    {11, true, 0, false, "vii"},  {9, true, 9, true, "i"},
      {0, false, 9, true, "III"},    {1, false, 9, true, "#III"},  {1, true, 9, true, "#iii"},
      {6, false, 9, true, "#VI"},    {8, false, 9, true, "#VII"},  {5, false, 9, true, "VI"},
      {2, false, 11, false, "bIII"},  // wraps below the tonic
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quaverly::roman_numeral(c.root, c.chord_minor, key(c.tonic, c.key_minor)), c.numeral)
        << c.root << (c.chord_minor ? "m" : "") << " in " << c.tonic << (c.key_minor ? "m" : "");
  }
}

TEST(PatternTexts, LoopPatternAndProgression) {
  struct Case {
    Strings numerals;
    const char* loop;
    const char* progression;
  };
  // The loop text holds at most four numerals and the progression at most the first six; shorter
  // lists appear whole. An empty list gives a fixed sentence for each, not an empty string.
  const std::vector<Case> cases = {
      {{}, "No clear progression", "Unresolved / Static Tonality"},
      {{"I"}, "I", "I"},
      {{"I", "IV", "V"}, "I - IV - V", "I - IV - V"},
      {{"I", "V", "vi", "IV"}, "I - V - vi - IV", "I - V - vi - IV"},
      {{"I", "V", "vi", "IV", "I", "V", "vi", "IV"}, "I - V - vi - IV", "I - V - vi - IV - I - V"},
      // Nothing repeats: the first four.
      {{"I", "ii", "iii", "IV", "V", "vi", "vii"}, "I - ii - iii - IV", "I - ii - iii - IV - V - vi"},
      // ii-V-I-vi occurs twice from position 1; the first window only once.
      {{"IV", "ii", "V", "I", "vi", "ii", "V", "I", "vi"}, "ii - V - I - vi", "IV - ii - V - I - vi - ii"},
      // Two patterns twice each: the one first seen earlier wins.
      {{"I", "V", "I", "V", "I", "IV", "I", "IV", "I"}, "I - V - I - V", "I - V - I - V - I - IV"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quaverly::loop_pattern(c.numerals), c.loop);
    EXPECT_EQ(quaverly::progression(c.numerals), c.progression);
  }
}

TEST(DecodeChords, ReadsHeldChordsAndIgnoresBlips) {
  struct Case {
    const char* name;
    std::vector<ChromaFrame> frames;
    KeyEstimate key;
    Strings names;
    Strings numerals;
    const char* loop;
    const char* progression;
  };
  std::vector<ChromaFrame> cgamf;
  for (int rep = 0; rep < 2; ++rep) {
    hold(cgamf, triad(0, false), 43);
    hold(cgamf, triad(7, false), 43);
    hold(cgamf, triad(9, true), 43);
    hold(cgamf, triad(5, false), 43);
  }
  // One frame of G gains far less than the two chord changes cost, so the reading stays on C
  // throughout.
  std::vector<ChromaFrame> blip;
  hold(blip, triad(0, false), 20);
  hold(blip, triad(7, false), 1);
  hold(blip, triad(0, false), 20);
  // Silence favours no chord, so staying on C through it costs nothing while leaving would. The
  // two C stretches must therefore merge into one entry.
  std::vector<ChromaFrame> gap;
  hold(gap, triad(0, false), 20);
  hold(gap, ChromaFrame{}, 30);
  hold(gap, triad(0, false), 20);
  // G beats C by 2/3 a frame on G frames; going there and back costs 6.
  const auto excursion = [](std::size_t g_frames) {
    std::vector<ChromaFrame> f;
    hold(f, triad(0, false), 20);
    // C and G share one note, so a unit G frame scores 1 against G and 1/3 against C. Eight frames
    // gain 8 * 2/3 = 5.33, under the cost of 6, and ten gain 6.67, over it. Nine would tie at
    // exactly 6 and hang on rounding, so the cases step around it.
    hold(f, triad(7, false), g_frames);
    hold(f, triad(0, false), 20);
    return f;
  };

  // A held chord gives one entry however many frames it lasts, so the expected lists count chord
  // changes and not frames. If the cost of changing chords is altered, the excursion cases are the
  // first to check.
  const std::vector<Case> cases = {
      {"C held", std::vector<ChromaFrame>(30, triad(0, false)), key(0, false), {"C"}, {"I"}, "I", "I"},
      {"Am in A minor", std::vector<ChromaFrame>(30, triad(9, true)), key(9, true), {"Am"}, {"i"}, "i", "i"},
      {"C G Am F twice",
       cgamf,
       key(0, false),
       {"C", "G", "Am", "F", "C", "G", "Am", "F"},
       {"I", "V", "vi", "IV", "I", "V", "vi", "IV"},
       "I - V - vi - IV",
       "I - V - vi - IV - I - V"},
      {"one-frame blip absorbed", blip, key(0, false), {"C"}, {"I"}, "I", "I"},
      {"silence inside a chord", gap, key(0, false), {"C"}, {"I"}, "I", "I"},
      {"eight frames of G absorbed", excursion(8), key(0, false), {"C"}, {"I"}, "I", "I"},
      {"ten frames of G kept", excursion(10), key(0, false), {"C", "G", "C"}, {"I", "V", "I"}, "I - V - I", "I - V - I"},
      {"C and C# major in A minor",
       [] {
         std::vector<ChromaFrame> f;
         // The two triads have no note in common, and C# major lies outside A minor. It must still
         // be read as played, not pulled to a chord of the key.
         hold(f, triad(0, false), 30);
         hold(f, triad(1, false), 30);
         return f;
       }(),
       key(9, true),
       {"C", "C#"},
       {"III", "#III"},
       "III - #III",
       "III - #III"},
      {"no frames", {}, key(0, false), {}, {}, "No clear progression", "Unresolved / Static Tonality"},
      // All scores tie: the first chord in vocabulary order.
      {"silence only", std::vector<ChromaFrame>(10, ChromaFrame{}), key(0, false), {"C"}, {"I"}, "I", "I"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quaverly::ChordReading r = quaverly::decode_chords(c.frames, c.key);
    EXPECT_EQ(r.chord_names, c.names);
    EXPECT_EQ(r.roman_numerals, c.numerals);
    EXPECT_EQ(r.loop_pattern, c.loop);
    EXPECT_EQ(r.progression, c.progression);
  }
}

TEST(DecodeChords, LoudnessDoesNotMatter) {
  std::vector<ChromaFrame> quiet;
  hold(quiet, triad(2, true), 25);
  hold(quiet, triad(7, false), 25);
  std::vector<ChromaFrame> loud = quiet;
  // Without level correction, frames 40 times louder would outweigh a fixed cost of changing
  // chords and could alter the reading.
  for (ChromaFrame& f : loud) {
    for (float& v : f) v *= 40.0f;
  }
  const auto a = quaverly::decode_chords(quiet, key(7, false));
  const auto b = quaverly::decode_chords(loud, key(7, false));
  EXPECT_EQ(a.chord_names, (Strings{"Dm", "G"}));
  // In G major, D lies (2 + 12 - 7) % 12 = 7 semitones above the tonic, the fifth degree, in lower
  // case because the chord is minor.
  EXPECT_EQ(a.roman_numerals, (Strings{"v", "I"}));
  EXPECT_EQ(a.chord_names, b.chord_names);
}

}  // namespace
