/*
 * Builds the plain arrays needed to draw two tracks side by side. Each track's chroma is averaged
 * into twelve shares and also squeezed into at most 160 columns. Dot products of those columns,
 * smoothed along the diagonals, become a byte map with track b as rows and track a as columns. The
 * key shift reaches only the map; the mean chroma of b stays in its own key.
 */
#include "quaverly/comparison/compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"

namespace quaverly {

namespace {

// The track's chroma in at most 160 columns, mean-centred, unit length.
std::vector<ChromaFrame> map_columns(const std::vector<ChromaFrame>& chroma, int32_t shift) {
  const std::size_t n = chroma.size();
  const std::size_t big_n = std::max<std::size_t>(n, 1);
  const std::size_t m = std::min<std::size_t>(big_n, 160);
  std::vector<ChromaFrame> cols(m, ChromaFrame{});
  for (std::size_t c = 0; c < m; ++c) {
    // Integer bounds make the columns tile the track without gaps: with 400 frames and 160
    // columns, column 1 takes frames 2 to 4. An empty track still yields one zero column, so the
    // map never has a zero dimension.
    const std::size_t start = c * big_n / m;
    const std::size_t lo = std::min(big_n - 1, start);
    const std::size_t hi = std::min(big_n, std::max(start + 1, (c + 1) * big_n / m));
    for (std::size_t t = lo; t < hi && t < n; ++t) {
      const ChromaFrame frame = shift == 0 ? chroma[t] : transpose_chroma(chroma[t], shift);
      for (std::size_t p = 0; p < 12; ++p) cols[c][p] += frame[p];
    }
  }
  return centred_unit_frames(cols);
}

std::vector<float> mean_share(const std::vector<ChromaFrame>& chroma) {
  const ChromaFrame mean = mean_chroma(chroma);
  float sum = 0.0f;
  for (float v : mean) sum += v;
  // The negated test catches NaN as well as silence; an all-zero mean then gives zeros instead of
  // 0/0.
  if (!(sum >= 1e-9f)) sum = 1e-9f;
  std::vector<float> out(12);
  for (std::size_t p = 0; p < 12; ++p) out[p] = mean[p] / sum;
  return out;
}

}  // namespace

VisualData visual_data(const TrackFeatures& a, const TrackFeatures& b, const TimbreProfile& timbre_a,
                       const TimbreProfile& timbre_b, int32_t shift) {
  VisualData v;
  v.chroma_mean_a = mean_share(a.chroma);
  v.chroma_mean_b = mean_share(b.chroma);
  v.mfcc_mean_a.assign(timbre_a.mfcc_mean.begin() + 1, timbre_a.mfcc_mean.end());
  v.mfcc_mean_b.assign(timbre_b.mfcc_mean.begin() + 1, timbre_b.mfcc_mean.end());
  const auto cols_a = map_columns(a.chroma, 0);
  const auto cols_b = map_columns(b.chroma, shift);
  const std::size_t nc = cols_a.size();
  const std::size_t nr = cols_b.size();
  v.map_cols = static_cast<uint32_t>(nc);
  v.map_rows = static_cast<uint32_t>(nr);
  std::vector<float> dots(nr * nc);
  for (std::size_t r = 0; r < nr; ++r) {
    for (std::size_t c = 0; c < nc; ++c) {
      float d = 0.0f;
      for (std::size_t p = 0; p < 12; ++p) d += cols_b[r][p] * cols_a[c][p];
      dots[r * nc + c] = d;
    }
  }
  v.map.resize(nr * nc);
  for (std::size_t r = 0; r < nr; ++r) {
    for (std::size_t c = 0; c < nc; ++c) {
      float sum = 0.0f;
      int count = 0;
      // Stretches that run in step lie on a diagonal, so averaging along it keeps them and weakens
      // isolated hits. Cells near the border average fewer values: cell (0, 0) has three. The
      // centre cell is in range, so count is at least 1.
      for (int t = -2; t <= 2; ++t) {
        const auto rr = static_cast<std::ptrdiff_t>(r) + t;
        const auto cc = static_cast<std::ptrdiff_t>(c) + t;
        if (rr < 0 || cc < 0 || rr >= static_cast<std::ptrdiff_t>(nr) || cc >= static_cast<std::ptrdiff_t>(nc)) continue;
        sum += dots[static_cast<std::size_t>(rr) * nc + static_cast<std::size_t>(cc)];
        ++count;
      }
      const float avg = sum / static_cast<float>(count);
      // NaN is tested first because clamp passes it on and converting it to an integer is
      // undefined. Negative similarity becomes 0, and the cast truncates: 0.5 gives 127.
      v.map[r * nc + c] = std::isnan(avg) ? 0 : static_cast<uint8_t>(std::clamp(avg, 0.0f, 1.0f) * 255.0f);
    }
  }
  v.map_secs_a = static_cast<float>(a.chroma.size()) * kFrameSecs;
  v.map_secs_b = static_cast<float>(b.chroma.size()) * kFrameSecs;
  return v;
}

}  // namespace quaverly
