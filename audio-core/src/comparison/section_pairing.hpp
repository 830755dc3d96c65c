#pragma once
// What the plan and the finish of a comparison both read: a track's sections
// and their measures, the section pairing, and the comparison's small shared
// steps.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quaverly/comparison/compare.hpp"
#include "quaverly/comparison/report.hpp"
#include "quaverly/features/features.hpp"
#include "quaverly/tasks.hpp"

namespace quaverly::internal {

// "clamp" that passes NaN through, unlike std::clamp's unspecified result.
inline float clamp_nan(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline std::span<const ChromaFrame> chroma_slice(const TrackFeatures& f, const Section& s) {
  const std::size_t b = std::min<std::size_t>(s.start_frame, f.chroma.size());
  const std::size_t e = std::clamp<std::size_t>(s.end_frame, b, f.chroma.size());
  return std::span<const ChromaFrame>(f.chroma).subspan(b, e - b);
}

// The track's beats inside a section, as frame indices of its chroma slice.
inline std::vector<uint32_t> section_beats(const TrackFeatures& f, const Section& s) {
  const std::size_t b = std::min<std::size_t>(s.start_frame, f.chroma.size());
  const std::size_t e = std::clamp<std::size_t>(s.end_frame, b, f.chroma.size());
  std::vector<uint32_t> out;
  for (const uint32_t beat : f.beats) {
    if (beat >= b && beat < e) out.push_back(static_cast<uint32_t>(beat - b));
  }
  return out;
}

// Every track has a section; a record without one is treated as one section
// over all its frames.
inline std::vector<Section> sections_of(const TrackFeatures& f) {
  if (!f.sections.empty()) return f.sections;
  Section s;
  s.end_frame = static_cast<uint32_t>(f.chroma.size());
  s.end_sec = f.duration_secs;
  s.duration_secs = f.duration_secs;
  return {s};
}

inline RhythmProfile rhythm_of(const TrackFeatures& f, std::size_t i) {
  return i < f.section_rhythm.size() ? f.section_rhythm[i] : RhythmProfile{};
}

inline TimbreProfile timbre_of(const TrackFeatures& f, std::size_t i) {
  return i < f.section_timbre.size() ? f.section_timbre[i] : TimbreProfile{};
}

inline void post(const ProgressSink& progress, const PipelineProgress& record) {
  if (progress) progress(record);
}

// The sections' rows of the report, scored against the other track's best
// section (track_a: these are A's sections).
std::vector<SongSegment> segments(const TrackFeatures& f, const std::vector<Section>& sections,
                                  const SectionPairing& pairing, bool track_a);

// Every section of A against every section of B, each pair at its own key
// shift; `tasks` may try the shifts at once.
SectionPairing pair_sections(const TrackFeatures& a, const std::vector<Section>& sa, const TrackFeatures& b,
                             const std::vector<Section>& sb, const TaskRunner& tasks);

}  // namespace quaverly::internal
