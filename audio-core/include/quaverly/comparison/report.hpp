/*
 * Plain records that carry a comparison's outcome and its progress from the engine to a host.
 * SimilarityReport holds the analysis sections by value, so a copy stands on its own, and
 * finish_comparison returns it beside the listening clips. The narrative is built from a report
 * that is otherwise complete, so the summary text goes in last. Progress travels separately, as a
 * stage variant with a message and a percentage passed to a ProgressSink.
 */
#pragma once
// The comparison's report and the progress records posted while it is made.
// Fields keep the report's own names and its serialisation order.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quaverly/matching/cohort.hpp"
#include "quaverly/features/mfcc.hpp"
#include "quaverly/matching/passages.hpp"
#include "quaverly/features/rhythm.hpp"
#include "quaverly/timestamp_window.hpp"

namespace quaverly {

struct HarmonicAnalysis {
  std::string key_track_a;
  std::string key_track_b;
  // The range names each of the twelve shifts once: 7 semitones up is held as 7 - 12 = -5.
  int32_t relative_semitone_shift = 0;  // -5..6
  std::string transposition_description;
  float chroma_cosine_similarity = 0.0f;
  float dtw_harmonic_score = 0.0f;
  float harmonic_match_pct = 0.0f;
  std::string shared_roman_cadence;
  float cover_match_pct = 0.0f;
  // Check before reading: a comparison may run without a reference set.
  std::optional<CommonProgression> common_progression;
  float cover_path_beats = 0.0f;
  float cover_chance_beats = 0.0f;
  uint32_t beats_a = 0;
  uint32_t beats_b = 0;
};

// The defaults describe no shared recording: nothing detected, no window, unchanged speed and
// pitch.
struct SampleAnalysis {
  bool detected = false;
  float confidence_pct = 0.0f;
  uint32_t matching_landmarks = 0;
  std::optional<TimestampWindow> window;
  float speed = 1.0f;
  float semitones = 0.0f;
};

struct AudioMetadata {
  std::string filename;
  float duration_secs = 0.0f;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  std::string detected_key;
  float detected_bpm = 0.0f;
  float apparent_bpm = 0.0f;
  std::string apparent_beat_label;
  float spectral_centroid_hz = 0.0f;
  float spectral_rolloff_hz = 0.0f;
  std::string brightness_profile;
  std::vector<std::string> detected_chords;
  std::string roman_progression;
  std::string sha256_hex;
};

struct VisualData {
  std::vector<float> chroma_mean_a;  // 12 values
  std::vector<float> chroma_mean_b;
  // Coefficient 0 is left out, so element 0 holds coefficient 1.
  std::vector<float> mfcc_mean_a;  // coefficients 1..12
  std::vector<float> mfcc_mean_b;
  uint32_t map_cols = 0;
  uint32_t map_rows = 0;
  // Row r, column c sits at r * map_cols + c; with 100 columns, row 2, column 5 is element 205.
  std::vector<uint8_t> map;  // map_rows x map_cols, row by row
  float map_secs_a = 0.0f;
  float map_secs_b = 0.0f;
};

struct SongSegment {
  // Counting from 1 leaves the default 0 to mean not yet numbered.
  uint32_t segment_index = 0;  // 1-based
  float start_sec = 0.0f;
  float end_sec = 0.0f;
  float duration_secs = 0.0f;
  std::string detected_key;
  float detected_bpm = 0.0f;
  float similarity_to_query_pct = 0.0f;
  bool is_best_match = false;
  std::string label;
};

struct SimilarityReport {
  float quaverly_score_pct = 0.0f;
  std::string quaverly_verdict_label;
  std::string quaverly_explanation;
  float overall_similarity_pct = 0.0f;
  HarmonicAnalysis harmonic;
  TimbreAnalysis timbre;
  RhythmAnalysis rhythm;
  MelodyAnalysis melody;
  SampleAnalysis sample;
  AudioMetadata track_a_meta;
  AudioMetadata track_b_meta;
  TimestampWindow peak_overlap_window;
  std::vector<TimestampWindow> candidate_windows;
  VisualData visual;
  std::vector<SongSegment> segments_track_a;
  std::vector<SongSegment> segments_track_b;
  // When false because no clips were made, the 0 in sync_alignment_ms is a placeholder, not a
  // perfect alignment.
  bool has_overlap_audio = false;
  int32_t semitone_shift = 0;
  float sync_alignment_ms = 0.0f;
  std::string musicological_summary;
  std::string legal_disclaimer;
};

// The progress stages the engine posts (the page has a few more of its own).
namespace stage {
struct DecodingPcm {
  std::string track_label;
  float progress_pct = 0.0f;
};
struct ExtractingFeatures {
  std::string stage;
  float progress_pct = 0.0f;
};
struct RunningDtw {
  float progress_pct = 0.0f;
};
struct Completed {
  float overall_pct = 0.0f;
};
}  // namespace stage

using PipelineStage = std::variant<stage::DecodingPcm, stage::ExtractingFeatures, stage::RunningDtw, stage::Completed>;

// A default-constructed record holds DecodingPcm, the variant's first alternative.
struct PipelineProgress {
  PipelineStage stage;
  std::string message;
  // While jobs run, progress is 75 + 17 x done / all: 5 of 11 gives about 82.7, and all 11 give
  // 92, just below the 93 posted next.
  float pct = 0.0f;
};

// Receives each progress record as it is posted; an empty sink drops them.
using ProgressSink = std::function<void(const PipelineProgress&)>;

}  // namespace quaverly
