#pragma once
// Alignment of two chroma sequences: subsequence dynamic time warping, the
// best constant-offset (diagonal) similarity and the small chroma operations
// the other matching steps share. All of it is total: degenerate input gives
// zero results, never a failure.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/timestamp_window.hpp"

namespace quaverly {

// Both the alignment and the diagonal similarity keep every 4th analysis
// frame; one kept frame spans 2048 / 22050 s.
inline constexpr std::size_t kAlignThin = 4;
inline constexpr float kKeptFrameSecs = 0.0928798f;

// Cosine of two frames given their norms: 0 when the norm product is at most
// 1e-6, otherwise clamped to [0, 1].
float chroma_cosine(const ChromaFrame& a, const ChromaFrame& b, float norm_a, float norm_b);

float chroma_norm(const ChromaFrame& frame);

// Rotates up by k semitones (any signed k): output[p] = input[(p - k) mod 12].
ChromaFrame transpose_chroma(const ChromaFrame& frame, int k);
std::vector<ChromaFrame> transpose_frames(std::span<const ChromaFrame> frames, int k);

// Subtracts the per-bin mean over all frames.
std::vector<ChromaFrame> mean_centre(std::span<const ChromaFrame> frames);

// Divides the frame by its norm when that is above 1e-9 (a silent frame stays
// as it is).
void scale_to_unit(ChromaFrame& frame);

// mean_centre, then each frame scaled to unit length.
std::vector<ChromaFrame> centred_unit_frames(std::span<const ChromaFrame> frames);

// Matches the whole of the shorter (thinned) sequence against the best
// stretch of the longer one. With equal thinned lengths, A is the query.
TimestampWindow dtw_window(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b);

// Best mean frame cosine over constant offsets overlapping at least half of
// the shorter thinned sequence. clamp: clamp each cosine to [0, 1].
float diagonal_similarity(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, bool clamp);

// Diagonal similarity of the mean-centred sequences, raw cosines, result
// clamped to [0, 1].
float centred_diagonal_similarity(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b);

// Alignment similarity (0..1) of a (already mean-centred by the caller) and
// b transposed by k semitones and then mean-centred.
float dtw_similarity_at_shift(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, int k);

namespace detail {

// Direction bytes are held for at most this many cells at once (32 MiB). A
// longer alignment is traced back block by block: the forward pass keeps the
// accumulated-cost row at every block boundary and each block's directions
// are recomputed from it during the traceback, with bit-identical results.
// A 60-minute recording (38,760 kept frames) against a 4-minute song (2,584)
// then needs 32 MiB of directions plus 2 boundary rows (0.3 MiB) instead of
// 100 MB, and every index is 64-bit, so no count overflows.
inline constexpr std::size_t kDirectionBudgetCells = std::size_t{1} << 25;

// Rows of the query per traceback block for an n_query x n_reference
// alignment: all rows when they fit the budget, otherwise as many as fit,
// but at least 2 sqrt(n_query) so the boundary rows stay few.
std::size_t dtw_block_rows(std::size_t n_query, std::size_t n_reference, std::size_t budget_cells);

// dtw_window with an explicit direction budget (tests force small blocks).
TimestampWindow dtw_window(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b,
                           std::size_t budget_cells);

// Everything the forward pass of dtw_window decides, for tests: the last
// row of accumulated costs (columns 0..M) and every cell's direction byte,
// row by row. Without `strips` every row is filled on its own.
struct DtwCells {
  std::vector<float> last_row;
  std::vector<uint8_t> directions;
};
DtwCells dtw_cells(std::span<const ChromaFrame> a, std::span<const ChromaFrame> b, std::size_t budget_cells,
                   bool strips = true);

}  // namespace detail

}  // namespace quaverly
