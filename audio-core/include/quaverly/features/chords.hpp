#pragma once
// Key, chord sequence and Roman-numeral reading of a stretch of chroma.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quaverly/features/features.hpp"

namespace quaverly {

// Pitch-class names, sharps only.
inline constexpr std::array<const char*, 12> kPitchClassNames = {"C",  "C#", "D",  "D#", "E",  "F",
                                                                 "F#", "G",  "G#", "A",  "A#", "B"};

struct KeyEstimate {
  uint32_t tonic = 0;  // pitch class, 0..11
  bool is_minor = false;
  std::string name = "C Major";
};

struct ChordReading {
  std::vector<std::string> chord_names;     // time order, repeats merged
  std::vector<std::string> roman_numerals;  // same chords, relative to the key
  std::string loop_pattern;
  std::string progression;
};

// Pearson correlation of two 12-value vectors; 0 when either is flat.
float profile_correlation(const ChromaFrame& a, const ChromaFrame& b);

// Best of the 24 rotated major/minor profiles for a mean chroma; ties go to
// the lower tonic, then to major.
KeyEstimate key_from_profile(const ChromaFrame& mean);

// Key of the mean of the frames; "C Major" for no frames.
KeyEstimate estimate_key(std::span<const ChromaFrame> frames);

// Numeral of a triad on `root` relative to the key, lower case for minor.
std::string roman_numeral(uint32_t root, bool chord_is_minor, const KeyEstimate& key);

// Most repeated run of four numerals ("No clear progression" for none).
std::string loop_pattern(std::span<const std::string> numerals);

// The first six numerals ("Unresolved / Static Tonality" for none).
std::string progression(std::span<const std::string> numerals);

// Viterbi decoding over the 24 triads with a flat switching cost of 3.
ChordReading decode_chords(std::span<const ChromaFrame> frames, const KeyEstimate& key);

}  // namespace quaverly
