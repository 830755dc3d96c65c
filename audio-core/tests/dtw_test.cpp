#include "quaverly/matching/dtw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace quaverly {
namespace {

constexpr float f = kKeptFrameSecs;

ChromaFrame one_hot(std::size_t p) {
  ChromaFrame c{};
  c[p % 12] = 1.0f;
  return c;
}

// Distinct, non-silent unit frames (fixed seed).
std::vector<ChromaFrame> random_frames(std::size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  std::vector<ChromaFrame> out(n);
  for (auto& frame : out) {
    for (auto& v : frame) v = dist(gen);
    const float norm = chroma_norm(frame);
    for (auto& v : frame) v /= norm;
  }
  return out;
}

// Each frame held for 4 analysis frames, so the thinned sequence is `kept`.
std::vector<ChromaFrame> hold4(const std::vector<ChromaFrame>& kept) {
  std::vector<ChromaFrame> out;
  for (const auto& k : kept) out.insert(out.end(), 4, k);
  return out;
}

void expect_window(const TimestampWindow& w, float a0, float a1, float b0, float b1) {
  EXPECT_FLOAT_EQ(w.track_a_start_sec, a0);
  EXPECT_FLOAT_EQ(w.track_a_end_sec, a1);
  EXPECT_FLOAT_EQ(w.track_b_start_sec, b0);
  EXPECT_FLOAT_EQ(w.track_b_end_sec, b1);
  EXPECT_EQ(w.semitone_shift, 0);
  EXPECT_EQ(w.formatted_range, window_range_text(a0, a1, b0, b1));
}

TEST(ChromaOps, TransposeRotatesUpBySemitones) {
  ChromaFrame c{};
  for (std::size_t p = 0; p < 12; ++p) c[p] = static_cast<float>(p + 1);
  EXPECT_EQ(transpose_chroma(c, 12), c);
  EXPECT_EQ(transpose_chroma(c, -12), c);
  EXPECT_EQ(transpose_chroma(c, 0), c);
  EXPECT_EQ(transpose_chroma(one_hot(0), -1), one_hot(11));  // C moves to B
  EXPECT_EQ(transpose_chroma(one_hot(0), 1), one_hot(1));
  EXPECT_EQ(transpose_chroma(one_hot(11), 1), one_hot(0));
  EXPECT_EQ(transpose_chroma(one_hot(4), -25), one_hot(3));
  EXPECT_EQ(transpose_chroma(c, 5), transpose_chroma(c, -7));
}

TEST(ChromaOps, CosineRules) {
  const ChromaFrame zero{};
  const auto c = one_hot(0);
  ChromaFrame neg{};
  neg[0] = -1.0f;
  EXPECT_FLOAT_EQ(chroma_cosine(c, c, 1.0f, 1.0f), 1.0f);
  EXPECT_EQ(chroma_cosine(c, zero, 1.0f, 0.0f), 0.0f);
  EXPECT_EQ(chroma_cosine(c, neg, 1.0f, 1.0f), 0.0f);      // clamped at 0
  EXPECT_EQ(chroma_cosine(c, c, 1e-4f, 1e-3f), 0.0f);      // norm product 1e-7
  EXPECT_FLOAT_EQ(chroma_cosine(c, c, 1.0f, 0.5f), 1.0f);  // clamped at 1
}

TEST(ChromaOps, MeanCentre) {
  EXPECT_TRUE(mean_centre({}).empty());
  const auto frames = random_frames(9, 3);
  const auto centred = mean_centre(frames);
  ASSERT_EQ(centred.size(), frames.size());
  for (std::size_t p = 0; p < 12; ++p) {
    float sum = 0.0f;
    for (const auto& fr : centred) sum += fr[p];
    EXPECT_NEAR(sum, 0.0f, 1e-5f);
  }
  EXPECT_FLOAT_EQ(centred[2][5] - centred[4][5], frames[2][5] - frames[4][5]);
}

TEST(WindowText, ClockAndRange) {
  const struct {
    float secs;
    const char* text;
  } cases[] = {{0.0f, "00:00"},           {59.99f, "00:59"},
               {65.9f, "01:05"},          {7500.0f, "125:00"},
               {-3.0f, "00:00"},          {std::numeric_limits<float>::quiet_NaN(), "00:00"},
               {1e12f, "71582788:15"},    {std::numeric_limits<float>::infinity(), "71582788:15"}};
  for (const auto& c : cases) EXPECT_EQ(clock_text(c.secs), c.text) << c.secs;
  EXPECT_EQ(window_range_text(65.0f, 160.2f, 0.0f, 95.0f), "Track A [01:05 - 02:40] <==> Track B [00:00 - 01:35]");

  TimestampWindow w;
  w.track_a_end_sec = 10.0f;
  w.track_b_end_sec = 5.0f;
  const auto moved = offset_window(w, 60.0f, 30.0f);
  EXPECT_FLOAT_EQ(moved.track_a_start_sec, 60.0f);
  EXPECT_FLOAT_EQ(moved.track_b_end_sec, 35.0f);
  EXPECT_EQ(moved.formatted_range, "Track A [01:00 - 01:10] <==> Track B [00:30 - 00:35]");
}

TEST(DtwWindow, EmptyInputGivesTheEmptyWindow) {
  const auto some = random_frames(20, 1);
  for (const auto& w : {dtw_window({}, some), dtw_window(some, {}), dtw_window({}, {})}) {
    EXPECT_EQ(w.formatted_range, "00:00 - 00:00 <==> 00:00 - 00:00");
    EXPECT_EQ(w.similarity, 0.0f);
    EXPECT_EQ(w.window_similarity_pct, 0.0f);
    EXPECT_EQ(w.track_a_end_sec, 0.0f);
    EXPECT_EQ(w.track_b_end_sec, 0.0f);
  }
}

TEST(DtwWindow, IdenticalSequencesAlignOnTheWholeTrack) {
  const auto a = random_frames(401, 7);  // keeps 101 frames
  const auto w = dtw_window(a, a);
  EXPECT_NEAR(w.similarity, 1.0f, 1e-5f);
  EXPECT_NEAR(w.window_similarity_pct, 100.0f, 1e-3f);
  expect_window(w, 0.0f, 101 * f, 0.0f, 101 * f);
}

TEST(DtwWindow, FindsTheQueryInsideTheReference) {
  const auto kept = random_frames(60, 11);
  const std::vector<ChromaFrame> part(kept.begin() + 20, kept.begin() + 35);
  // B is the shorter track here, so it is the query and A holds the window.
  const auto w = dtw_window(hold4(kept), hold4(part));
  EXPECT_NEAR(w.similarity, 1.0f, 1e-5f);
  expect_window(w, 20 * f, 35 * f, 0.0f, 15 * f);
}

TEST(DtwWindow, EqualKeptLengthsMakeAQuery) {
  const auto a = random_frames(40, 5);  // 10 kept
  const auto b = random_frames(37, 6);  // 10 kept
  const auto w = dtw_window(a, b);
  EXPECT_FLOAT_EQ(w.track_a_start_sec, 0.0f);
  EXPECT_FLOAT_EQ(w.track_a_end_sec, 10 * f);
  const auto swapped = dtw_window(b, a);
  EXPECT_FLOAT_EQ(swapped.track_a_start_sec, 0.0f);
  EXPECT_FLOAT_EQ(swapped.track_a_end_sec, 10 * f);
}

TEST(DtwWindow, OneFrameQueryPicksTheEarliestBestFrame) {
  // 1 to 4 frames keep exactly one; it matches kept frames 6 and 8 of B.
  auto kept_b = random_frames(12, 9);
  const auto target = kept_b[6];
  kept_b[8] = target;
  for (std::size_t n = 1; n <= 4; ++n) {
    const std::vector<ChromaFrame> a(n, target);
    const auto w = dtw_window(a, hold4(kept_b));
    EXPECT_NEAR(w.similarity, 1.0f, 1e-6f);
    expect_window(w, 0.0f, f, 6 * f, 7 * f);
  }
}

TEST(DtwWindow, SilenceCostsOne) {
  const std::vector<ChromaFrame> silent(80);
  const auto w = dtw_window(silent, random_frames(200, 2));
  EXPECT_EQ(w.similarity, 0.0f);
  EXPECT_EQ(dtw_window(silent, silent).similarity, 0.0f);
}

TEST(DtwWindow, NanFramesDoNotPoisonTheResult) {
  auto a = random_frames(80, 4);
  a[8][3] = std::numeric_limits<float>::quiet_NaN();
  const auto w = dtw_window(a, a);
  EXPECT_FALSE(std::isnan(w.similarity));
  EXPECT_GE(w.similarity, 0.9f);
}

// Long alignments are traced back block by block; the result must not depend
// on how the direction matrix is split.
TEST(DtwWindow, BlockwiseTracebackMatchesTheWholeMatrix) {
  const struct {
    std::size_t a_frames, b_frames;
    uint32_t seed;
  } shapes[] = {{1, 400, 1}, {37, 400, 2}, {400, 600, 3}, {801, 799, 4}, {600, 200, 5}};
  for (const auto& s : shapes) {
    auto a = random_frames(s.a_frames, s.seed);
    auto b = random_frames(s.b_frames, s.seed + 100);
    // A shared stretch so the path is not trivial.
    for (std::size_t i = 0; i < std::min<std::size_t>(80, std::min(a.size(), b.size() / 2)); ++i) b[b.size() / 3 + i] = a[i];
    const auto whole = detail::dtw_window(a, b, std::size_t{1} << 30);
    for (const std::size_t budget : {std::size_t{1}, std::size_t{64}, std::size_t{1000}, std::size_t{9000}}) {
      const auto split = detail::dtw_window(a, b, budget);
      EXPECT_EQ(split.similarity, whole.similarity) << s.a_frames << "x" << s.b_frames << " budget " << budget;
      EXPECT_EQ(split.formatted_range, whole.formatted_range);
      EXPECT_EQ(split.track_a_start_sec, whole.track_a_start_sec);
      EXPECT_EQ(split.track_b_start_sec, whole.track_b_start_sec);
      EXPECT_EQ(split.track_a_end_sec, whole.track_a_end_sec);
      EXPECT_EQ(split.track_b_end_sec, whole.track_b_end_sec);
    }
  }
}

TEST(DtwWindow, EightRowStripsAgreeWithRowByRow) {
  // Rows in skewed strips of eight (the rest one by one) against every row
  // alone, with the whole matrix at once and block by block (strips inside
  // blocks, and recomputed blocks cut at the traceback's column). Costs and
  // directions must be the same bits, including silent and NaN frames.
  const struct {
    std::size_t a_kept, b_kept;
    uint32_t seed;
  } shapes[] = {{8, 8, 1}, {9, 30, 2}, {16, 17, 3}, {23, 23, 4}, {40, 9, 5}, {64, 200, 6}};
  for (const auto& s : shapes) {
    auto a = random_frames(s.a_kept, s.seed);
    auto b = random_frames(s.b_kept, s.seed + 7);
    a[s.a_kept / 2] = ChromaFrame{};
    b[s.b_kept - 1] = ChromaFrame{};
    b[s.b_kept / 3].fill(std::numeric_limits<float>::quiet_NaN());
    // And frames from three one-hot classes, whose costs are exactly 0 or 1,
    // so accumulated costs tie often.
    std::vector<ChromaFrame> a3(s.a_kept), b3(s.b_kept);
    for (std::size_t i = 0; i < a3.size(); ++i) a3[i] = one_hot((i * 7 + s.seed) % 3);
    for (std::size_t j = 0; j < b3.size(); ++j) b3[j] = one_hot((j * 5 + j / 4) % 3);
    for (const auto& [query, reference] : {std::pair{a, b}, std::pair{a3, b3}}) {
      const auto rows = detail::dtw_cells(hold4(query), hold4(reference), std::size_t{1} << 30, false);
      for (const std::size_t budget : {std::size_t{1} << 30, std::size_t{1}, std::size_t{1000}}) {
        const auto strips = detail::dtw_cells(hold4(query), hold4(reference), budget);
        ASSERT_EQ(strips.last_row.size(), std::max(s.a_kept, s.b_kept) + 1);
        for (std::size_t j = 0; j < strips.last_row.size(); ++j) {
          ASSERT_EQ(std::memcmp(&strips.last_row[j], &rows.last_row[j], sizeof(float)), 0)
              << s.a_kept << "x" << s.b_kept << " budget " << budget << " column " << j;
        }
        EXPECT_EQ(strips.directions, rows.directions) << s.a_kept << "x" << s.b_kept << " budget " << budget;
      }
    }
  }
}

TEST(DtwWindow, DirectionBudgetBoundsLongRecordings) {
  const std::size_t budget = detail::kDirectionBudgetCells;
  // Two 4-minute songs fit whole: one block, no recomputation.
  EXPECT_EQ(detail::dtw_block_rows(2584, 2584, budget), 2584u);
  // A 60-minute recording against a 4-minute song: the song is the query.
  const std::size_t rows = detail::dtw_block_rows(2584, 38760, budget);
  EXPECT_LT(rows, 2584u);
  EXPECT_LE(rows * 38760, budget);
  const std::size_t boundaries = (2584 + rows - 1) / rows - 1;
  EXPECT_LE(boundaries * 38761 * sizeof(float), std::size_t{1} << 20);
  // Two 60-minute recordings (1.5e9 cells) still hold only a bounded block.
  const std::size_t long_rows = detail::dtw_block_rows(38760, 38760, budget);
  EXPECT_LE(long_rows * 38760, budget + 2 * 38760);
  EXPECT_LE(((38760 + long_rows - 1) / long_rows) * 38761 * sizeof(float), std::size_t{16} << 20);
  EXPECT_EQ(detail::dtw_block_rows(0, 100, budget), 1u);
  EXPECT_EQ(detail::dtw_block_rows(5, 0, budget), 5u);
}

TEST(DiagonalSimilarity, SelfAndEmpty) {
  const auto a = random_frames(120, 21);
  EXPECT_NEAR(diagonal_similarity(a, a, true), 1.0f, 1e-5f);
  EXPECT_NEAR(diagonal_similarity(a, a, false), 1.0f, 1e-5f);
  EXPECT_NEAR(centred_diagonal_similarity(a, a), 1.0f, 1e-5f);
  EXPECT_EQ(diagonal_similarity({}, a, true), 0.0f);
  EXPECT_EQ(diagonal_similarity(a, {}, false), 0.0f);
  EXPECT_EQ(centred_diagonal_similarity({}, a), 0.0f);
}

TEST(DiagonalSimilarity, OffsetsNeedHalfTheShorterSequence) {
  std::vector<ChromaFrame> kept_a;
  for (std::size_t p = 0; p < 10; ++p) kept_a.push_back(one_hot(p));
  // B starts with A's last 3 frames (overlap 3 < 5): does not count.
  std::vector<ChromaFrame> kept_b(10);
  for (std::size_t i = 0; i < 3; ++i) kept_b[i] = kept_a[7 + i];
  EXPECT_EQ(diagonal_similarity(hold4(kept_a), hold4(kept_b), true), 0.0f);
  // With A's last 5 frames the offset qualifies and matches fully.
  for (std::size_t i = 0; i < 5; ++i) kept_b[i] = kept_a[5 + i];
  EXPECT_FLOAT_EQ(diagonal_similarity(hold4(kept_a), hold4(kept_b), true), 1.0f);
}

TEST(DiagonalSimilarity, RawCosinesCanBeNegativeAndCentredIsClamped) {
  std::vector<ChromaFrame> a, b;
  for (std::size_t i = 0; i < 16; ++i) {
    ChromaFrame x{};
    x[i % 2] = 1.0f;
    a.push_back(x);
    ChromaFrame y{};
    y[0] = -x[0];
    y[1] = -x[1];
    b.push_back(y);
  }
  // Thinned, A is all C and B all minus C: every cosine is -1.
  EXPECT_FLOAT_EQ(diagonal_similarity(a, b, false), -1.0f);
  EXPECT_EQ(diagonal_similarity(a, b, true), 0.0f);
  EXPECT_EQ(centred_diagonal_similarity(a, b), 0.0f);
}

// The definition, one lag at a time: the mean cosine along each diagonal of
// the thinned sequences that covers at least half the shorter one, best lag.
float diagonal_by_definition(const std::vector<ChromaFrame>& a, const std::vector<ChromaFrame>& b, bool clamp) {
  std::vector<ChromaFrame> ka, kb;
  for (std::size_t i = 0; i < a.size(); i += 4) ka.push_back(a[i]);
  for (std::size_t i = 0; i < b.size(); i += 4) kb.push_back(b[i]);
  const auto na = static_cast<long>(ka.size()), nb = static_cast<long>(kb.size());
  if (na == 0 || nb == 0) return 0.0f;
  const long m = std::max(1L, std::min(na, nb) / 2);
  float best = -std::numeric_limits<float>::infinity();
  for (long lag = m - na; lag <= nb - m; ++lag) {
    const long i0 = std::max(0L, -lag), i1 = std::min(na, nb - lag);
    if (i1 - i0 < m) continue;
    float sum = 0.0f;
    for (long i = i0; i < i1; ++i) {
      const ChromaFrame& x = ka[static_cast<std::size_t>(i)];
      const ChromaFrame& y = kb[static_cast<std::size_t>(i + lag)];
      const float prod = chroma_norm(x) * chroma_norm(y);
      float dot = x[0] * y[0];
      for (std::size_t p = 1; p < 12; ++p) dot += x[p] * y[p];
      const float c = prod > 1e-6f ? dot / prod : 0.0f;
      sum += clamp ? std::clamp(c, 0.0f, 1.0f) : c;
    }
    best = std::max(best, sum / static_cast<float>(i1 - i0));
  }
  return best;
}

TEST(DiagonalSimilarity, EqualsTheDefinitionLagByLag) {
  // Lengths around the eight-lag grouping, either sequence the shorter one;
  // mean-centred frames give negative cosines too.
  for (const auto& [len_a, len_b] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {4, 40}, {29, 33}, {36, 36}, {65, 12}, {200, 131}, {131, 200}}) {
    const auto a = random_frames(len_a, static_cast<uint32_t>(len_a));
    const auto b = mean_centre(random_frames(len_b, static_cast<uint32_t>(1000 + len_b)));
    for (const bool clamp : {true, false}) {
      EXPECT_EQ(diagonal_similarity(a, b, clamp), diagonal_by_definition(a, b, clamp))
          << len_a << " " << len_b << " " << clamp;
    }
  }
}

TEST(DtwAtShift, TransposedCopyAlignsAtItsShift) {
  const auto a = random_frames(200, 31);
  const auto b = transpose_frames(a, -3);
  const auto ca = mean_centre(a);
  const float at3 = dtw_similarity_at_shift(ca, b, 3);
  EXPECT_NEAR(at3, 1.0f, 1e-5f);
  EXPECT_NEAR(dtw_similarity_at_shift(ca, b, 15), at3, 1e-6f);
  EXPECT_LT(dtw_similarity_at_shift(ca, b, 0), at3);
  EXPECT_EQ(dtw_similarity_at_shift(ca, {}, 3), 0.0f);
}

}  // namespace
}  // namespace quaverly
