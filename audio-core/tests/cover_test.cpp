#include "quaverly/matching/cover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "quaverly/matching/dtw.hpp"
#include "progressions.hpp"

namespace quaverly {
namespace {

using test::beat_grid;
using test::diatonic_progression;
using test::played;

std::vector<ChromaFrame> random_frames(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<ChromaFrame> out(n);
  for (auto& frame : out) {
    for (auto& v : frame) v = dist(gen) * dist(gen);
    const float norm = chroma_norm(frame);
    for (auto& v : frame) v /= norm;
  }
  return out;
}

// The match written straight from its definition: embedded vectors, full
// sorts for the thresholds, the recurrence and the traceback.
QmaxMatch reference_qmax(const std::vector<ChromaFrame>& a, const std::vector<ChromaFrame>& b) {
  const auto ea = embed_frames(a);
  const auto eb = embed_frames(b);
  QmaxMatch m;
  if (ea.size() < 4 || eb.size() < 4) return m;
  const std::size_t na = ea.size(), nb = eb.size();
  std::vector<std::vector<double>> s(na, std::vector<double>(nb));
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < nb; ++j) {
      double d = 0;
      for (std::size_t x = 0; x < 96; ++x) d += static_cast<double>(ea[i][x]) * eb[j][x];
      s[i][j] = d;
    }
  const std::size_t kb = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(nb / 10.0)));
  const std::size_t ka = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(na / 10.0)));
  std::vector<double> r(na), c(nb);
  for (std::size_t i = 0; i < na; ++i) {
    auto row = s[i];
    std::sort(row.begin(), row.end(), std::greater<>());
    r[i] = row[std::min(kb, nb) - 1];
  }
  for (std::size_t j = 0; j < nb; ++j) {
    std::vector<double> col;
    for (std::size_t i = 0; i < na; ++i) col.push_back(s[i][j]);
    std::sort(col.begin(), col.end(), std::greater<>());
    c[j] = col[std::min(ka, na) - 1];
  }
  auto rec = [&](long i, long j) { return s[i][j] >= r[i] && s[i][j] >= c[j]; };
  std::vector<std::vector<double>> q(na, std::vector<double>(nb, 0.0));
  double best = 0;
  long bi = 0, bj = 0;
  const long pred[3][2] = {{1, 1}, {2, 1}, {1, 2}};
  for (long i = 0; i < static_cast<long>(na); ++i)
    for (long j = 0; j < static_cast<long>(nb); ++j) {
      double v = 0;
      for (const auto& p : pred) {
        const long pi = i - p[0], pj = j - p[1];
        if (pi < 0 || pj < 0) continue;
        v = std::max(v, rec(i, j) ? q[pi][pj] : q[pi][pj] - (rec(pi, pj) ? 5.0 : 0.5));
      }
      q[i][j] = rec(i, j) ? 1 + v : v;
      if (q[i][j] > best) best = q[i][j], bi = i, bj = j;
    }
  long i = bi, j = bj;
  while (q[i][j] > 0 && i >= 1 && j >= 1) {
    long pi = i - 1, pj = j - 1;
    if (i >= 2 && !(q[i - 1][j - 1] > q[i - 2][j - 1])) pi = i - 2, pj = j - 1;
    if (j >= 2 && !(q[pi][pj] > q[i - 1][j - 2])) pi = i - 1, pj = j - 2;
    if (!(q[pi][pj] > 0)) break;
    i = pi, j = pj;
  }
  m.a_start = static_cast<uint32_t>(i);
  m.b_start = static_cast<uint32_t>(j);
  m.a_end = static_cast<uint32_t>(bi + 8);
  m.b_end = static_cast<uint32_t>(bj + 8);
  m.score = static_cast<float>(best);
  return m;
}

void expect_match(const QmaxMatch& m, uint32_t a0, uint32_t a1, uint32_t b0, uint32_t b1, float score) {
  EXPECT_EQ(m.a_start, a0);
  EXPECT_EQ(m.a_end, a1);
  EXPECT_EQ(m.b_start, b0);
  EXPECT_EQ(m.b_end, b1);
  EXPECT_EQ(m.score, score);
}

TEST(CoverScore, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float real, chance, pct;
  } cases[] = {
      {20.0f, 20.0f, 0.0f},     // no excess
      {10.0f, 4.0f, 0.0f},      // only 6 beats above chance
      {12.0f, 2.0f, 50.0f},     // excess 0.25, ratio capped at 1
      {21.0f, 5.0f, 100.0f},    // both terms full
      {24.0f, 0.0f, 100.0f},    // chance floored at 1
      {30.0f, 10.0f, 76.376f},  // excess 1, ratio (3 - 1.6) / 2.4
      {12.0f, nan, 61.237f},    // NaN chance counts as 1
  };
  for (const auto& c : cases) EXPECT_NEAR(cover_score(c.real, c.chance), c.pct, 1e-3f) << c.real << " " << c.chance;
}

TEST(BeatSync, SumsBetweenBeatsAndSkipsEmptySpans) {
  std::vector<ChromaFrame> chroma(8);
  for (std::size_t t = 0; t < 8; ++t) chroma[t][t % 12] = 1.0f;
  const std::vector<uint32_t> beats = {0, 4, 4, 10, 12};
  const auto sync = beat_synchronous_chroma(chroma, beats);
  ASSERT_EQ(sync.size(), 2u);  // (4, 4) is empty; (10, 12) starts past the end
  for (std::size_t p = 0; p < 12; ++p) {
    EXPECT_FLOAT_EQ(sync[0][p], p < 4 ? 0.5f : 0.0f);
    EXPECT_FLOAT_EQ(sync[1][p], p >= 4 && p < 8 ? 0.5f : 0.0f);
  }
  EXPECT_TRUE(beat_synchronous_chroma(chroma, std::vector<uint32_t>{3}).empty());
  EXPECT_TRUE(beat_synchronous_chroma(chroma, {}).empty());
  const std::vector<ChromaFrame> silent(6);
  const auto quiet = beat_synchronous_chroma(silent, std::vector<uint32_t>{0, 3, 6});
  ASSERT_EQ(quiet.size(), 2u);
  EXPECT_EQ(quiet[0], ChromaFrame{});
}

TEST(Embedding, EightFramesPerUnitVector) {
  EXPECT_TRUE(embed_frames(random_frames(7, 1)).empty());
  const auto frames = random_frames(10, 2);
  const auto vectors = embed_frames(frames);
  ASSERT_EQ(vectors.size(), 3u);
  float sq = 0.0f;
  for (const float v : vectors[1]) sq += v * v;
  EXPECT_NEAR(sq, 1.0f, 1e-5f);
  // Vector 1 holds frames 1..8 in order, all scaled by one factor.
  const float scale = vectors[1][0] / frames[1][0];
  for (std::size_t t = 0; t < 8; ++t)
    for (std::size_t p = 0; p < 12; ++p) EXPECT_NEAR(vectors[1][12 * t + p], frames[1 + t][p] * scale, 1e-6f);
  const auto silent = embed_frames(std::vector<ChromaFrame>(8));
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0], EmbeddedVector{});
}

TEST(Qmax, TrackAgainstItselfGivesTheWholeDiagonal) {
  for (const std::size_t n : {11u, 12u, 40u, 200u}) {
    const auto frames = random_frames(n, static_cast<uint32_t>(n));
    const auto m = qmax_match(frames, frames);
    const auto n32 = static_cast<uint32_t>(n);
    expect_match(m, 0, n32, 0, n32, static_cast<float>(n - 7));
  }
}

TEST(Qmax, ShortSequencesGiveZeros) {
  const auto ten = random_frames(10, 3);
  const auto long_one = random_frames(100, 4);
  expect_match(qmax_match(ten, long_one), 0, 0, 0, 0, 0.0f);
  expect_match(qmax_match(long_one, ten), 0, 0, 0, 0, 0.0f);
  expect_match(qmax_match({}, {}), 0, 0, 0, 0, 0.0f);
}

TEST(Qmax, AgreesWithTheDirectDefinition) {
  const struct {
    std::size_t na, nb;
    uint32_t seed;
  } cases[] = {{11, 11, 1}, {30, 60, 2}, {90, 70, 3}, {150, 150, 4}};
  for (const auto& c : cases) {
    auto a = random_frames(c.na, c.seed);
    auto b = random_frames(c.nb, c.seed + 50);
    // A shared stretch of 20 beats (or what fits), plus a repeat inside B.
    const std::size_t len = std::min<std::size_t>({20, c.na / 2, c.nb / 2});
    for (std::size_t t = 0; t < len; ++t) b[c.nb / 3 + t] = a[c.na / 4 + t];
    const auto got = qmax_match(a, b);
    const auto want = reference_qmax(a, b);
    EXPECT_EQ(got.score, want.score) << c.na << "x" << c.nb;
    EXPECT_EQ(got.a_start, want.a_start);
    EXPECT_EQ(got.a_end, want.a_end);
    EXPECT_EQ(got.b_start, want.b_start);
    EXPECT_EQ(got.b_end, want.b_end);
  }
}

TEST(Qmax, MatcherReusesItsBuffersAcrossSongs) {
  const auto query = random_frames(60, 8);
  QmaxMatcher matcher(query);
  for (const std::size_t n : {200u, 30u, 10u, 90u}) {
    const auto b = random_frames(n, static_cast<uint32_t>(n));
    const auto reused = matcher.match(b);
    const auto fresh = qmax_match(query, b);
    EXPECT_EQ(reused.score, fresh.score);
    EXPECT_EQ(reused.a_start, fresh.a_start);
    EXPECT_EQ(reused.b_end, fresh.b_end);
  }
}

TEST(KeyShift, CandidatesStartWithTheHint) {
  const ChromaFrame silent{};
  // Equal profile scores keep shift order: the hint, then 0, 1, 2 without it.
  EXPECT_EQ(detail::key_shift_candidates(silent, silent, 1), (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(detail::key_shift_candidates(silent, silent, 7), (std::vector<int>{7, 0, 1, 2}));
  ChromaFrame c_major{};
  c_major[0] = c_major[4] = c_major[7] = 1.0f;
  const auto d_major = transpose_chroma(c_major, 2);
  // B in D needs 10 semitones up (2 down) to land on A's C.
  EXPECT_EQ(detail::key_shift_candidates(c_major, d_major, 10)[0], 10);
  EXPECT_EQ(detail::key_shift_candidates(c_major, d_major, 3)[1], 10);
}

TEST(KeyShift, OnlyAClearMarginReplacesTheBest) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value, best;
    bool replaces;
  } cases[] = {{0.0f, -inf, true}, {0.5f, 0.5f, false}, {0.50009f, 0.5f, false},
               {0.4f, 0.5f, false}, {0.5002f, 0.5f, true}, {1.0f, 0.0f, true}};
  for (const auto& c : cases) EXPECT_EQ(detail::clearly_better(c.value, c.best), c.replaces) << c.value << " " << c.best;
}

TEST(KeyShift, ChoosesTheShiftThatMapsBOntoA) {
  const auto a = random_frames(400, 12);
  const auto b = transpose_frames(a, -5);  // B is A five semitones down
  // The tonics hint at 0, but 5 is clearly better.
  EXPECT_EQ(choose_key_shift(a, b, 3, 3), 5);
  EXPECT_EQ(choose_key_shift(a, b, 8, 3), 5);  // the hint itself
  // Silent tracks tie everywhere: the hint stays.
  const std::vector<ChromaFrame> silent(100);
  EXPECT_EQ(choose_key_shift(silent, b, 0, 11), 1);
  EXPECT_EQ(choose_key_shift(a, silent, 5, 1), 4);
  EXPECT_EQ(choose_key_shift({}, {}, -3, 2), 7);
  // Candidates tried by a host in any order give the same choice, ties too.
  const TaskRunner backwards = [](std::span<const std::function<void()>> tasks) {
    for (std::size_t i = tasks.size(); i-- > 0;) tasks[i]();
  };
  EXPECT_EQ(choose_key_shift(a, b, 3, 3, backwards), 5);
  EXPECT_EQ(choose_key_shift(silent, b, 0, 11, backwards), 1);
}

// The same progression in another key and 15 % slower or faster. Frame by
// frame the chords drift apart, and a shift a fourth or a fifth away, which
// maps most diatonic chords onto other chords of the key, lines up as well
// or better; beat by beat only the true shift lines up. The tonics hint at
// 0, so the choice has to be made on the music.
TEST(KeyShift, HoldsWhenTheTemposDiffer) {
  std::vector<uint32_t> beats_a, beats_b;
  const auto a = diatonic_progression(20.0f, 0, beats_a);
  for (const float speed : {0.85f, 1.0f, 1.15f}) {
    SCOPED_TRACE(speed);
    const auto b = diatonic_progression(20.0f / speed, 2, beats_b);  // B is A two semitones up
    EXPECT_EQ(choose_key_shift(a, b, 0, 0, beats_a, beats_b), 10);
    // Frame by frame the measure alone goes wrong; the profiles, which both
    // favour 10, hold the choice.
    if (speed != 1.0f) {
      float other = 0.0f;
      for (int k = 0; k < 10; ++k) other = std::max(other, diagonal_similarity(a, transpose_frames(b, k), true));
      EXPECT_GT(other, diagonal_similarity(a, transpose_frames(b, 10), true));
    }
    EXPECT_EQ(choose_key_shift(a, b, 0, 0), 10);
  }
  // B's tempo folded an octave away: its tracker counts two beats to A's one.
  const auto b = diatonic_progression(20.0f / 1.15f, 2, beats_b);
  std::vector<uint32_t> doubled;
  for (std::size_t k = 0; k < beats_b.size(); ++k) {
    doubled.push_back(beats_b[k]);
    if (k + 1 < beats_b.size()) doubled.push_back((beats_b[k] + beats_b[k + 1]) / 2);
  }
  EXPECT_EQ(choose_key_shift(a, b, 0, 0, beats_a, doubled), 10);
  EXPECT_EQ(choose_key_shift(b, a, 0, 0, doubled, beats_a), 2);
  // Too few beats to judge by: the frame-by-frame choice.
  const std::vector<uint32_t> few(beats_b.begin(), beats_b.begin() + 4);
  EXPECT_EQ(choose_key_shift(a, b, 0, 0, beats_a, few), choose_key_shift(a, b, 0, 0));
}

// B is A five semitones up and 8 % slower, and B's tempo was read a third
// too fast: its beat frames hold two thirds of a beat each and drift across
// the chords. Beat by beat a shift a fourth away then lines up a little
// better than the true one, though both key estimates and both profiles
// point at the true one.
TEST(KeyShift, KeyAndProfileHoldWhenTheBeatsAreMisjudged) {
  std::vector<uint32_t> beats_a, beats_b;
  const auto a = played(diatonic_progression(20.0f, 0, beats_a), 1);
  const float period_b = 20.0f / 0.92f;
  const auto b = played(diatonic_progression(period_b, 5, beats_b), 2);
  const auto misjudged = beat_grid(period_b * 2.0f / 3.0f, b.size());
  const auto ba = beat_synchronous_chroma(a, beats_a);
  const auto bb = beat_synchronous_chroma(b, misjudged);
  const float at_truth = detail::beat_diagonal_similarity(ba, transpose_frames(bb, 7));
  const float at_fourth = detail::beat_diagonal_similarity(ba, transpose_frames(bb, 2));
  EXPECT_GT(at_fourth, at_truth);
  EXPECT_LT(at_fourth - at_truth, detail::kDecisiveShiftMargin);
  EXPECT_EQ(detail::profile_order(mean_chroma(a), mean_chroma(b))[0], 7);
  EXPECT_EQ(choose_key_shift(a, b, 0, 5, beats_a, misjudged), 7);
  EXPECT_EQ(choose_key_shift(b, a, 5, 0, misjudged, beats_a), 5);
  // With beats that fit, the same pair needs no help.
  EXPECT_EQ(choose_key_shift(a, b, 0, 5, beats_a, beats_b), 7);
}

TEST(KeyShift, AShiftNeitherKeysNorProfilesBackNeedsADecisiveLead) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<int> candidates;
    std::vector<float> values;
    int hint, profile, chosen;
  } cases[] = {
      {{7, 2, 0, 5}, {0.60f, 0.61f, 0.50f, 0.40f}, 7, 7, 7},  // the backed shift leads anyway
      {{7, 2, 0, 5}, {0.60f, 0.66f, 0.50f, 0.40f}, 7, 7, 2},  // a decisive lead
      {{3, 7, 2, 0}, {0.55f, 0.60f, 0.61f, 0.40f}, 3, 7, 7},  // the better backed shift
      {{3, 7, 2, 0}, {0.58f, 0.50f, 0.59f, 0.40f}, 3, 7, 3},
      {{3, 7, 2, 0}, {0.50f, 0.66f, 0.675f, 0.40f}, 3, 7, 7},  // a lead under the margin
      {{3, 7, 2}, {0.50f, 0.66f, 0.70f}, 3, 2, 2},          // the profile's own shift wins
      {{4, 0, 1, 2}, {0.5f, 0.5f, 0.5f, 0.5f}, 4, 0, 4},      // ties keep the hint
      {{4, 0, 1, 2}, {nan, nan, 0.9f, nan}, 4, 0, 1},         // nothing backed can be measured
      {{4, 0, 1}, {nan, nan, nan}, 4, 0, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::settle_key_shift(c.candidates, c.values, c.hint, c.profile), c.chosen)
        << c.candidates[0] << " " << c.values[0];
  }
}

TEST(KeyShift, BeatDiagonalFindsTheLagAndIgnoresSilence) {
  const auto a = random_frames(40, 3);
  std::vector<ChromaFrame> b(10);  // ten silent beats, then A
  b.insert(b.end(), a.begin(), a.end());
  EXPECT_NEAR(detail::beat_diagonal_similarity(a, b), 1.0f, 1e-5f);
  EXPECT_NEAR(detail::beat_diagonal_similarity(a, a), 1.0f, 1e-5f);
  EXPECT_LT(detail::beat_diagonal_similarity(a, random_frames(40, 4)), 0.9f);
  EXPECT_EQ(detail::beat_diagonal_similarity({}, a), 0.0f);
}

TEST(MeanChroma, EmptyIsZero) {
  EXPECT_EQ(mean_chroma({}), ChromaFrame{});
  std::vector<ChromaFrame> two(2);
  two[0][3] = 1.0f;
  two[1][3] = 0.5f;
  EXPECT_FLOAT_EQ(mean_chroma(two)[3], 0.75f);
  EXPECT_EQ(profile_cosine(two[0], ChromaFrame{}), 0.0f);
}

}  // namespace
}  // namespace quaverly
