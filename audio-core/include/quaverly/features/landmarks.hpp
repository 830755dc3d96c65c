#pragma once
// Sparse spectral peaks for the shared-recording search.
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/signal/stft.hpp"

namespace quaverly {

// Peaks ordered by frame, strongest first within a frame, at most 4 per
// frame; each the maximum of its 13-bin by 7-frame neighbourhood.
std::vector<LandmarkPeak> pick_landmark_peaks(const Spectrogram& spec);

}  // namespace quaverly
