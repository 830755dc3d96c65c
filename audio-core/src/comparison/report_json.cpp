/*
 * Converts reports and progress records to JSON text. Small builders each turn one struct into a
 * JSON value, and the to_json_value overloads nest those values into a whole record. Both text
 * functions end in dump_json, so the formatting and the handling of bad text are decided in one
 * place. The key strings are what readers of the JSON depend on, so renaming a C++ field need not
 * change them, while changing a key does affect those readers.
 */
#include "quaverly/comparison/report_json.hpp"

#include <type_traits>

namespace quaverly {
namespace {

using J = ReportJson;

// A default-constructed JSON value is null, so the builders start from an explicit empty object.
J object() { return J::object(); }

J float_list(const std::vector<float>& values) {
  // Starting from an array makes an empty list come out as [] rather than null. The other list
  // builders do the same.
  J out = J::array();
  for (float v : values) out.push_back(v);
  return out;
}

J text_list(const std::vector<std::string>& values) {
  J out = J::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

J common_progression(const CommonProgression& p) {
  J o = object();
  o["matches"] = p.matches;
  o["of"] = p.of;
  o["examples"] = text_list(p.examples);
  o["shared_beats"] = p.shared_beats;
  return o;
}

J harmonic(const HarmonicAnalysis& h) {
  J o = object();
  o["key_track_a"] = h.key_track_a;
  o["key_track_b"] = h.key_track_b;
  o["relative_semitone_shift"] = h.relative_semitone_shift;
  o["transposition_description"] = h.transposition_description;
  o["chroma_cosine_similarity"] = h.chroma_cosine_similarity;
  o["dtw_harmonic_score"] = h.dtw_harmonic_score;
  o["harmonic_match_pct"] = h.harmonic_match_pct;
  o["shared_roman_cadence"] = h.shared_roman_cadence;
  o["cover_match_pct"] = h.cover_match_pct;
  // An absent progression is written as null, so the key is present either way. Both arms must
  // have the JSON type for the conditional to compile.
  o["common_progression"] = h.common_progression ? common_progression(*h.common_progression) : J(nullptr);
  o["cover_path_beats"] = h.cover_path_beats;
  o["cover_chance_beats"] = h.cover_chance_beats;
  o["beats_a"] = h.beats_a;
  o["beats_b"] = h.beats_b;
  return o;
}

J timbre(const TimbreAnalysis& t) {
  J o = object();
  o["mfcc_similarity"] = t.mfcc_similarity;
  o["spectral_centroid_delta_hz"] = t.spectral_centroid_delta_hz;
  o["spectral_rolloff_delta_hz"] = t.spectral_rolloff_delta_hz;
  o["texture_match_pct"] = t.texture_match_pct;
  o["warmth_vs_brightness_contrast"] = t.warmth_vs_brightness_contrast;
  return o;
}

J rhythm(const RhythmAnalysis& r) {
  J o = object();
  o["bpm_track_a"] = r.bpm_track_a;
  o["bpm_track_b"] = r.bpm_track_b;
  o["apparent_bpm_track_a"] = r.apparent_bpm_track_a;
  o["apparent_bpm_track_b"] = r.apparent_bpm_track_b;
  o["bpm_ratio"] = r.bpm_ratio;
  o["tempo_alignment_pct"] = r.tempo_alignment_pct;
  o["perceptual_tactus_match_pct"] = r.perceptual_tactus_match_pct;
  o["metric_relationship_label"] = r.metric_relationship_label;
  o["apparent_beat_explanation"] = r.apparent_beat_explanation;
  o["groove_similarity_pct"] = r.groove_similarity_pct;
  // finish fills this one in from the drum patterns; the other rhythm fields are copied from the
  // plan.
  o["pattern_match_pct"] = r.pattern_match_pct;
  return o;
}

// Gives null for a missing window, so a reader can count on the key and needs to test only its
// value.
J optional_window(const std::optional<TimestampWindow>& w) { return w ? to_json_value(*w) : J(nullptr); }

J melody(const MelodyAnalysis& m) {
  J o = object();
  o["melody_match_pct"] = m.melody_match_pct;
  o["voiced_pct_a"] = m.voiced_pct_a;
  o["voiced_pct_b"] = m.voiced_pct_b;
  o["matching_passage"] = optional_window(m.matching_passage);
  o["melody_cover_pct"] = m.melody_cover_pct;
  return o;
}

J sample(const SampleAnalysis& s) {
  J o = object();
  o["detected"] = s.detected;
  o["confidence_pct"] = s.confidence_pct;
  o["matching_landmarks"] = s.matching_landmarks;
  // Null unless a shared recording was detected, as finish sets the window only in that case.
  o["window"] = optional_window(s.window);
  o["speed"] = s.speed;
  o["semitones"] = s.semitones;
  return o;
}

J metadata(const AudioMetadata& m) {
  J o = object();
  o["filename"] = m.filename;
  o["duration_secs"] = m.duration_secs;
  o["sample_rate"] = m.sample_rate;
  o["channels"] = m.channels;
  o["detected_key"] = m.detected_key;
  o["detected_bpm"] = m.detected_bpm;
  o["apparent_bpm"] = m.apparent_bpm;
  o["apparent_beat_label"] = m.apparent_beat_label;
  o["spectral_centroid_hz"] = m.spectral_centroid_hz;
  o["spectral_rolloff_hz"] = m.spectral_rolloff_hz;
  o["brightness_profile"] = m.brightness_profile;
  o["detected_chords"] = text_list(m.detected_chords);
  o["roman_progression"] = m.roman_progression;
  o["sha256_hex"] = m.sha256_hex;
  return o;
}

J visual(const VisualData& v) {
  J o = object();
  o["chroma_mean_a"] = float_list(v.chroma_mean_a);
  o["chroma_mean_b"] = float_list(v.chroma_mean_b);
  o["mfcc_mean_a"] = float_list(v.mfcc_mean_a);
  o["mfcc_mean_b"] = float_list(v.mfcc_mean_b);
  o["map_cols"] = v.map_cols;
  o["map_rows"] = v.map_rows;
  J map = J::array();
  // get_ref reaches the underlying vector so that its space can be reserved before the cells are
  // added. It throws if the value is not an array, which is why `map` is created as one.
  map.get_ref<J::array_t&>().reserve(v.map.size());
  // The cells go out as one flat list of plain numbers; map_cols and map_rows are written beside
  // it to give its shape.
  for (uint8_t cell : v.map) map.push_back(static_cast<uint32_t>(cell));
  o["map"] = std::move(map);
  o["map_secs_a"] = v.map_secs_a;
  o["map_secs_b"] = v.map_secs_b;
  return o;
}

J segment(const SongSegment& s) {
  J o = object();
  // Counts from 1, as set by segments, so it is not an index into the list.
  o["segment_index"] = s.segment_index;
  o["start_sec"] = s.start_sec;
  o["end_sec"] = s.end_sec;
  o["duration_secs"] = s.duration_secs;
  o["detected_key"] = s.detected_key;
  o["detected_bpm"] = s.detected_bpm;
  o["similarity_to_query_pct"] = s.similarity_to_query_pct;
  o["is_best_match"] = s.is_best_match;
  o["label"] = s.label;
  return o;
}

J segment_list(const std::vector<SongSegment>& list) {
  J out = J::array();
  for (const auto& s : list) out.push_back(segment(s));
  return out;
}

// Externally tagged: an object whose one member is named for the stage.
struct StageJson {
  // std::visit needs an overload for every stage type, so a stage added to the variant without one
  // here fails to compile.
  J operator()(const stage::DecodingPcm& s) const {
    J o = object();
    o["track_label"] = s.track_label;
    o["progress_pct"] = s.progress_pct;
    return tagged("DecodingPcm", std::move(o));
  }
  J operator()(const stage::ExtractingFeatures& s) const {
    J o = object();
    o["stage"] = s.stage;
    o["progress_pct"] = s.progress_pct;
    return tagged("ExtractingFeatures", std::move(o));
  }
  J operator()(const stage::RunningDtw& s) const {
    J o = object();
    o["progress_pct"] = s.progress_pct;
    return tagged("RunningDtw", std::move(o));
  }
  J operator()(const stage::Completed& s) const {
    J o = object();
    o["overall_pct"] = s.overall_pct;
    return tagged("Completed", std::move(o));
  }
  // Wraps the members under the stage's name: a RunningDtw stage at 40 becomes {"RunningDtw":
  // {"progress_pct": 40}}.
  static J tagged(const char* name, J members) {
    J o = object();
    o[name] = std::move(members);
    return o;
  }
};

}  // namespace

ReportJson to_json_value(const TimestampWindow& w) {
  J o = object();
  o["track_a_start_sec"] = w.track_a_start_sec;
  o["track_a_end_sec"] = w.track_a_end_sec;
  o["track_b_start_sec"] = w.track_b_start_sec;
  o["track_b_end_sec"] = w.track_b_end_sec;
  // The window's 0 to 1 `similarity` is not written. For windows made by candidate_window it is
  // this percentage divided by 100.
  o["window_similarity_pct"] = w.window_similarity_pct;
  o["formatted_range"] = w.formatted_range;
  o["semitone_shift"] = w.semitone_shift;
  return o;
}

ReportJson to_json_value(const SimilarityReport& r) {
  J o = object();
  // The calibrated score that is shown to the user; overall_similarity_pct below is the blended
  // value it was calculated from.
  o["quaverly_score_pct"] = r.quaverly_score_pct;
  o["quaverly_verdict_label"] = r.quaverly_verdict_label;
  o["quaverly_explanation"] = r.quaverly_explanation;
  o["overall_similarity_pct"] = r.overall_similarity_pct;
  o["harmonic"] = harmonic(r.harmonic);
  o["timbre"] = timbre(r.timbre);
  o["rhythm"] = rhythm(r.rhythm);
  o["melody"] = melody(r.melody);
  o["sample"] = sample(r.sample);
  o["track_a_meta"] = metadata(r.track_a_meta);
  o["track_b_meta"] = metadata(r.track_b_meta);
  // Repeats the first candidate window when there is one; otherwise it holds the plan's alignment
  // window, and candidate_windows is empty.
  o["peak_overlap_window"] = to_json_value(r.peak_overlap_window);
  J windows = J::array();
  for (const auto& w : r.candidate_windows) windows.push_back(to_json_value(w));
  o["candidate_windows"] = std::move(windows);
  o["visual"] = visual(r.visual);
  o["segments_track_a"] = segment_list(r.segments_track_a);
  o["segments_track_b"] = segment_list(r.segments_track_b);
  // The clips' audio is not part of this JSON, only whether both clips exist and, below, their
  // alignment offset.
  o["has_overlap_audio"] = r.has_overlap_audio;
  o["semitone_shift"] = r.semitone_shift;
  o["sync_alignment_ms"] = r.sync_alignment_ms;
  o["musicological_summary"] = r.musicological_summary;
  o["legal_disclaimer"] = r.legal_disclaimer;
  return o;
}

ReportJson to_json_value(const PipelineProgress& p) {
  J o = object();
  // The variant's active stage picks the matching StageJson overload.
  o["stage"] = std::visit(StageJson{}, p.stage);
  o["message"] = p.message;
  o["pct"] = p.pct;
  return o;
}

std::string dump_json(const ReportJson& value) {
  // The -1 gives compact output on one line, and `false` leaves non-ASCII characters as UTF-8. The
  // `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw; a file name may hold such bytes. NaN and infinite numbers are written as null, since
  // JSON has no form for them.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string report_json(const SimilarityReport& report) { return dump_json(to_json_value(report)); }

std::string progress_json(const PipelineProgress& progress) { return dump_json(to_json_value(progress)); }

}  // namespace quaverly
