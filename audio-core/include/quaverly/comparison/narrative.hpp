#pragma once
// The engine's own words: the evidence narrative built from a finished
// report, the progress records of a comparison, and the number and time
// formats both use.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/comparison/report.hpp"

namespace quaverly {

// Fixed-point text of the float's exact value (printf "%.Nf", halves to
// even), except that one decimal rounds halves away from zero (120.25 is
// "120.3"); with `sign` a positive value gets a leading "+".
std::string fixed_text(float value, int decimals, bool sign = false);

// "{}-{} in track A and {}-{} in track B" with the four times as mm:ss.
std::string range_text(const TimestampWindow& window);

struct NarrativeParagraph {
  std::string title;
  std::string text;
};

// The paragraphs, in order, for a finished report (everything but the
// summary itself filled in).
std::vector<NarrativeParagraph> narrative_paragraphs(const SimilarityReport& report);

// "title::text" per paragraph, joined by a blank line.
std::string join_narrative(const std::vector<NarrativeParagraph>& paragraphs);

// The key name as the narrative writes it: " Major" -> " major",
// " Minor" -> " minor".
std::string narrative_key(std::string_view key);

// Progress records of a comparison, in the order they are posted.
PipelineProgress progress_measuring_track_a();     // 10, one track after the other
PipelineProgress progress_measuring_track_b();     // 35
PipelineProgress progress_measuring_both();        // 10, both at once
PipelineProgress progress_track_a_measured();      // 40, both at once
PipelineProgress progress_pairing_sections();      // 60
PipelineProgress progress_lining_up_keys(std::string_view key_a, std::string_view key_b);  // 70
PipelineProgress progress_jobs_started();          // 75
// 75 + 17 x done / all, after each job a helper or thread finished.
PipelineProgress progress_job_finished(std::size_t done, std::size_t all);
PipelineProgress progress_jobs_done();             // 93
PipelineProgress progress_completed(float score_pct);  // 100

}  // namespace quaverly
