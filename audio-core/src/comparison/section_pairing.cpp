/*
 * Scores every section of one track against every section of the other, and builds the report's
 * section rows from that table. pair_sections fills the table and marks the best pair; segments
 * then reads it, so it needs the same section lists in the same order.
 */
#include "comparison/section_pairing.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "quaverly/features/chords.hpp"
#include "quaverly/matching/cover.hpp"
#include "quaverly/matching/dtw.hpp"

namespace quaverly::internal {

namespace {

std::string section_label(uint32_t index, const Section& s) {
  return "Section #" + std::to_string(index) + " [" + clock_text(s.start_sec) + " - " + clock_text(s.end_sec) + "]";
}

}  // namespace

std::vector<SongSegment> segments(const TrackFeatures& f, const std::vector<Section>& sections,
                                  const SectionPairing& pairing, bool track_a) {
  std::vector<SongSegment> out;
  out.reserve(sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    SongSegment seg;
    seg.segment_index = static_cast<uint32_t>(i + 1);
    seg.start_sec = s.start_sec;
    seg.end_sec = s.end_sec;
    seg.duration_secs = s.duration_secs;
    seg.detected_key = estimate_key(chroma_slice(f, s)).name;
    seg.detected_bpm = rhythm_of(f, i).tempo_bpm;
    // A's rows are read against B's best section and B's rows against A's best, so the arguments
    // swap sides.
    seg.similarity_to_query_pct = track_a ? pairing.score(i, pairing.best_b) : pairing.score(pairing.best_a, i);
    seg.is_best_match = i == (track_a ? pairing.best_a : pairing.best_b);
    seg.label = section_label(seg.segment_index, s);
    out.push_back(std::move(seg));
  }
  return out;
}

SectionPairing pair_sections(const TrackFeatures& a, const std::vector<Section>& sa, const TrackFeatures& b,
                             const std::vector<Section>& sb, const TaskRunner& tasks) {
  SectionPairing p;
  p.sections_a = sa.size();
  p.sections_b = sb.size();
  // One flat table, row by row: section i of A and section j of B sit at i * sections_b + j.
  // Shifts and windows share this layout.
  p.scores.resize(sa.size() * sb.size());
  p.shifts.resize(p.scores.size());
  p.windows.resize(p.scores.size());
  // B's side does not depend on i.
  std::vector<uint32_t> tonic_b(sb.size());
  std::vector<ChromaFrame> mean_b(sb.size());
  for (std::size_t j = 0; j < sb.size(); ++j) {
    const auto slice = chroma_slice(b, sb[j]);
    tonic_b[j] = estimate_key(slice).tonic;
    mean_b[j] = mean_chroma(slice);
  }
  // Below any possible score, so even a pair scoring 0 can become the best.
  float best = -1.0f;
  for (std::size_t i = 0; i < sa.size(); ++i) {
    const auto sa_slice = chroma_slice(a, sa[i]);
    const int tonic_a = static_cast<int>(estimate_key(sa_slice).tonic);
    const ChromaFrame mean_a = mean_chroma(sa_slice);
    for (std::size_t j = 0; j < sb.size(); ++j) {
      const auto sb_slice = chroma_slice(b, sb[j]);
      const int s = choose_key_shift(sa_slice, sb_slice, tonic_a, static_cast<int>(tonic_b[j]), tasks);
      // B is moved by the chosen shift before aligning, so the pair is compared in one key.
      const auto moved = transpose_frames(sb_slice, s);
      TimestampWindow w = dtw_window(sa_slice, moved);
      const float c = profile_cosine(mean_a, transpose_chroma(mean_b[j], s));
      // The alignment outweighs the average chroma: a cosine of 0.8 and an alignment of 0.6 give
      // 0.28 + 0.39 = 0.67, so 67.
      const float score = clamp_nan(0.35f * c + 0.65f * w.similarity, 0.0f, 1.0f) * 100.0f;
      const std::size_t cell = i * sb.size() + j;
      p.scores[cell] = score;
      p.shifts[cell] = s;
      p.windows[cell] = std::move(w);
      // The strict comparison keeps the earliest pair on a tie, and a NaN score never wins.
      if (score > best) {
        best = score;
        p.best_a = i;
        p.best_b = j;
      }
    }
  }
  return p;
}

}  // namespace quaverly::internal
