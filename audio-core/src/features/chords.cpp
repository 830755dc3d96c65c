/*
 * Estimates a key and a chord sequence from chroma frames. The key is the rotated major or minor
 * profile that correlates best with the mean frame. decode_chords finds the best path through 24
 * triads, charging for each change, then merges equal neighbours and names them relative to the
 * key it is given. The key must therefore be known before decoding, though it affects only the
 * numerals and the texts built from them, not the chords chosen.
 */
#include "quaverly/features/chords.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace quaverly {

namespace {

// Weight of each degree above the tonic.
constexpr ChromaFrame kMajorProfile = {0.238f, 0.006f, 0.111f, 0.006f, 0.137f, 0.094f,
                                       0.016f, 0.214f, 0.009f, 0.080f, 0.008f, 0.081f};
constexpr ChromaFrame kMinorProfile = {0.220f, 0.006f, 0.104f, 0.123f, 0.019f, 0.103f,
                                       0.012f, 0.214f, 0.062f, 0.022f, 0.061f, 0.052f};

constexpr std::array<const char*, 12> kMajorKeyNumerals = {"I",   "bII", "II",  "bIII", "III", "IV",
                                                           "bV",  "V",   "bVI", "VI",   "bVII", "VII"};
constexpr std::array<const char*, 12> kMinorKeyNumerals = {"I",  "bII", "II", "III", "#III", "IV",
                                                           "bV", "V",   "VI", "#VI", "VII",  "#VII"};

constexpr std::size_t kChords = 24;  // root r: index 2r major, 2r + 1 minor
// Makes a unit-length frame holding just the three notes of a triad in equal parts score 1 against
// that triad.
constexpr float kTemplateWeight = 0.57735026f;  // 1 / sqrt(3)
// Measured in the same units as the frame fits, so a rival chord has to build up a lead of more
// than 3 before a change pays.
constexpr float kSwitchCost = 3.0f;

std::string join(std::span<const std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " - ";
    out += parts[i];
  }
  return out;
}

std::string chord_name(std::size_t chord) {
  std::string name = kPitchClassNames[chord / 2];
  if (chord % 2 == 1) name += 'm';
  return name;
}

}  // namespace

// Pearson correlation, so neither the overall level nor a constant offset matters. A flat profile
// has no spread and returns 0; the negated test sends NaN the same way.
float profile_correlation(const ChromaFrame& a, const ChromaFrame& b) {
  float mean_a = 0.0f;
  float mean_b = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    mean_a += a[i];
    mean_b += b[i];
  }
  mean_a /= 12.0f;
  mean_b /= 12.0f;
  float ab = 0.0f;
  float aa = 0.0f;
  float bb = 0.0f;
  for (std::size_t i = 0; i < 12; ++i) {
    const float da = a[i] - mean_a;
    const float db = b[i] - mean_b;
    ab += da * db;
    aa += da * da;
    bb += db * db;
  }
  const float spread = std::sqrt(aa * bb);
  if (!(spread > 1e-6f)) return 0.0f;
  return ab / spread;
}

KeyEstimate key_from_profile(const ChromaFrame& mean) {
  uint32_t best_tonic = 0;
  bool best_minor = false;
  float best = -std::numeric_limits<float>::infinity();
  for (uint32_t k = 0; k < 12; ++k) {
    for (const bool minor : {false, true}) {
      const ChromaFrame& profile = minor ? kMinorProfile : kMajorProfile;
      ChromaFrame rotated;
      // Moves the tonic weight to class k: for k = 7, rotated[7] reads profile[0].
      for (uint32_t i = 0; i < 12; ++i) rotated[i] = profile[(i + 12 - k) % 12];
      const float score = profile_correlation(mean, rotated);
      // The strict comparison lets the first candidate win ties, lower tonics before higher and
      // major before minor. A flat mean correlates 0 with all of them and so gives tonic 0, major.
      if (score > best) {
        best = score;
        best_tonic = k;
        best_minor = minor;
      }
    }
  }
  KeyEstimate key;
  key.tonic = best_tonic;
  key.is_minor = best_minor;
  key.name = std::string(kPitchClassNames[best_tonic]) + (best_minor ? " Minor" : " Major");
  return key;
}

KeyEstimate estimate_key(std::span<const ChromaFrame> frames) {
  if (frames.empty()) return KeyEstimate{};
  ChromaFrame mean{};
  for (const ChromaFrame& f : frames) {
    for (std::size_t i = 0; i < 12; ++i) mean[i] += f[i];
  }
  const auto count = static_cast<float>(frames.size());
  for (float& v : mean) v /= count;
  return key_from_profile(mean);
}

std::string roman_numeral(uint32_t root, bool chord_is_minor, const KeyEstimate& key) {
  // Adding 12 keeps the unsigned difference from wrapping: root 2 in a key with tonic 9 gives 5,
  // the numeral IV. In a key with tonic 0, a minor chord on root 9 becomes vi.
  const uint32_t degree = (root % 12 + 12 - key.tonic % 12) % 12;
  const std::string_view numeral = key.is_minor ? kMinorKeyNumerals[degree] : kMajorKeyNumerals[degree];
  std::string out(numeral);
  if (chord_is_minor) {
    // Only the numeral letters; the accidental keeps its case.
    const std::size_t first = (out[0] == 'b' || out[0] == '#') ? 1 : 0;
    for (std::size_t i = first; i < out.size(); ++i) out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

std::string loop_pattern(std::span<const std::string> numerals) {
  const std::size_t n = numerals.size();
  if (n == 0) return "No clear progression";
  if (n <= 3) return join(numerals);
  std::vector<std::string> windows;
  windows.reserve(n - 3);
  std::unordered_map<std::string, std::size_t> counts;
  for (std::size_t i = 0; i + 4 <= n; ++i) {
    windows.push_back(join(numerals.subspan(i, 4)));
    ++counts[windows.back()];
  }
  // Walking in position order makes the earliest first occurrence win ties.
  std::size_t best = 0;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::size_t count = counts[windows[i]];
    if (count > best_count) {
      best_count = count;
      best = i;
    }
  }
  return windows[best];
}

std::string progression(std::span<const std::string> numerals) {
  if (numerals.empty()) return "Unresolved / Static Tonality";
  return join(numerals.first(std::min<std::size_t>(numerals.size(), 6)));
}

ChordReading decode_chords(std::span<const ChromaFrame> frames, const KeyEstimate& key) {
  ChordReading reading;
  const std::size_t n = frames.size();
  if (n > 0) {
    // Template positions: root, third, fifth.
    std::array<std::array<uint8_t, 3>, kChords> notes{};
    for (std::size_t r = 0; r < 12; ++r) {
      notes[2 * r] = {static_cast<uint8_t>(r), static_cast<uint8_t>((r + 4) % 12), static_cast<uint8_t>((r + 7) % 12)};
      notes[2 * r + 1] = {static_cast<uint8_t>(r), static_cast<uint8_t>((r + 3) % 12),
                          static_cast<uint8_t>((r + 7) % 12)};
    }

    std::array<float, kChords> score{};
    std::array<float, kChords> next{};
    std::vector<uint8_t> pred(n * kChords);
    for (std::size_t t = 0; t < n; ++t) {
      std::size_t b = 0;
      // Any change of chord starts from the current leader b, since the cost is the same for all
      // pairs. That reduces the choice for each chord to holding or coming from b.
      for (std::size_t j = 1; j < kChords; ++j) {
        if (score[j] > score[b]) b = j;
      }
      // Scores are kept relative to the best so float precision does not
      // fade over long stretches; the decisions are unchanged.
      const float best = score[b];
      const float thr = -kSwitchCost;

      const ChromaFrame& f = frames[t];
      float len2 = 0.0f;
      for (float v : f) len2 += v * v;
      const float len = std::sqrt(len2);
      const bool voiced = len > 1e-9f;

      uint8_t* p = pred.data() + t * kChords;
      for (std::size_t j = 0; j < kChords; ++j) {
        const float s = score[j] - best;
        float base;
        // A chord holds its own path unless it trails the leader by more than 3; an exact tie
        // holds. At the first frame all scores are 0, so no chord pays for a change.
        if (s >= thr) {
          p[j] = static_cast<uint8_t>(j);
          base = s;
        } else {
          p[j] = static_cast<uint8_t>(b);
          base = thr;
        }
        float e = 0.0f;
        // The fit is the cosine between frame and triad, whatever the loudness. Silent or NaN
        // frames add 0 for every chord, so they give no reason to change.
        if (voiced) e = (f[notes[j][0]] + f[notes[j][1]] + f[notes[j][2]]) * kTemplateWeight / len;
        next[j] = base + e;
      }
      score = next;
    }

    std::size_t last = 0;
    for (std::size_t j = 1; j < kChords; ++j) {
      if (score[j] > score[last]) last = j;
    }
    std::vector<uint8_t> path(n);
    // pred at frame t names the chord held at t - 1, so path[t] has to be written before last is
    // replaced.
    for (std::size_t t = n; t-- > 0;) {
      path[t] = static_cast<uint8_t>(last);
      last = pred[t * kChords + last];
    }

    for (std::size_t t = 0; t < n; ++t) {
      // Equal neighbours merge into one entry, so the lists count chord changes, not frames.
      if (t > 0 && path[t] == path[t - 1]) continue;
      const std::size_t chord = path[t];
      reading.chord_names.push_back(chord_name(chord));
      reading.roman_numerals.push_back(roman_numeral(static_cast<uint32_t>(chord / 2), chord % 2 == 1, key));
    }
  }
  // Runs for empty input too, where both calls return their fixed texts for an empty list.
  reading.loop_pattern = loop_pattern(reading.roman_numerals);
  reading.progression = progression(reading.roman_numerals);
  return reading;
}

}  // namespace quaverly
