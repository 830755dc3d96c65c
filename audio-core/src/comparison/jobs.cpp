/*
 * Runs one comparison job on the measured features of two tracks and hands back the matching kind
 * of result. A visitor holding references to both tracks picks the measurement by job type, and
 * the references need to last only for the visit. A table links each job kind to the result kind
 * it yields, so a caller can check an answer before using it; the order of the job variant, the
 * result variant and the table must change together.
 */
#include "quaverly/comparison/jobs.hpp"

#include <algorithm>
#include <span>

#include "quaverly/matching/dtw.hpp"

namespace quaverly {
namespace {

// Frames [start, end) of the chroma, cut to what exists (an inverted range
// is empty).
std::span<const ChromaFrame> chroma_slice(const std::vector<ChromaFrame>& chroma, uint32_t start, uint32_t end) {
  const std::size_t s = std::min<std::size_t>(start, chroma.size());
  // The lower bound s keeps the subtraction below from wrapping. With 100 frames, 90 to 120 gives
  // 10 frames, and 50 to 20 gives none.
  const std::size_t e = std::clamp<std::size_t>(end, s, chroma.size());
  return std::span<const ChromaFrame>(chroma).subspan(s, e - s);
}

AlignmentMeasures alignment_measures(const AlignmentJob& job, const TrackFeatures& fa, const TrackFeatures& fb) {
  const auto a = chroma_slice(fa.chroma, job.a_start_frame, job.a_end_frame);
  const auto b = chroma_slice(fb.chroma, job.b_start_frame, job.b_end_frame);
  // The two diagonal measures need B already transposed; the DTW calls take plain b and the shift.
  const auto bk = transpose_frames(b, job.shift);
  const auto centred_a = mean_centre(a);
  AlignmentMeasures m;
  m.diagonal = std::clamp(diagonal_similarity(a, bk, true), 0.0f, 1.0f);
  m.centred = centred_diagonal_similarity(a, bk);
  m.dtw_at_shift = dtw_similarity_at_shift(centred_a, b, job.shift);
  m.dtw_at_tritone = dtw_similarity_at_shift(centred_a, b, static_cast<int>(int64_t{job.shift} + 6));
  return m;
}

struct Runner {
  const TrackFeatures& a;
  const TrackFeatures& b;

  HelperJobResult operator()(const ChancePassagesJob& job) const {
    return PassageList{harmony_passages(a.chroma, b.chroma, true, job.speeds, job.first_shift, job.end_shift)};
  }
  HelperJobResult operator()(const PassagesJob& job) const {
    return PassageList{harmony_passages(a.chroma, b.chroma, false, job.speeds, job.first_shift, job.end_shift)};
  }
  HelperJobResult operator()(const AlignmentJob& job) const { return alignment_measures(job, a, b); }
  HelperJobResult operator()(const MelodyJob& job) const {
    return compare_melody(a.melody, b.melody, a.beats, b.beats, job.shift, job.speeds);
  }
  HelperJobResult operator()(const SharedRecordingJob&) const {
    return detect_shared_recording(a.landmarks, b.landmarks);
  }
};

}  // namespace

std::size_t answering_result_index(const HelperJob& job) {
  // Indexed by job kind: the first two share result 0, so job index 3 expects result index 2.
  static constexpr std::size_t kResultOf[] = {0, 0, 1, 2, 3};
  // A valueless variant's index is variant_npos, which would read far past the table.
  if (job.valueless_by_exception()) return std::variant_npos;
  return kResultOf[job.index()];
}

bool answers(const HelperJob& job, const HelperJobResult& result) {
  // Without the first test, a valueless result would equal the variant_npos returned for a
  // valueless job.
  return !result.valueless_by_exception() && result.index() == answering_result_index(job);
}

HelperJobResult run_job(const HelperJob& job, const TrackFeatures& a, const TrackFeatures& b) {
  return std::visit(Runner{a, b}, job);
}

}  // namespace quaverly
