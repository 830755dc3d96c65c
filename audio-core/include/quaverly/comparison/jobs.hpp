#pragma once
// The comparison's heavy steps as self-contained job records, and the one
// function that runs any of them. A job and its two feature records decide
// the result completely, so it can run in any worker or thread.
#include <cstdint>
#include <variant>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/matching/passages.hpp"
#include "quaverly/matching/samples.hpp"

namespace quaverly {

// Harmony passages against track B played backwards: the chance level.
struct ChancePassagesJob {
  std::vector<float> speeds;
  int32_t first_shift = 0;
  int32_t end_shift = 0;  // exclusive
};

// Harmony passages over the shifts first_shift .. end_shift - 1.
struct PassagesJob {
  std::vector<float> speeds;
  int32_t first_shift = 0;
  int32_t end_shift = 0;  // exclusive
};

// The alignment measures of one section pair: A's chroma frames
// [a_start_frame, a_end_frame) against B's [b_start_frame, b_end_frame).
struct AlignmentJob {
  uint32_t a_start_frame = 0;
  uint32_t a_end_frame = 0;
  uint32_t b_start_frame = 0;
  uint32_t b_end_frame = 0;
  int32_t shift = 0;
};

// The melody comparison of the two tracks' melody lines.
struct MelodyJob {
  int32_t shift = 0;
  std::vector<float> speeds;
};

// The shared-recording search over the two tracks' landmark peaks.
struct SharedRecordingJob {};

// Alternatives in their encoding order (variant index = job index).
using HelperJob = std::variant<ChancePassagesJob, PassagesJob, AlignmentJob, MelodyJob, SharedRecordingJob>;

struct PassageList {
  std::vector<Passage> passages;
};

struct AlignmentMeasures {
  float diagonal = 0.0f;        // diagonal similarity, clamped to 0..1
  float centred = 0.0f;         // centred diagonal similarity
  float dtw_at_shift = 0.0f;    // alignment similarity at the shift
  float dtw_at_tritone = 0.0f;  // ... at the shift plus 6 (chance level)
};

// Alternatives in their encoding order: passages (answers jobs 0 and 1),
// alignment measures (2), melody comparison (3), shared recording (4).
using HelperJobResult = std::variant<PassageList, AlignmentMeasures, MelodyAnalysis, SampleMatch>;

// The result kind (variant index) that answers the job.
std::size_t answering_result_index(const HelperJob& job);

// True when the result is of the kind that answers the job.
bool answers(const HelperJob& job, const HelperJobResult& result);

// Runs one job on the two tracks' features. Pure; never fails. Frame bounds
// beyond a track's chroma are cut to it; at most 12 shifts are searched.
HelperJobResult run_job(const HelperJob& job, const TrackFeatures& a, const TrackFeatures& b);

}  // namespace quaverly
