/*
 * Turns finished comparisons into the text of a CSV table. File names are first sifted by
 * extension; then each file yields one BatchRow, filled from its report or, if it failed, from an
 * error message. Rows become lines below a two-line header, in the order given, so header and line
 * must keep the same column order.
 */
#include "quaverly/comparison/batch.hpp"

#include "quaverly/comparison/narrative.hpp"

#include <cmath>
#include <cstdio>

#include "quaverly/signal/utf8.hpp"

namespace quaverly {
namespace {

// "m:ss" of whole seconds, cut toward zero.
std::string m_ss(float secs) {
  // The test comes before the cast because converting NaN or infinity to an integer is undefined.
  // 75.9 becomes 75 and prints as 1:15.
  const long whole = std::isfinite(secs) && secs > 0.0f ? static_cast<long>(secs) : 0;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", whole / 60, whole % 60);
  return buf;
}

// A spreadsheet reads a cell that starts with one of these as a formula
// (a file named "=cmd|calc!A1.wav" would run); an apostrophe in front makes
// it text, shown as written.
bool reads_as_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

std::string quoted(std::string_view text) {
  std::string out = reads_as_formula(text) ? "\"'" : "\"";
  for (char c : valid_utf8(text)) {
    // A quote inside a cell is doubled, so a"b is written as "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}


}  // namespace

bool is_batch_audio_file(std::string_view name) {
  // The last dot decides, so "mix.wav.txt" is refused; a name without a dot is too.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  // Lowers ASCII letters only, whatever the locale: "Song.FLAC" passes.
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* ok : {"wav", "mp3", "flac", "m4a", "aac", "ogg", "oga", "opus"}) {
    if (ext == ok) return true;
  }
  return false;
}

BatchRow batch_row(std::string file, const SimilarityReport& report) {
  BatchRow row;
  row.file = std::move(file);
  row.verdict = report.quaverly_verdict_label;
  if (!report.candidate_windows.empty()) {
    const TimestampWindow& w = report.candidate_windows.front();
    row.closest_passage = "A " + m_ss(w.track_a_start_sec) + "-" + m_ss(w.track_a_end_sec) + " / B " +
                          m_ss(w.track_b_start_sec) + "-" + m_ss(w.track_b_end_sec);
  }
  row.score = report.quaverly_score_pct;
  row.harmony = report.harmonic.harmonic_match_pct;
  row.melody = report.melody.melody_match_pct;
  row.sound = report.timbre.texture_match_pct;
  row.rhythm = report.rhythm.pattern_match_pct;
  row.shared_recording = report.sample.detected;
  return row;
}

// Scores keep BatchRow's defaults; the error cell tells why.
BatchRow batch_error_row(std::string file, std::string error) {
  BatchRow row;
  row.file = std::move(file);
  row.error = std::move(error);
  return row;
}

std::string batch_csv_header(std::string_view reference_name) {
  return "reference," + quoted(reference_name) + "\n" +
         "file,quaverly_score,verdict,harmony,melody,sound,rhythm,shared_recording,closest_passage,error\n";
}

// Numbers and the true/false cell go unquoted; a missing error gives an empty quoted cell.
std::string batch_csv_line(const BatchRow& r) {
  return quoted(r.file) + "," + fixed_text(r.score, 1) + "," + quoted(r.verdict) + "," + fixed_text(r.harmony, 1) + "," +
         fixed_text(r.melody, 1) + "," + fixed_text(r.sound, 1) + "," + fixed_text(r.rhythm, 1) + "," +
         (r.shared_recording ? "true" : "false") + "," + quoted(r.closest_passage) + "," +
         quoted(r.error.value_or("")) + "\n";
}

std::string batch_csv(std::string_view reference_name, const std::vector<BatchRow>& rows) {
  std::string out = batch_csv_header(reference_name);
  for (const BatchRow& r : rows) out += batch_csv_line(r);
  return out;
}

}  // namespace quaverly
