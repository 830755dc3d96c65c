/*
 * Splits a track into stretches of music by scoring each frame and keeping long enough runs of
 * high scores. segment_sections computes the scores from chroma and spectral energy, and
 * sections_from_scores smooths, thresholds, bridges and filters them. When no split can be made,
 * the whole track comes back as one section, so the result is never empty.
 */
#include "quaverly/features/segment.hpp"

#include <algorithm>
#include <cmath>

#include "quaverly/signal/grid.hpp"

namespace quaverly {

namespace {

float frame_secs(uint32_t frame) {
  // The product is formed in double, because a float cannot represent every sample position of a
  // long track.
  return static_cast<float>(static_cast<double>(frame) * static_cast<double>(kHop) / kAnalysisRate);
}

std::vector<Section> whole_track(std::size_t n) { return {section_of_frames(0, static_cast<uint32_t>(n))}; }

struct Run {
  std::size_t start;
  std::size_t end;
};

}  // namespace

Section section_of_frames(uint32_t start_frame, uint32_t end_frame) {
  Section s;
  s.start_frame = start_frame;
  s.end_frame = end_frame;
  s.start_sec = frame_secs(start_frame);
  s.end_sec = frame_secs(end_frame);
  s.duration_secs = s.end_sec - s.start_sec;
  return s;
}

// High when the chroma is concentrated and the frame is loud: equal bins give 0, while a single
// non-zero bin at full energy gives 1.
float music_score(const ChromaFrame& chroma, float energy) {
  float sum = 0.0f;
  float largest = chroma[0];
  float smallest = chroma[0];
  for (float v : chroma) {
    sum += v;
    largest = std::max(largest, v);
    smallest = std::min(smallest, v);
  }
  const float peakiness = sum > 1e-4f ? (std::max(0.0f, largest) - smallest) / sum : 0.0f;
  const float gate = std::min(std::max(energy / kEnergyReference, 0.0f), 1.0f);
  return peakiness * gate;
}

std::vector<float> smooth_scores(std::span<const float> scores) {
  const std::size_t n = scores.size();
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i >= kScoreSmoothRadius ? i - kScoreSmoothRadius : 0;
    const std::size_t hi = std::min(i + kScoreSmoothRadius + 1, n);
    float sum = 0.0f;
    for (std::size_t j = lo; j < hi; ++j) sum += scores[j];
    // The window shrinks at both ends, so the divisor is the number of scores actually summed.
    out[i] = sum / static_cast<float>(hi - lo);
  }
  return out;
}

std::vector<Section> sections_from_scores(std::span<const float> scores) {
  const std::size_t n = scores.size();
  if (n < kMinSplitFrames) return whole_track(n);
  const std::vector<float> smooth = smooth_scores(scores);

  // A track of up to six minutes that is mostly music is one song.
  const double secs = static_cast<double>(n) * kHop / kAnalysisRate;
  const auto music = static_cast<std::size_t>(
      std::count_if(smooth.begin(), smooth.end(), [](float v) { return v >= kSingleSongLevel; }));
  if (secs <= kSingleSongMaxSecs && static_cast<double>(music) / static_cast<double>(n) >= kSingleSongShare) {
    return whole_track(n);
  }

  std::vector<Run> runs;
  for (std::size_t i = 0; i < n;) {
    // Written as a negation so that a NaN score counts as no music and still advances i.
    if (!(smooth[i] >= kSectionLevel)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && smooth[i] >= kSectionLevel) ++i;
    runs.push_back({start, i});
  }
  if (runs.empty()) return whole_track(n);

  std::vector<Run> bridged;
  Run current = runs.front();
  for (std::size_t r = 1; r < runs.size(); ++r) {
    // Run ends are exclusive, so a gap of exactly kMaxBridgedGap frames is still closed. Bridging
    // must precede the length check below, since several short runs may together be long enough.
    if (runs[r].start <= current.end + kMaxBridgedGap) {
      current.end = runs[r].end;
    } else {
      bridged.push_back(current);
      current = runs[r];
    }
  }
  bridged.push_back(current);

  std::vector<Section> sections;
  for (const Run& run : bridged) {
    if (run.end - run.start >= kMinSectionFrames) {
      sections.push_back(section_of_frames(static_cast<uint32_t>(run.start), static_cast<uint32_t>(run.end)));
    }
  }
  if (sections.empty()) return whole_track(n);
  return sections;
}

std::vector<Section> segment_sections(std::span<const ChromaFrame> chroma, const Spectrogram& spectra) {
  const std::size_t n = chroma.size();
  if (n < kMinSplitFrames) return whole_track(n);
  std::vector<float> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    float energy = 0.0f;
    // Chroma may have more frames than the spectrogram; those extra frames keep energy 0 and
    // therefore score 0.
    if (i < spectra.n_frames && (i + 1) * kBins <= spectra.frames.size()) {
      float sum = 0.0f;
      for (float m : spectra.frame(i)) sum += m * m;
      energy = std::sqrt(sum);
    }
    scores[i] = music_score(chroma[i], energy);
  }
  return sections_from_scores(scores);
}

}  // namespace quaverly
