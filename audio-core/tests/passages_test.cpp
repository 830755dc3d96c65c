#include "quaverly/matching/passages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "quaverly/matching/dtw.hpp"

namespace quaverly {
namespace {

using Frames = std::vector<ChromaFrame>;

ChromaFrame random_frame(std::mt19937& gen) {
  std::normal_distribution<float> dist(0.0f, 1.0f);
  ChromaFrame f{};
  for (auto& v : f) v = dist(gen);
  return f;
}

ChromaFrame negated(ChromaFrame f) {
  for (auto& v : f) v = -v;
  return f;
}

// Each frame repeated 4 times, so every pooled frame is one of them.
Frames held(const Frames& groups) {
  Frames out;
  for (const auto& g : groups) out.insert(out.end(), 4, g);
  return out;
}

// Pairs f, -f: a sequence whose mean is (nearly) zero, so centring barely
// moves it.
Frames balanced(std::size_t n, std::mt19937& gen) {
  Frames out;
  while (out.size() < n) {
    const auto f = random_frame(gen);
    out.push_back(f);
    if (out.size() < n) out.push_back(negated(f));
  }
  std::shuffle(out.begin(), out.end(), gen);
  return out;
}

// Chords of a I-V-vi-IV loop as pitch-class frames, `frames_per_chord` each.
Frames chord_loop(std::size_t n, std::size_t frames_per_chord, int transpose, std::mt19937& gen, float noise) {
  static constexpr int kChords[4][3] = {{0, 4, 7}, {7, 11, 2}, {9, 0, 4}, {5, 9, 0}};
  std::normal_distribution<float> dist(0.0f, noise);
  Frames out(n);
  for (std::size_t t = 0; t < n; ++t) {
    ChromaFrame f{};
    for (const int pc : kChords[(t / frames_per_chord) % 4]) f[static_cast<std::size_t>(((pc + transpose) % 12 + 12) % 12)] = 1.0f;
    for (auto& v : f) v = std::max(0.0f, v + dist(gen));
    out[t] = f;
  }
  return out;
}

// The search written straight from its definition, one line and one shift at
// a time, for comparison with the vectorised one.
std::vector<std::vector<Passage>> reference_passages(const Frames& a, const Frames& b, const std::vector<int32_t>& shifts,
                                                     const std::vector<float>& speeds) {
  const auto pa = pool_frames(a);
  const auto pb = pool_frames(b);
  std::vector<std::vector<Passage>> out(shifts.size());
  const long na = static_cast<long>(pa.size()), nb = static_cast<long>(pb.size());
  if (na < 65 || nb < 65) return out;
  const auto jof = [](float r, long i, long o) { return static_cast<long>(std::round(r * static_cast<float>(i) + static_cast<float>(o))); };
  for (const float r : speeds) {
    if (!(r >= 0.5f && r <= 2.0f)) continue;
    for (long o = -static_cast<long>(std::ceil(r * static_cast<float>(na))); o <= nb; ++o) {
      for (std::size_t s = 0; s < shifts.size(); ++s) {
        float run_value = 0, run_sum = 0, best_value = 0, best_sum = 0;
        long run_start = 0, best_start = 0, best_end = 0;
        const auto emit = [&] {
          Passage p{static_cast<uint32_t>(best_start * 4), static_cast<uint32_t>((best_end + 1) * 4),
                    static_cast<uint32_t>(jof(r, best_start, o) * 4), static_cast<uint32_t>(jof(r, best_end, o) * 4 + 4),
                    best_sum / static_cast<float>(best_end + 1 - best_start), best_value, shifts[s]};
          out[s].push_back(p);
        };
        const long i0 = std::max(static_cast<long>(std::floor((-0.5f - static_cast<float>(o)) / r)) - 1, 0L);
        const long i1 = std::min(static_cast<long>(std::ceil((static_cast<float>(nb) - 0.5f - static_cast<float>(o)) / r)) + 1, na);
        for (long i = i0; i < i1; ++i) {
          const long j = jof(r, i, o);
          if (j < 0 || j >= nb) continue;
          const auto tb = transpose_chroma(pb[static_cast<std::size_t>(j)], shifts[s]);
          float sim = 0;
          for (std::size_t p = 0; p < 12; ++p) sim += pa[static_cast<std::size_t>(i)][p] * tb[p];
          if (run_value <= 0) run_start = i, run_sum = 0, run_value = 0;
          run_sum += sim;
          run_value += sim - 0.25f;
          if (run_value > best_value) best_value = run_value, best_sum = run_sum, best_start = run_start, best_end = i;
          if (run_value <= 0 && best_value > 0) {
            if (best_end + 1 - best_start >= 65) emit();
            best_value = 0;
          }
        }
        if (best_value > 0 && best_end + 1 - best_start >= 65) emit();
      }
      for (auto& list : out) {
        if (list.size() > 8192) {
          std::stable_sort(list.begin(), list.end(), [](const Passage& x, const Passage& y) { return x.score > y.score; });
          list.resize(4096);
        }
      }
    }
  }
  return out;
}

TEST(PoolFrames, SumsGroupsOfFourThenCentresAndScales) {
  std::mt19937 gen(1);
  Frames raw;
  for (int t = 0; t < 10; ++t) raw.push_back(random_frame(gen));  // groups of 4, 4, 2
  const auto pooled = pool_frames(raw);
  ASSERT_EQ(pooled.size(), 3u);
  Frames sums(3, ChromaFrame{});
  for (std::size_t t = 0; t < raw.size(); ++t)
    for (std::size_t p = 0; p < 12; ++p) sums[t / 4][p] += raw[t][p];
  const auto expected = mean_centre(sums);
  for (std::size_t g = 0; g < 3; ++g) {
    EXPECT_NEAR(chroma_norm(pooled[g]), 1.0f, 1e-5f);
    const float scale = chroma_norm(expected[g]);
    for (std::size_t p = 0; p < 12; ++p) EXPECT_NEAR(pooled[g][p], expected[g][p] / scale, 1e-5f);
  }
  // Silence stays zero (no scaling of a zero vector), and nothing stays nothing.
  for (const auto& f : pool_frames(Frames(9, ChromaFrame{}))) EXPECT_EQ(chroma_norm(f), 0.0f);
  EXPECT_TRUE(pool_frames({}).empty());
}

TEST(MelodyPitchClasses, GaussianAroundThePitchClassCircularly) {
  const MelodyLine line = {std::nullopt, 60.0f, 71.5f, -1.0f, std::nanf(""), 12.0f * 7 + 11.0f};
  const auto frames = melody_pitch_classes(line);
  ASSERT_EQ(frames.size(), line.size());
  const float one_step = std::exp(-1.0f / 0.245f);
  struct Case {
    std::size_t frame;
    std::size_t pc;
    float value;
  };
  const Case cases[] = {
      {0, 0, 0.0f},        {1, 0, 1.0f},        {1, 1, one_step},    {1, 11, one_step},  // C, both neighbours
      {1, 6, std::exp(-36.0f / 0.245f)},                                                  // farthest class
      {2, 11, std::exp(-0.25f / 0.245f)}, {2, 0, std::exp(-0.25f / 0.245f)},             // between B and C
      {3, 11, 1.0f},                                                                      // -1 is B
      {4, 0, 0.0f},        {4, 5, 0.0f},                                                  // NaN pitch: unvoiced
      {5, 11, 1.0f},       {5, 0, one_step},
  };
  for (const auto& c : cases) EXPECT_NEAR(frames[c.frame][c.pc], c.value, 1e-6f) << c.frame << " " << c.pc;
}

TEST(MelodyPitchClasses, VoicedShare) {
  EXPECT_EQ(voiced_pct({}), 0.0f);
  EXPECT_EQ(voiced_pct({std::nullopt, std::nullopt}), 0.0f);
  EXPECT_FLOAT_EQ(voiced_pct({60.0f, std::nullopt, 62.0f, std::nullopt}), 50.0f);
  EXPECT_FLOAT_EQ(voiced_pct({60.0f, std::nanf(""), 62.0f, 64.0f}), 75.0f);
  EXPECT_FLOAT_EQ(voiced_pct({60.0f}), 100.0f);
}

// A shared stretch of `shared` pooled frames, then tails that point opposite
// ways, so the run along the shared diagonal closes right after it.
std::pair<Frames, Frames> shared_then_opposite(std::size_t shared, std::size_t tail, uint32_t seed) {
  std::mt19937 gen(seed);
  const auto head = balanced(shared, gen);
  const auto rest = balanced(tail, gen);
  Frames a = head, b = head;
  for (const auto& f : rest) {
    a.push_back(f);
    b.push_back(negated(f));
  }
  return {held(a), held(b)};
}

TEST(FindPassages, ShortestPassageIs65PooledFrames) {
  const std::vector<int32_t> shift0 = {0};
  const std::vector<float> speed1 = {1.0f};
  {
    const auto [a, b] = shared_then_opposite(65, 100, 3);
    const auto lists = find_passages(a, b, shift0, speed1);
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_EQ(lists[0].size(), 1u);
    const Passage& p = lists[0][0];
    EXPECT_EQ(p.a_start_frame, 0u);
    EXPECT_EQ(p.a_end_frame, 260u);
    EXPECT_EQ(p.b_start_frame, 0u);
    EXPECT_EQ(p.b_end_frame, 260u);
    EXPECT_NEAR(p.mean_similarity, 1.0f, 1e-4f);
    EXPECT_NEAR(p.score, 65 * 0.75f, 1e-2f);
    EXPECT_EQ(p.semitone_shift, 0);
  }
  {
    const auto [a, b] = shared_then_opposite(64, 100, 3);
    EXPECT_TRUE(find_passages(a, b, shift0, speed1)[0].empty());
  }
  // Under 65 pooled frames in either track there is nothing at all, even for
  // identical tracks: 256 frames pool to 64.
  std::mt19937 gen(4);
  const auto same = held(balanced(64, gen));
  EXPECT_TRUE(find_passages(same, same, shift0, speed1)[0].empty());
  const auto longer = held(balanced(65, gen));
  const Frames one_more(longer.begin(), longer.begin() + 257);  // 65 pooled frames, the last of one frame
  EXPECT_EQ(find_passages(one_more, one_more, shift0, speed1)[0].size(), 1u);
}

TEST(FindPassages, SpeedsOutsideHalfToDoubleAreSkipped) {
  std::mt19937 gen(5);
  const auto a = held(balanced(120, gen));
  const std::vector<int32_t> shifts = {0, 5};
  for (const auto& speeds : {std::vector<float>{0.4f, 2.5f}, std::vector<float>{0.49f, std::nanf(""), 2.01f}}) {
    for (const auto& list : find_passages(a, a, shifts, speeds)) EXPECT_TRUE(list.empty());
  }
  EXPECT_EQ(find_passages(a, a, shifts, std::vector<float>{0.4f, 1.0f, 2.5f}),
            find_passages(a, a, shifts, std::vector<float>{1.0f}));
  EXPECT_FALSE(find_passages(a, a, shifts, std::vector<float>{1.0f})[0].empty());
}

TEST(FindPassages, EmptyShiftListGivesNoLists) {
  std::mt19937 gen(6);
  const auto a = held(balanced(80, gen));
  EXPECT_TRUE(find_passages(a, a, {}, std::vector<float>{1.0f}).empty());
}

// Every line, shift and speed followed one at a time gives the same lists,
// bit for bit, in the same order: speeds that do and do not step B by whole
// frames, transposed matches, and lists long enough to be cut.
TEST(FindPassages, MatchesTheLineByLineSearch) {
  struct Case {
    const char* name;
    Frames a, b;
    std::vector<int32_t> shifts;
    std::vector<float> speeds;
  };
  std::mt19937 gen(7);
  std::vector<Case> cases;
  {
    // B holds A's chord loop three semitones up, played 1.25 times as fast.
    const auto a = chord_loop(1400, 40, 0, gen, 0.3f);
    const auto b = chord_loop(1100, 32, 3, gen, 0.3f);
    cases.push_back({"loop", a, b, {0, -3, 9, 4}, {1.0f, 1.25f, 0.8f}});
    const Frames reversed(b.rbegin(), b.rend());
    cases.push_back({"reversed", a, reversed, {-3}, {1.0f, 0.5f, 2.0f, 1.37f}});
  }
  {
    Frames a;
    for (int t = 0; t < 700; ++t) a.push_back(random_frame(gen));
    cases.push_back({"unrelated", a, held(balanced(150, gen)), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {1.0f, 0.77f}});
  }
  {
    // Two alternating chords: every other diagonal matches in full, and
    // eight passes at speed 1 take the list past 8192 entries, so it is cut.
    const auto x = random_frame(gen), y = random_frame(gen);
    Frames alternating;
    for (int t = 0; t < 2100; ++t) alternating.push_back(t % 2 ? x : y);
    const Frames part(alternating.begin(), alternating.begin() + 300);
    cases.push_back({"cut", held(alternating), held(part), {0}, std::vector<float>(8, 1.0f)});
  }
  for (const auto& c : cases) {
    const auto want = reference_passages(c.a, c.b, c.shifts, c.speeds);
    // The code path this processor takes, and the portable one.
    for (const bool avx2 : {true, false}) {
      const auto got = detail::find_passages(c.a, c.b, c.shifts, c.speeds, avx2);
      ASSERT_EQ(got.size(), c.shifts.size()) << c.name;
      for (std::size_t s = 0; s < got.size(); ++s) {
        EXPECT_EQ(got[s].size(), want[s].size()) << c.name << " shift " << c.shifts[s] << " avx2 " << avx2;
        EXPECT_TRUE(got[s] == want[s]) << c.name << " shift " << c.shifts[s] << " avx2 " << avx2;
        EXPECT_LE(got[s].size(), kPassageListCap);
      }
    }
  }
  // The loop case finds its transposed match at -3 at speed 0.8 (B's chords
  // are 0.8 times as long), and the cut case was cut.
  EXPECT_FALSE(find_passages(cases[0].a, cases[0].b, std::vector<int32_t>{-3}, std::vector<float>{0.8f})[0].empty());
  const auto cut = find_passages(cases[3].a, cases[3].b, cases[3].shifts, cases[3].speeds);
  EXPECT_GT(cut[0].size(), kPassageListKeep);
  EXPECT_LT(cut[0].size(), kPassageListCap);
}

Passage stretch(uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1, float score) {
  return Passage{a0, a1, b0, b1, 0.5f, score, 0};
}

TEST(SelectPassages, BestFirstWithoutNearDuplicates) {
  struct Case {
    const char* name;
    std::vector<Passage> list;
    std::size_t k;
    std::vector<Passage> expected;
  };
  const auto best = stretch(0, 400, 100, 500, 9.0f);
  const auto neighbour = stretch(4, 404, 104, 504, 8.0f);     // > half in A and in B
  const auto a_only = stretch(100, 500, 900, 1300, 7.0f);     // > half in A, apart in B
  const auto half = stretch(200, 600, 300, 700, 6.0f);        // exactly half in A and B
  const auto later_tie = stretch(2000, 2400, 0, 400, 9.0f);   // ties the best, comes later
  const auto inverted = stretch(50, 10, 150, 110, 5.0f);      // empty stretch: overlaps nothing
  const Case cases[] = {
      {"near duplicate once", {neighbour, best}, 3, {best}},
      {"overlap in A only kept", {best, a_only, neighbour}, 3, {best, a_only}},
      {"exactly half is not more than half", {best, half}, 3, {best, half}},
      {"stable on equal scores", {best, later_tie}, 3, {best, later_tie}},
      {"stops at k", {later_tie, best, a_only}, 2, {later_tie, best}},
      {"k of zero", {best}, 0, {}},
      {"empty list", {}, 4, {}},
      {"inverted bounds", {best, inverted}, 3, {best, inverted}},
  };
  for (const auto& c : cases) EXPECT_TRUE(select_passages(c.list, c.k) == c.expected) << c.name;
  // A NaN score sorts last instead of breaking the order.
  auto nan = stretch(5000, 5400, 5000, 5400, std::nanf(""));
  const auto kept = select_passages(std::vector<Passage>{nan, best}, 2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], best);
}

TEST(HarmonyPassages, ReversedChanceControlStaysBelowTheRealSearch) {
  std::mt19937 gen(8);
  // 60 s of a four-chord loop against the loop two semitones up.
  const auto a = chord_loop(2584, 86, 0, gen, 0.2f);
  const auto b = chord_loop(2584, 86, 2, gen, 0.2f);
  const std::vector<float> speeds = {1.0f};
  const auto real = harmony_passages(a, b, false, speeds, 9, 12);
  const auto chance = harmony_passages(a, b, true, speeds, 9, 12);
  ASSERT_FALSE(real.empty());
  EXPECT_LE(real.size(), 3u * 6u);
  EXPECT_LE(chance.size(), 3u * 2u);
  const auto best_of = [](const std::vector<Passage>& list, int32_t shift) {
    float best = 0.0f;
    for (const auto& p : list)
      if (p.semitone_shift == shift) best = std::max(best, p.mean_similarity);
    return best;
  };
  // The real match is at shift 10 (B down by 2).
  EXPECT_GT(best_of(real, 10), 0.9f);
  EXPECT_GT(best_of(real, 10), best_of(chance, 10) + 0.2f);
  // Shifts come out in order, each list selected on its own.
  EXPECT_TRUE(std::is_sorted(real.begin(), real.end(),
                             [](const Passage& x, const Passage& y) { return x.semitone_shift < y.semitone_shift; }));
  // An empty or inverted shift range searches nothing; a range wider than an
  // octave searches only its first 12 shifts.
  EXPECT_TRUE(harmony_passages(a, b, false, speeds, 3, 3).empty());
  EXPECT_TRUE(harmony_passages(a, b, false, speeds, 5, 2).empty());
  const auto wide = harmony_passages(a, b, false, speeds, 0, 1000);
  EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](const Passage& p) { return p.semitone_shift < 12; }));
}

// A tune: a note every 10 frames drawn from a scale, voiced throughout.
MelodyLine tune(std::size_t frames, int transpose, uint32_t seed) {
  static constexpr int kScale[] = {0, 2, 4, 5, 7, 9, 11};
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> pick(0, 6);
  MelodyLine line(frames);
  int note = 60;
  for (std::size_t t = 0; t < frames; ++t) {
    if (t % 10 == 0) note = 60 + kScale[pick(gen)] + transpose;
    line[t] = static_cast<float>(note) + 0.1f;
  }
  return line;
}

std::vector<uint32_t> regular_beats(std::size_t frames, uint32_t period) {
  std::vector<uint32_t> beats;
  for (uint32_t t = 0; t < frames; t += period) beats.push_back(t);
  return beats;
}

TEST(CompareMelody, TransposedTuneMatchesAtItsShift) {
  const std::size_t n = 1800;  // about 42 s
  const auto a = tune(n, 0, 9);
  const auto b = tune(n, 3, 9);  // the same tune three semitones up
  const auto beats = regular_beats(n, 20);
  const std::vector<float> speeds = {1.0f};
  const auto right = compare_melody(a, b, beats, beats, -3, speeds);
  EXPECT_GT(right.melody_match_pct, 90.0f);
  EXPECT_FLOAT_EQ(right.voiced_pct_a, 100.0f);
  EXPECT_FLOAT_EQ(right.voiced_pct_b, 100.0f);
  ASSERT_TRUE(right.matching_passage.has_value());
  const auto& w = *right.matching_passage;
  EXPECT_EQ(w.semitone_shift, -3);
  EXPECT_GT(w.window_similarity_pct, 50.0f);
  EXPECT_GT(w.track_a_end_sec - w.track_a_start_sec, 30.0f);
  EXPECT_NEAR(w.track_a_start_sec, w.track_b_start_sec, 0.1f);
  EXPECT_EQ(w.formatted_range, window_range_text(w.track_a_start_sec, w.track_a_end_sec, w.track_b_start_sec, w.track_b_end_sec));
  EXPECT_GT(right.melody_cover_pct, 50.0f);
  EXPECT_LE(right.melody_match_pct, 100.0f);
  EXPECT_GE(right.melody_match_pct, right.melody_cover_pct);

  // A different tune is not a match.
  const auto other = compare_melody(a, tune(n, 0, 10), beats, beats, 0, speeds);
  EXPECT_LT(other.melody_match_pct, 40.0f);
  EXPECT_LT(other.melody_match_pct, right.melody_match_pct);
}

TEST(CompareMelody, UnvoicedLinesGiveZeros) {
  const std::size_t n = 1500;
  const MelodyLine silent(n);
  const auto beats = regular_beats(n, 20);
  const std::vector<float> speeds = {1.0f, 1.2f};
  // Nothing voiced anywhere: every measure is 0.
  const auto none = compare_melody(silent, silent, beats, beats, 2, speeds);
  EXPECT_EQ(none.melody_match_pct, 0.0f);
  EXPECT_EQ(none.voiced_pct_a, 0.0f);
  EXPECT_EQ(none.voiced_pct_b, 0.0f);
  EXPECT_EQ(none.melody_cover_pct, 0.0f);
  EXPECT_FALSE(none.matching_passage.has_value());
  // Nothing voiced in B: its transposed versions are the same zeros, real
  // and chance Qmax agree and the cover is 0.
  const auto b_silent = compare_melody(tune(n, 0, 11), silent, beats, beats, 0, speeds);
  EXPECT_EQ(b_silent.melody_cover_pct, 0.0f);
  EXPECT_EQ(b_silent.melody_match_pct, 0.0f);
  EXPECT_FLOAT_EQ(b_silent.voiced_pct_a, 100.0f);
  EXPECT_EQ(b_silent.voiced_pct_b, 0.0f);
  EXPECT_FALSE(b_silent.matching_passage.has_value());
  // Empty lines and no beats are fine too.
  const auto empty = compare_melody({}, {}, {}, {}, 0, speeds);
  EXPECT_EQ(empty.melody_match_pct, 0.0f);
  EXPECT_EQ(empty.voiced_pct_a, 0.0f);
}

}  // namespace
}  // namespace quaverly
