// WebAssembly entry points of the engine worker's comparison: measuring a
// track, its record in the helpers' binary encoding, planning, one job,
// finishing, and the saved state that the clips and fingerprint jobs read.
// Buffers are handles to byte vectors in module memory, so a file enters
// once and moves into the engine without another copy. Progress records go
// to Module.onProgress as JSON text while the engine works.
#include <emscripten/emscripten.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/comparison/compare.hpp"
#include "quaverly/comparison/encoding.hpp"
#include "quaverly/comparison/narrative.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/comparison/report_json.hpp"
#include "quaverly/features/fingerprint.hpp"
#include "quaverly/matching/cohort.hpp"
#include "quaverly/signal/wav.hpp"
#include "text_handle.hpp"

EM_JS(void, quaverly_post_progress, (const char* json), {
  if (Module["onProgress"]) Module["onProgress"](UTF8ToString(json));
});

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Track {
  std::string error;
  quaverly::TrackFeatures features;
};

struct Comparison {
  quaverly::ComparisonPlan plan;
  std::vector<std::optional<quaverly::HelperJobResult>> results;
  std::optional<quaverly::OverlapClips> clips;  // made while helpers run the other jobs
};

// What the clips and fingerprint jobs need of the last comparison.
struct Saved {
  std::vector<float> a;
  std::vector<float> b;
  std::vector<quaverly::TimestampWindow> windows;
  float tempo_a_bpm = 0.0f;
  float tempo_b_bpm = 0.0f;
};

// The five clips, in kClipNames order.
struct ClipFiles {
  std::string error;
  std::array<Bytes, 5> wavs;
};

struct Outcome {
  std::string error;
  std::string report_json;
  ClipFiles clips;
  Saved* saved = nullptr;
  ~Outcome() { delete saved; }
};

std::optional<quaverly::ReferenceSet>& cohort() {
  static std::optional<quaverly::ReferenceSet> set;
  return set;
}

void post_progress(const quaverly::PipelineProgress& p) { quaverly_post_progress(quaverly::progress_json(p).c_str()); }

ClipFiles clip_files(const quaverly::OverlapClips& clips) {
  ClipFiles out;
  const auto samples = quaverly::clip_samples(clips);
  for (std::size_t i = 0; i < samples.size(); ++i) out.wavs[i] = quaverly::wav_s16_mono(*samples[i]);
  return out;
}

std::optional<std::vector<std::uint8_t>> stem(const Bytes* bytes) {
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

}  // namespace

extern "C" {

// Byte buffers: made empty of a size for the caller to fill, or answered.
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_bytes_new(std::size_t size) { return new Bytes(size); }
EMSCRIPTEN_KEEPALIVE std::uint8_t* quaverly_bytes_data(Bytes* b) { return b->data(); }
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_bytes_size(const Bytes* b) { return b->size(); }
EMSCRIPTEN_KEEPALIVE void quaverly_bytes_free(Bytes* b) { delete b; }

// Decodes and measures a file; takes the file's buffer (freed here, as soon
// as it is decoded). Never null: a failure is a track whose error is set.
// `sha256_hex` is the file's digest when the host has it already (the
// browser's own hash is several times faster than ours), or empty.
EMSCRIPTEN_KEEPALIVE Track* quaverly_track_measure(Bytes* file, const char* extension, const char* label,
                                                   const char* sha256_hex) {
  Bytes bytes = std::move(*file);
  delete file;
  auto measured = quaverly::measure_track(std::move(bytes), extension, label, {}, sha256_hex);
  if (!measured.ok()) return new Track{measured.error(), {}};
  return new Track{"", std::move(measured.value().features)};
}

// A record from a helper, without samples (quaverly_track_samples_resize
// makes room for them). An undecodable record is a track whose error is set.
EMSCRIPTEN_KEEPALIVE Track* quaverly_track_decode(const Bytes* encoded) {
  auto decoded = quaverly::decode_features(*encoded);
  if (!decoded.ok()) return new Track{decoded.error(), {}};
  return new Track{"", std::move(decoded.value())};
}

EMSCRIPTEN_KEEPALIVE const char* quaverly_track_error(const Track* t) { return t->error.c_str(); }
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_track_encode(const Track* t) {
  return new Bytes(quaverly::encode_features(t->features));
}
EMSCRIPTEN_KEEPALIVE float* quaverly_track_samples_resize(Track* t, std::size_t count) {
  t->features.samples.assign(count, 0.0f);
  return t->features.samples.data();
}
EMSCRIPTEN_KEEPALIVE const float* quaverly_track_samples(const Track* t) { return t->features.samples.data(); }
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_track_sample_count(const Track* t) { return t->features.samples.size(); }
EMSCRIPTEN_KEEPALIVE void quaverly_track_free(Track* t) { delete t; }

// Runs one encoded job on two encoded records (a helper's work). Null when
// the job or a record does not decode.
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_job_run(const Bytes* job, const Bytes* a, const Bytes* b) {
  auto decoded_job = quaverly::decode_job(*job);
  if (!decoded_job.ok()) return nullptr;
  auto fa = quaverly::decode_features(*a);
  if (!fa.ok()) return nullptr;
  auto fb = quaverly::decode_features(*b);
  if (!fb.ok()) return nullptr;
  return new Bytes(quaverly::encode_job_result(quaverly::run_job(decoded_job.value(), fa.value(), fb.value())));
}

// The comparison's light steps and its job list (posts 60, 70 and 75).
EMSCRIPTEN_KEEPALIVE Comparison* quaverly_comparison_plan(const char* name_a, const Track* a, const char* name_b,
                                                          const Track* b) {
  auto* c = new Comparison;
  c->plan = quaverly::plan_comparison(name_a, a->features, name_b, b->features, post_progress);
  c->results.resize(c->plan.jobs.size());
  return c;
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_comparison_job_count(const Comparison* c) { return c->plan.jobs.size(); }
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_comparison_job(const Comparison* c, std::size_t i) {
  return new Bytes(quaverly::encode_job(c->plan.jobs.at(i)));
}
EMSCRIPTEN_KEEPALIVE int quaverly_comparison_has_result(const Comparison* c, std::size_t i) {
  return c->results.at(i).has_value() ? 1 : 0;
}
// Runs job i here and keeps its result.
EMSCRIPTEN_KEEPALIVE void quaverly_comparison_run_job(Comparison* c, std::size_t i, const Track* a, const Track* b) {
  c->results.at(i) = quaverly::run_job(c->plan.jobs.at(i), a->features, b->features);
}
// Keeps a helper's encoded result for job i; 0 when it does not decode.
EMSCRIPTEN_KEEPALIVE int quaverly_comparison_set_result(Comparison* c, std::size_t i, const Bytes* result) {
  auto decoded = quaverly::decode_job_result(*result);
  if (!decoded.ok()) return 0;
  c->results.at(i) = std::move(decoded.value());
  return 1;
}
// Makes the peak window's clips as soon as the passage jobs' results are
// in, while helpers still run the other jobs; the finish then uses them and
// gives the same report. 1 when this call made them.
EMSCRIPTEN_KEEPALIVE int quaverly_comparison_clips_early(Comparison* c, const Track* a, const Track* b) {
  if (c->clips) return 0;
  const auto request = quaverly::clip_request(c->plan, a->features, b->features, c->results);
  if (!request) return 0;
  c->clips = quaverly::make_clips(a->features, b->features, *request);
  return 1;
}
EMSCRIPTEN_KEEPALIVE void quaverly_comparison_free(Comparison* c) { delete c; }

// The report and the clips of its peak window (posts 93 and 100). Vocal
// stems may be null. On success the tracks' samples move into the saved
// state, so the tracks are spent either way.
EMSCRIPTEN_KEEPALIVE Outcome* quaverly_comparison_finish(Comparison* c, Track* a, Track* b, const Bytes* vocals_a,
                                                         const Bytes* vocals_b) {
  auto* out = new Outcome;
  std::vector<quaverly::HelperJobResult> results;
  results.reserve(c->results.size());
  for (const auto& r : c->results) {
    if (!r) {
      out->error = quaverly::kIncompleteAnalysis;
      return out;
    }
    results.push_back(*r);
  }
  const quaverly::VocalStems stems{stem(vocals_a), stem(vocals_b)};
  const quaverly::ReferenceSet* set = cohort() ? &*cohort() : nullptr;
  auto finished = c->clips ? quaverly::finish_comparison(c->plan, a->features, b->features, results, stems, set,
                                                         post_progress, *std::exchange(c->clips, std::nullopt))
                           : quaverly::finish_comparison(c->plan, a->features, b->features, results, stems, set,
                                                         post_progress);
  if (!finished.ok()) {
    out->error = finished.error();
    return out;
  }
  const quaverly::SimilarityReport& report = finished->report;
  out->report_json = quaverly::report_json(report);
  out->clips = clip_files(finished->clips);
  out->saved = new Saved{std::move(a->features.samples), std::move(b->features.samples), report.candidate_windows,
                         report.rhythm.bpm_track_a, report.rhythm.bpm_track_b};
  return out;
}
EMSCRIPTEN_KEEPALIVE const char* quaverly_outcome_error(const Outcome* o) { return o->error.c_str(); }
EMSCRIPTEN_KEEPALIVE const char* quaverly_outcome_report(const Outcome* o) { return o->report_json.c_str(); }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* quaverly_outcome_clip(const Outcome* o, std::size_t i) {
  return o->clips.wavs.at(i).data();
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_outcome_clip_size(const Outcome* o, std::size_t i) {
  return o->clips.wavs.at(i).size();
}
// The saved state passes to the caller (null after a failure).
EMSCRIPTEN_KEEPALIVE Saved* quaverly_outcome_take_saved(Outcome* o) { return std::exchange(o->saved, nullptr); }
EMSCRIPTEN_KEEPALIVE void quaverly_outcome_free(Outcome* o) { delete o; }

// The clips of candidate window `index` of the saved comparison.
EMSCRIPTEN_KEEPALIVE ClipFiles* quaverly_saved_clips(const Saved* s, std::uint32_t index) {
  if (index >= s->windows.size()) return new ClipFiles{"That passage is not available.", {}};
  const quaverly::TimestampWindow& w = s->windows[index];
  const quaverly::ClipWindow window{w.track_a_start_sec, w.track_a_end_sec, w.track_b_start_sec, w.track_b_end_sec};
  return new ClipFiles(
      clip_files(quaverly::make_overlap_clips(s->a, s->b, window, w.semitone_shift, s->tempo_a_bpm, s->tempo_b_bpm)));
}
EMSCRIPTEN_KEEPALIVE const char* quaverly_clip_files_error(const ClipFiles* c) { return c->error.c_str(); }
EMSCRIPTEN_KEEPALIVE const std::uint8_t* quaverly_clip_files_wav(const ClipFiles* c, std::size_t i) {
  return c->wavs.at(i).data();
}
EMSCRIPTEN_KEEPALIVE std::size_t quaverly_clip_files_wav_size(const ClipFiles* c, std::size_t i) {
  return c->wavs.at(i).size();
}
EMSCRIPTEN_KEEPALIVE void quaverly_clip_files_free(ClipFiles* c) { delete c; }

// Both saved tracks' fingerprints as {"a":...,"b":...}, or a failure.
EMSCRIPTEN_KEEPALIVE Text* quaverly_saved_fingerprints(const Saved* s) {
  const auto fa = quaverly::fingerprint(s->a);
  if (!fa.ok()) return new Text{fa.error(), ""};
  const auto fb = quaverly::fingerprint(s->b);
  if (!fb.ok()) return new Text{fb.error(), ""};
  return new Text{"", "{\"a\":" + fingerprint_json(fa.value()) + ",\"b\":" + fingerprint_json(fb.value()) + "}"};
}
EMSCRIPTEN_KEEPALIVE void quaverly_saved_free(Saved* s) { delete s; }

// The reference chord-path set, kept for the module's lifetime; 0 when the
// file is damaged (the comparison then runs without it).
EMSCRIPTEN_KEEPALIVE int quaverly_cohort_load(const Bytes* file) {
  auto set = quaverly::load_cohort(*file);
  if (!set.ok()) return 0;
  cohort() = std::move(set.value());
  return 1;
}
EMSCRIPTEN_KEEPALIVE int quaverly_cohort_loaded() { return cohort() ? 1 : 0; }

// The engine's own progress records for the steps the worker runs: 0
// measuring A alone, 1 measuring B alone, 2 measuring both at once, 3 A
// measured while B goes on, 4 `done` of `all` jobs finished. JSON text,
// valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* quaverly_progress_record(int kind, std::uint32_t done, std::uint32_t all) {
  static std::string json;
  switch (kind) {
    case 0: json = quaverly::progress_json(quaverly::progress_measuring_track_a()); break;
    case 1: json = quaverly::progress_json(quaverly::progress_measuring_track_b()); break;
    case 2: json = quaverly::progress_json(quaverly::progress_measuring_both()); break;
    case 3: json = quaverly::progress_json(quaverly::progress_track_a_measured()); break;
    default: json = quaverly::progress_json(quaverly::progress_job_finished(done, all)); break;
  }
  return json.c_str();
}

}  // extern "C"
