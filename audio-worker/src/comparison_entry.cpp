// WebAssembly entry points of the engine worker's comparison: one
// comparison run by the engine's driver here, its helpers' side (measuring a
// track, its record in the binary encoding, one job), and the saved state
// that the clips and fingerprint jobs read. Buffers are handles to byte
// vectors in module memory, so a file enters once and moves into the engine
// without another copy. Progress records go to Module.onProgress as JSON
// text while the engine works; a track's file is asked of Module.onFile
// only when it is measured here.
#include <emscripten/emscripten.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "quaverly/comparison/clips.hpp"
#include "quaverly/comparison/driver.hpp"
#include "quaverly/comparison/encoding.hpp"
#include "quaverly/comparison/report_json.hpp"
#include "quaverly/features/fingerprint.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/matching/cohort.hpp"
#include "quaverly/signal/digest.hpp"
#include "quaverly/signal/wav.hpp"
#include "text_handle.hpp"

EM_JS(void, quaverly_post_progress, (const char* json), {
  if (Module["onProgress"]) Module["onProgress"](UTF8ToString(json));
});
// Track `which`'s file (0 A, 1 B), copied into module memory.
EM_JS(double, quaverly_host_file_size, (int which), { return Module["onFile"](which).length; });
EM_JS(void, quaverly_host_file_copy, (int which, std::uint8_t* out), { HEAPU8.set(Module["onFile"](which), out); });

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Track {
  std::string error;
  quaverly::TrackFeatures features;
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

}  // namespace

// The last track A a worker measured, by its file's digest and extension: a
// folder check compares one reference with file after file, and measures it
// once.
struct KeptTrack {
  std::string key;
  std::optional<quaverly::TrackFeatures> features;
};

namespace {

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

Bytes host_file(int which) {
  Bytes bytes(static_cast<std::size_t>(quaverly_host_file_size(which)));
  quaverly_host_file_copy(which, bytes.data());
  return bytes;
}

// One comparison in this worker. Without helpers every step of the driver
// runs here; with them, the measurements and jobs go out as requests that
// the worker posts to its helpers, and their answers come back here. A
// request whose helper died or answered nonsense runs here.
class Run {
 public:
  enum class Step { waiting, out, lost, done };
  enum Advance { wait_for_answer = 0, again = 1, finished = 2 };

  Run(quaverly::ComparisonInput input, bool helpers, KeptTrack& kept, std::string kept_key)
      : helpers_(helpers),
        kept_(kept),
        kept_key_(std::move(kept_key)),
        a_was_kept_(input.a.measured != nullptr),
        driver_(std::move(input), helpers,
                {post_progress, [this](const quaverly::StageTime& t) { timings_.push_back({{"stage", t.stage}, {"ms", t.ms}}); }}) {
    state_.assign(driver_.steps().size(), Step::waiting);
    driver_.start();
  }

  // Queues the requests whose steps are ready (then `again`, for the host
  // to post them first), or runs one ready step here (`again`), or says
  // that only an answer can move the comparison on, or that it is done.
  Advance advance() {
    if (done_) return finished;
    const auto steps = driver_.steps();
    // A failed track ends the comparison, track A's failure first, as when
    // the tracks are measured one after the other.
    if (driver_.failed() && state_[0] == Step::done) {
      run_here(steps.size() - 1);
      return finished;
    }
    bool queued = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (state_[i] != Step::waiting || !ready(i) || !remote(steps[i])) continue;
      state_[i] = Step::out;
      requests_.push_back(i);
      queued = true;
    }
    if (queued) return again;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const bool here = state_[i] == Step::lost || (state_[i] == Step::waiting && !remote(steps[i]));
      if (!here || !ready(i)) continue;
      run_here(i);
      return done_ ? finished : again;
    }
    return wait_for_answer;
  }

  // The next request for a helper: its step, or -1.
  int next_request() {
    if (requests_.empty()) return -1;
    const std::size_t step = requests_.front();
    requests_.pop_front();
    return static_cast<int>(step);
  }
  // 0 and 1: track A's or B's file to measure; 2: a job.
  int request_kind(std::size_t step) const {
    switch (driver_.steps()[step].kind) {
      case quaverly::DriverStep::Kind::measure_a: return 0;
      case quaverly::DriverStep::Kind::measure_b: return 1;
      default: return 2;
    }
  }
  Bytes request_job(std::size_t step) const { return quaverly::encode_job(driver_.job(driver_.steps()[step].job)); }
  // A track's record in the encoding that jobs carry, made once.
  const Bytes& record(bool a) {
    auto& record = records_[a ? 0 : 1];
    if (!record) record = quaverly::encode_features(*driver_.track(a));
    return *record;
  }

  // A helper's answers. A record or result that does not decode leaves
  // the step to run here.
  float* pcm(std::size_t count) {
    pcm_.assign(count, 0.0f);
    return pcm_.data();
  }
  bool track_answer(std::size_t step, const Bytes& encoded) {
    auto decoded = quaverly::decode_features(encoded);
    if (!decoded.ok()) return lose(step);
    decoded.value().samples = std::move(pcm_);
    const bool a = request_kind(step) == 0;
    records_[a ? 0 : 1] = encoded;
    driver_.set_track(a, std::move(decoded.value()));
    state_[step] = Step::done;
    return true;
  }
  void track_failed(std::size_t step, std::string message) {
    driver_.set_track(request_kind(step) == 0, quaverly::Failure{std::move(message)});
    state_[step] = Step::done;
  }
  bool job_answer(std::size_t step, const Bytes& encoded) {
    auto decoded = quaverly::decode_job_result(encoded);
    if (!decoded.ok()) return lose(step);
    driver_.set_job_result(driver_.steps()[step].job, std::move(decoded.value()));
    state_[step] = Step::done;
    return true;
  }
  bool lose(std::size_t step) {
    if (state_[step] == Step::out) state_[step] = Step::lost;
    return false;
  }

  Outcome* take_outcome() { return std::exchange(outcome_, nullptr); }
  std::string timings() const { return timings_.dump(); }
  ~Run() { delete outcome_; }

 private:
  bool ready(std::size_t i) const {
    for (const std::size_t before : driver_.steps()[i].after) {
      if (state_[before] != Step::done) return false;
    }
    return true;
  }
  bool remote(const quaverly::DriverStep& step) const {
    using Kind = quaverly::DriverStep::Kind;
    if (!helpers_ || driver_.failed()) return false;
    if (step.kind == Kind::measure_a) return !a_was_kept_;
    return step.kind == Kind::measure_b || step.kind == Kind::job;
  }

  void run_here(std::size_t i) {
    driver_.run(i);
    state_[i] = Step::done;
    if (driver_.steps()[i].kind == quaverly::DriverStep::Kind::finish) finish();
  }

  void finish();

  bool helpers_;
  KeptTrack& kept_;
  std::string kept_key_;
  bool a_was_kept_;
  quaverly::ComparisonDriver driver_;
  std::vector<Step> state_;
  std::deque<std::size_t> requests_;
  std::vector<float> pcm_;
  std::array<std::optional<Bytes>, 2> records_;
  nlohmann::json timings_ = nlohmann::json::array();
  Outcome* outcome_ = nullptr;
  bool done_ = false;
};

void Run::finish() {
  done_ = true;
  outcome_ = new Outcome;
  // Track A measured here is kept for the next comparison, even when B
  // failed.
  if (!a_was_kept_ && driver_.track(true) != nullptr) {
    kept_.key = kept_key_;
    kept_.features = driver_.take_track(true);
  }
  const auto& output = driver_.output();
  if (!output.ok()) {
    outcome_->error = output.error();
    return;
  }
  const quaverly::SimilarityReport& report = output->report;
  outcome_->report_json = quaverly::report_json(report);
  outcome_->clips = clip_files(output->clips);
  outcome_->saved = new Saved{kept_.features->samples, driver_.take_track(false).samples, report.candidate_windows,
                              report.rhythm.bpm_track_a, report.rhythm.bpm_track_b};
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

EMSCRIPTEN_KEEPALIVE const char* quaverly_track_error(const Track* t) { return t->error.c_str(); }
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_track_encode(const Track* t) {
  return new Bytes(quaverly::encode_features(t->features));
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

// What a worker keeps from one comparison to the next.
EMSCRIPTEN_KEEPALIVE KeptTrack* quaverly_kept_new() { return new KeptTrack; }
EMSCRIPTEN_KEEPALIVE void quaverly_kept_free(KeptTrack* k) { delete k; }

// One comparison of files named `name_a` and `name_b`, their digests in
// lower-case hex when the host has them (empty otherwise). `helpers`: the
// host posts the measurements and jobs to helpers (two or more). Vocal
// stems may be null. `kept` outlives the run. Posts its first progress
// record.
EMSCRIPTEN_KEEPALIVE Run* quaverly_run_new(const char* name_a, const char* sha256_a, const char* name_b,
                                           const char* sha256_b, const Bytes* vocals_a, const Bytes* vocals_b,
                                           int helpers, KeptTrack* kept) {
  quaverly::ComparisonInput input;
  input.a.name = name_a;
  input.a.sha256_hex = sha256_a;
  input.a.load = [] { return host_file(0); };
  input.b.name = name_b;
  input.b.sha256_hex = sha256_b;
  input.b.load = [] { return host_file(1); };
  // Track A's key needs its digest before anything is measured.
  if (input.a.sha256_hex.empty()) {
    input.a.bytes = host_file(0);
    input.a.sha256_hex = quaverly::sha256_hex(input.a.bytes);
  }
  std::string key = input.a.sha256_hex + "." + quaverly::extension_hint(input.a.name);
  if (kept->features && kept->key == key) input.a.measured = &*kept->features;
  input.stems = {stem(vocals_a), stem(vocals_b)};
  input.cohort = cohort() ? &*cohort() : nullptr;
  input.clips = quaverly::ClipMode::all;
  return new Run(std::move(input), helpers != 0, *kept, std::move(key));
}
// 0: wait for a helper's answer; 1: post the new requests, then call
// again; 2: done (quaverly_run_outcome).
EMSCRIPTEN_KEEPALIVE int quaverly_run_advance(Run* r) { return r->advance(); }
// The next request's step, or -1; its kind: 0 and 1 track A's or B's file
// to measure, 2 a job (its encoding, and both tracks' records).
EMSCRIPTEN_KEEPALIVE int quaverly_run_next_request(Run* r) { return r->next_request(); }
EMSCRIPTEN_KEEPALIVE int quaverly_run_request_kind(const Run* r, std::size_t step) { return r->request_kind(step); }
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_run_request_job(const Run* r, std::size_t step) {
  return new Bytes(r->request_job(step));
}
EMSCRIPTEN_KEEPALIVE Bytes* quaverly_run_record(Run* r, int a) { return new Bytes(r->record(a != 0)); }
// A helper's measured track: room for its samples first, then its record;
// 0 when the record does not decode (the track is then measured here).
EMSCRIPTEN_KEEPALIVE float* quaverly_run_pcm(Run* r, std::size_t count) { return r->pcm(count); }
EMSCRIPTEN_KEEPALIVE int quaverly_run_track(Run* r, std::size_t step, const Bytes* features) {
  return r->track_answer(step, *features) ? 1 : 0;
}
// A helper's failure text for a track.
EMSCRIPTEN_KEEPALIVE void quaverly_run_track_failed(Run* r, std::size_t step, const char* message) {
  r->track_failed(step, message);
}
// A helper's job result; 0 when it does not decode (the job then runs here).
EMSCRIPTEN_KEEPALIVE int quaverly_run_result(Run* r, std::size_t step, const Bytes* result) {
  return r->job_answer(step, *result) ? 1 : 0;
}
// A request whose helper died: it runs here.
EMSCRIPTEN_KEEPALIVE void quaverly_run_lost(Run* r, std::size_t step) { r->lose(step); }
// When done: the report and clips, or the failure (the caller frees it).
EMSCRIPTEN_KEEPALIVE Outcome* quaverly_run_outcome(Run* r) { return r->take_outcome(); }
// The stages' wall times as [{"stage":...,"ms":...}], valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* quaverly_run_timings(const Run* r) {
  static std::string json;
  json = r->timings();
  return json.c_str();
}
EMSCRIPTEN_KEEPALIVE void quaverly_run_free(Run* r) { delete r; }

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
  return new ClipFiles(
      clip_files(quaverly::make_overlap_clips(s->a, s->b, w, w.semitone_shift, s->tempo_a_bpm, s->tempo_b_bpm)));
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

}  // extern "C"
