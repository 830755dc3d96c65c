// WebAssembly entry points of the folder check's CSV report, so the page
// writes it by the engine's own rules: the header of a reference name, and
// one line from a file name with either the report JSON the page received
// or the error that file ended with.
#include <emscripten/emscripten.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quaverly/comparison/batch.hpp"
#include "quaverly/comparison/report_json.hpp"
#include "text_handle.hpp"

namespace {

constexpr const char* kReportUnreadable = "The comparison report could not be read.";

using Json = quaverly::ReportJson;

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The report writes a float that is not finite as null.
std::optional<float> number(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return std::numeric_limits<float>::quiet_NaN();
  if (!value->is_number()) return std::nullopt;
  return value->get<float>();
}

std::optional<float> number_in(const Json& report, const char* group, const char* name) {
  const Json* g = member(report, group);
  return g == nullptr ? std::nullopt : number(member(*g, name));
}

// Only the members a row reads, each checked for its type before it is
// read: the module is built without exceptions.
std::optional<quaverly::SimilarityReport> report_of(std::string_view text) {
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  quaverly::SimilarityReport r;

  const Json* verdict = member(j, "quaverly_verdict_label");
  const Json* windows = member(j, "candidate_windows");
  const Json* sample = member(j, "sample");
  const Json* detected = sample == nullptr ? nullptr : member(*sample, "detected");
  if (verdict == nullptr || !verdict->is_string() || windows == nullptr || !windows->is_array() ||
      detected == nullptr || !detected->is_boolean()) {
    return std::nullopt;
  }
  r.quaverly_verdict_label = verdict->get_ref<const std::string&>();
  r.sample.detected = detected->get<bool>();

  const auto score = number(member(j, "quaverly_score_pct"));
  const auto harmony = number_in(j, "harmonic", "harmonic_match_pct");
  const auto melody = number_in(j, "melody", "melody_match_pct");
  const auto sound = number_in(j, "timbre", "texture_match_pct");
  const auto rhythm = number_in(j, "rhythm", "pattern_match_pct");
  if (!score || !harmony || !melody || !sound || !rhythm) return std::nullopt;
  r.quaverly_score_pct = *score;
  r.harmonic.harmonic_match_pct = *harmony;
  r.melody.melody_match_pct = *melody;
  r.timbre.texture_match_pct = *sound;
  r.rhythm.pattern_match_pct = *rhythm;

  if (!windows->empty()) {
    const Json& w = windows->front();
    const auto a0 = number(member(w, "track_a_start_sec"));
    const auto a1 = number(member(w, "track_a_end_sec"));
    const auto b0 = number(member(w, "track_b_start_sec"));
    const auto b1 = number(member(w, "track_b_end_sec"));
    if (!a0 || !a1 || !b0 || !b1) return std::nullopt;
    quaverly::TimestampWindow first;
    first.track_a_start_sec = *a0;
    first.track_a_end_sec = *a1;
    first.track_b_start_sec = *b0;
    first.track_b_end_sec = *b1;
    r.candidate_windows.push_back(first);
  }
  return r;
}

}  // namespace

extern "C" {

// The two header lines; valid until the next call.
EMSCRIPTEN_KEEPALIVE const char* quaverly_batch_csv_header(const char* reference_name) {
  static std::string header;
  header = quaverly::batch_csv_header(reference_name == nullptr ? "" : reference_name);
  return header.c_str();
}

// One row's line (its text in the handle's json slot). A file that failed
// passes its error and no report; a report without the members a row reads
// is a failure.
EMSCRIPTEN_KEEPALIVE Text* quaverly_batch_csv_line(const char* file, const char* report_json, const char* error) {
  const std::string name = file == nullptr ? "" : file;
  if (error != nullptr) return new Text{"", quaverly::batch_csv_line(quaverly::batch_error_row(name, error))};
  const auto report = report_of(report_json == nullptr ? "" : report_json);
  if (!report) return new Text{kReportUnreadable, ""};
  return new Text{"", quaverly::batch_csv_line(quaverly::batch_row(name, *report))};
}

}  // extern "C"
