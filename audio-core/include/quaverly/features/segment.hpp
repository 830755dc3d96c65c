#pragma once
// Splits a recording into its music sections: frames scored for a clear
// pitch-class profile with energy, smoothed over about two seconds, long
// stretches above a level kept and short gaps bridged.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

inline constexpr std::size_t kMinSplitFrames = 40;       // about 0.93 s
inline constexpr std::size_t kScoreSmoothRadius = 43;    // 87-frame mean, about 2 s
inline constexpr float kEnergyReference = 0.05f;         // magnitude-frame length
inline constexpr float kSingleSongMaxSecs = 360.0f;
inline constexpr float kSingleSongLevel = 0.08f;
inline constexpr float kSingleSongShare = 0.6f;
inline constexpr float kSectionLevel = 0.12f;
inline constexpr std::size_t kMaxBridgedGap = 775;       // about 18 s
inline constexpr std::size_t kMinSectionFrames = 1938;   // about 45 s

// A section over frames [start, end) with its times.
Section section_of_frames(uint32_t start_frame, uint32_t end_frame);

// Peakiness of the chroma times an energy gate on the spectral frame's
// Euclidean length.
float music_score(const ChromaFrame& chroma, float energy);

// Mean of each frame's scores over [i - 43, i + 44), clipped to the track.
std::vector<float> smooth_scores(std::span<const float> scores);

// The sections of a track from its per-frame music scores (unsmoothed).
// Never empty; a track that does not split is one whole-track section.
std::vector<Section> sections_from_scores(std::span<const float> scores);

// Music sections from the smoothed chroma and the spectral frames of the
// same grid. A spectral frame missing for a chroma frame counts as silence.
std::vector<Section> segment_sections(std::span<const ChromaFrame> chroma, const Spectrogram& spectra);

}  // namespace quaverly
