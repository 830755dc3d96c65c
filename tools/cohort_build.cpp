/*
 * Turns bar-by-bar chord text into one chord template per beat, and a list of songs into the
 * encoded cohort. parse_annotation expands phrases into timed beats that carry chord labels, and
 * chord_template turns a label into a frame by way of chord_pitch_classes. select_songs uses that
 * pair as a filter and passes over songs that do not parse or render, while build_cohort runs the
 * same pair on the chosen set and stops at the first failure. Errors travel as Failure values, and
 * the constant quality table is the only state that outlives a call.
 */
#include "cohort_build.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "quaverly/matching/cohort.hpp"

namespace quaverly::cohort_build {
namespace {

// The result is a view into the caller's text, as are the pieces from split_words and split_lines,
// so that text must outlive them.
std::string_view trim(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A run of blanks counts as one separator, so no word is empty and a blank string gives an empty
// list.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The test is <= so that the text after a final newline still counts as a line: "a\n" gives "a"
  // and "", and an empty text gives one empty line. The loop ends because start moves past the
  // size once no newline is left.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

// The number must fill the whole string, with no blanks or plus sign around it. On failure out may
// still have changed: "12x" returns false with 12 in out.
bool parse_int(std::string_view s, int& out) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// strtod needs a terminated string, hence the copy. An empty string has to be refused by itself,
// since there the end pointer equals the start and would pass the length test.
bool parse_double(std::string_view s, double& out) {
  const std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(out);
}

// Beats in a bar of metre top/bottom: eighth-note metres count dotted
// quarters (6/8 has 2, 12/8 has 4).
bool metre_beats(std::string_view metre, int& beats) {
  const auto slash = metre.find('/');
  int top = 0, bottom = 0;
  if (slash == std::string_view::npos || !parse_int(trim(metre.substr(0, slash)), top) ||
      !parse_int(trim(metre.substr(slash + 1)), bottom) || top <= 0 || bottom <= 0) {
    return false;
  }
  // Integer division rounds top / 3 to the nearest whole number: 5/8 has 2 beats, 7/8 has 2 and
  // 8/8 has 3. The max keeps 1/8 at one beat instead of none.
  beats = bottom == 8 ? std::max(1, (top + 1) / 3) : top;
  return true;
}

// Semitones above the root of a major-scale degree with any number of leading flats or sharps.
// "b7" gives 11 - 1 = 10, and "9" wraps to the second degree an octave up, 2 + 12 = 14. A bad
// degree sets ok to false, and the 0 returned then has no meaning.
int degree_semitones(std::string_view degree, bool& ok) {
  int shift = 0;
  std::size_t i = 0;
  for (; i < degree.size() && (degree[i] == 'b' || degree[i] == '#'); ++i) shift += degree[i] == '#' ? 1 : -1;
  int number = 0;
  // The lower bound matters for the table lookup below: parse_int accepts negative numbers, which
  // would index before the start of kBase.
  ok = parse_int(degree.substr(i), number) && number >= 1 && number <= 15;
  if (!ok) return 0;
  static constexpr int kBase[7] = {0, 2, 4, 5, 7, 9, 11};
  return kBase[(number - 1) % 7] + 12 * ((number - 1) / 7) + shift;
}

// The remainder of a negative number is negative in C++, so 12 is added before the second one: -1
// becomes 11.
int pitch_class(int semitones) { return ((semitones % 12) + 12) % 12; }

// Intervals are semitones above the root and may pass 12, as the caller folds them. The empty name
// serves labels such as "C:(3,5)", where the listed degrees alone are added to the root.
// std::less<> lets a string_view be looked up without building a string.
const std::map<std::string, std::vector<int>, std::less<>>& qualities() {
  static const std::map<std::string, std::vector<int>, std::less<>> table = {
      {"maj", {0, 4, 7}},           {"min", {0, 3, 7}},           {"dim", {0, 3, 6}},
      {"aug", {0, 4, 8}},           {"maj7", {0, 4, 7, 11}},      {"min7", {0, 3, 7, 10}},
      {"7", {0, 4, 7, 10}},         {"dim7", {0, 3, 6, 9}},       {"hdim7", {0, 3, 6, 10}},
      {"minmaj7", {0, 3, 7, 11}},   {"maj6", {0, 4, 7, 9}},       {"min6", {0, 3, 7, 9}},
      {"9", {0, 4, 7, 10, 14}},     {"maj9", {0, 4, 7, 11, 14}},  {"min9", {0, 3, 7, 10, 14}},
      {"11", {0, 4, 7, 10, 14, 17}}, {"min11", {0, 3, 7, 10, 14, 17}},
      {"13", {0, 4, 7, 10, 14, 17, 21}}, {"maj13", {0, 4, 7, 11, 14, 17, 21}},
      {"min13", {0, 3, 7, 10, 14, 17, 21}}, {"sus2", {0, 2, 7}}, {"sus4", {0, 5, 7}},
      {"5", {0, 7}},                {"1", {0}},                   {"", {}},
  };
  return table;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failure{"Cannot read " + path.string() + "."};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 can be as plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A quote inside a quoted field is doubled, which parse_csv turns back into one. Fields without a
// comma, quote or newline stay as they are.
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Consumes the label from left to right: letter, accidentals, quality, degree list, bass. Whatever
// is left over makes it fail. "Bb:7/3" has root 11 - 1 = 10, its quality adds 2, 5 and 8, and the
// bass falls on 2 again, so the result is 2, 5, 8, 10. The set makes the classes unique and
// ascending.
Result<std::vector<int>> chord_pitch_classes(std::string_view chord) {
  const std::string label(chord);
  if (chord == "N") return std::vector<int>{};
  const auto fail = [&] { return Failure{"Unknown chord \"" + label + "\"."}; };
  static constexpr int kLetters[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  if (chord.empty() || chord[0] < 'A' || chord[0] > 'G') return fail();
  int root = kLetters[chord[0] - 'A'];
  std::size_t i = 1;
  for (; i < chord.size() && (chord[i] == 'b' || chord[i] == '#'); ++i) root += chord[i] == '#' ? 1 : -1;

  // Stands when there is no colon, so "C", "C/5" and "C(9)" are all built on a major triad. After
  // a colon the name is taken as written, even when it is empty.
  std::string_view quality = "maj";
  std::string_view degrees;
  std::string_view bass;
  std::string_view rest = chord.substr(i);
  if (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
    const auto q_end = rest.find_first_of("(/");
    quality = rest.substr(0, q_end);
    rest = q_end == std::string_view::npos ? std::string_view{} : rest.substr(q_end);
  }
  if (!rest.empty() && rest[0] == '(') {
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return fail();
    degrees = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  }
  if (!rest.empty() && rest[0] == '/') {
    bass = rest.substr(1);
    rest = {};
  }
  if (!rest.empty()) return fail();
  const auto q = qualities().find(quality);
  if (q == qualities().end()) return fail();

  std::set<int> classes{pitch_class(root)};
  for (const int s : q->second) classes.insert(pitch_class(root + s));
  std::size_t start = 0;
  // "()" adds nothing, but an empty entry within a list, as in "(3,)", reaches degree_semitones as
  // an empty string and fails the chord.
  while (!degrees.empty() && start <= degrees.size()) {
    auto end = degrees.find(',', start);
    if (end == std::string_view::npos) end = degrees.size();
    std::string_view d = trim(degrees.substr(start, end - start));
    // A star takes the degree away: "C:maj(*5)" leaves 0 and 4. Entries apply in order after the
    // quality's notes are in, and removing an absent class changes nothing.
    const bool remove = !d.empty() && d[0] == '*';
    if (remove) d.remove_prefix(1);
    bool ok = false;
    const int pc = pitch_class(root + degree_semitones(d, ok));
    if (!ok) return fail();
    if (remove) {
      classes.erase(pc);
    } else {
      classes.insert(pc);
    }
    start = end + 1;
  }
  // The bass is a degree counted from the root, not a note name. It goes in after the removals, so
  // a degree removed in the list comes back if it is the bass.
  if (!bass.empty()) {
    bool ok = false;
    const int s = degree_semitones(bass, ok);
    if (!ok) return fail();
    classes.insert(pitch_class(root + s));
  }
  return std::vector<int>(classes.begin(), classes.end());
}

Result<ChromaFrame> chord_template(std::string_view chord) {
  auto classes = chord_pitch_classes(chord);
  if (!classes.ok()) return Failure{classes.error()};
  ChromaFrame frame{};
  if (classes->empty()) return frame;
  // A triad gets three values of about 0.577, whose squares sum to 1. The return above keeps an
  // empty set from dividing by zero.
  const float v = 1.0f / std::sqrt(static_cast<float>(classes->size()));
  for (const int pc : classes.value()) frame[static_cast<std::size_t>(pc)] = v;
  return frame;
}

// Works in two passes, because a beat's length is known only once the next time stamp has been
// read: the first collects each line's time and chord per beat, the second spreads the beats over
// time.
Result<Annotation> parse_annotation(std::string_view text) {
  Annotation out;
  // Holds until a metre header changes it, and a header in the middle of the text affects only the
  // lines after it.
  int beats_per_bar = 4;
  struct Line {
    double time = 0.0;
    std::vector<std::string> beats;  // chord per beat
  };
  std::vector<Line> lines;
  // Lives outside the line loop so that "." can repeat a chord from the previous bar or the
  // previous line.
  std::string last_chord = "N";
  int line_no = 0;
  for (std::string_view raw : split_lines(text)) {
    ++line_no;
    const std::string_view line = trim(raw);
    const auto where = [&] { return " (line " + std::to_string(line_no) + ")"; };
    if (line.empty()) continue;
    if (line[0] == '#') {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view key = trim(line.substr(1, colon - 1));
      const std::string_view value = trim(line.substr(colon + 1));
      if (key == "title") out.title = value;
      if (key == "artist") out.artist = value;
      if (key == "metre" && !metre_beats(value, beats_per_bar)) return Failure{"Bad metre" + where()};
      continue;
    }
    // Searches raw and not the trimmed line: a time stamp followed by nothing but a tab would lose
    // that tab to trim and be refused.
    const auto tab = raw.find('\t');
    Line entry;
    if (tab == std::string_view::npos || !parse_double(trim(raw.substr(0, tab)), entry.time)) {
      return Failure{"Bad time stamp" + where()};
    }
    const std::string_view content = raw.substr(tab + 1);
    const auto first = content.find('|');
    // A line without bars is still kept, with no beats, because its time stamp ends the phrase
    // before it.
    if (first != std::string_view::npos) {
      const auto last = content.rfind('|');
      if (last == first) return Failure{"Unclosed bar" + where()};
      int repeats = 1;
      const std::string_view after = trim(content.substr(last + 1));
      // Reads a repeat count such as "x4" right after the last bar line, ignoring what follows the
      // digits. Other text there leaves the count at 1, while "x0" is an error.
      if (after.size() >= 2 && after[0] == 'x' && after[1] >= '0' && after[1] <= '9') {
        const auto digits_end = after.find_first_not_of("0123456789", 1);
        if (!parse_int(after.substr(1, digits_end == std::string_view::npos ? std::string_view::npos : digits_end - 1), repeats) ||
            repeats < 1) {
          return Failure{"Bad repeat" + where()};
        }
      }
      std::vector<std::string> phrase;
      std::string_view bars = content.substr(first + 1, last - first - 1);
      std::size_t start = 0;
      while (start <= bars.size()) {
        auto end = bars.find('|', start);
        if (end == std::string_view::npos) end = bars.size();
        auto tokens = split_words(bars.substr(start, end - start));
        start = end + 1;
        int beats = beats_per_bar;
        // A metre in parentheses at the start of a bar, as in "(3/4) C", replaces the beat count
        // for that bar alone.
        if (!tokens.empty() && tokens[0].size() > 2 && tokens[0].front() == '(' && tokens[0].back() == ')') {
          if (!metre_beats(tokens[0].substr(1, tokens[0].size() - 2), beats)) return Failure{"Bad bar metre" + where()};
          tokens.erase(tokens.begin());
        }
        if (tokens.empty()) return Failure{"Empty bar" + where()};
        // n chords share the bar's beats evenly (one chord fills it; two in
        // 4/4 take two beats each).
        const auto n = static_cast<int>(tokens.size());
        for (int t = 0; t < n; ++t) {
          const std::string_view tok = tokens[static_cast<std::size_t>(t)];
          // Parsing goes on with the passage as "N"; the flag leaves it to the caller to refuse
          // the song.
          if (tok == "*") out.unannotatable = true;
          if (tok == "*" || tok == "&pause" || tok == "N") {
            last_chord = "N";
          } else if (tok != ".") {
            last_chord = std::string(tok);
          }
          // Differences of rounded-down running totals add up to exactly the bar's beats. Three
          // chords in four beats get 1, 1 and 2. With more chords than beats some get none, yet
          // still become last_chord.
          const int span = (t + 1) * beats / n - t * beats / n;
          for (int b = 0; b < span; ++b) phrase.push_back(last_chord);
        }
      }
      for (int r = 0; r < repeats; ++r) entry.beats.insert(entry.beats.end(), phrase.begin(), phrase.end());
    }
    lines.push_back(std::move(entry));
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    if (lines[k].beats.empty()) continue;
    // The last phrase would have no end to measure against, so the final time stamp must stand on
    // a line without bars.
    if (k + 1 == lines.size()) return Failure{"Bars after the last time stamp."};
    const double t0 = lines[k].time;
    // Sixteen beats between 10.0 and 18.0 seconds give a step of 0.5, so the beat at index 3
    // starts at 11.5.
    const double step = (lines[k + 1].time - t0) / static_cast<double>(lines[k].beats.size());
    for (std::size_t b = 0; b < lines[k].beats.size(); ++b) {
      out.beats.push_back({t0 + step * static_cast<double>(b), step, lines[k].beats[b]});
    }
  }
  return out;
}

LabAgreement compare_with_lab(const Annotation& annotation, std::string_view lab_text) {
  struct Segment {
    double start, end;
    std::string label;
  };
  std::vector<Segment> segments;
  for (const auto line : split_lines(lab_text)) {
    const auto words = split_words(line);
    Segment s{};
    // Lines that lack two numbers and a label are skipped, which also covers the empty last line
    // from split_lines.
    if (words.size() < 3 || !parse_double(words[0], s.start) || !parse_double(words[1], s.end)) continue;
    s.label = words[2];
    segments.push_back(std::move(s));
  }
  LabAgreement result;
  for (const auto& beat : annotation.beats) {
    const double mid = beat.start_sec + beat.duration_sec / 2.0;
    ++result.beats;
    // Finds the first segment that starts after the midpoint; the one before it is the candidate.
    // The binary search needs the LAB lines in order of start time.
    const auto it = std::upper_bound(segments.begin(), segments.end(), mid,
                                     [](double t, const Segment& s) { return t < s.start; });
    if (it == segments.begin()) continue;
    const Segment& seg = *std::prev(it);
    // The end test keeps a midpoint in a gap between segments from matching. Labels are compared
    // as text, so two spellings of the same chord disagree.
    if (mid < seg.end && seg.label == beat.chord) ++result.agreeing;
  }
  return result;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Tells a row with content from a blank line: "," or a quoted empty field makes a row even
  // though field is empty, while a bare newline makes none.
  bool any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A doubled quote must be tested before a single one, or it would close the field. Commas
      // and line breaks inside quotes end up in the field as plain text.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      // A moved-from string has an unspecified value, so it is cleared before it is filled again.
      field.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (any || !field.empty()) {
        row.push_back(std::move(field));
        rows.push_back(std::move(row));
      }
      row.clear();
      field.clear();
      any = false;
    } else {
      field += c;
      any = true;
    }
  }
  // Stores a last row that has no newline after it.
  if (any || !field.empty()) {
    row.push_back(std::move(field));
    rows.push_back(std::move(row));
  }
  if (!rows.empty()) rows.erase(rows.begin());  // header
  return rows;
}

// build_cohort reads the columns by position, so their order must match there. The header line has
// to be present because parse_csv drops the first row whatever it holds.
std::string songs_csv(const std::vector<SongEntry>& songs) {
  std::string out = "id,chart_date,title,artist\n";
  for (const auto& s : songs) {
    out += csv_field(s.id) + "," + csv_field(s.chart_date) + "," + csv_field(s.title) + "," + csv_field(s.artist) + "\n";
  }
  return out;
}

Result<std::vector<SongEntry>> select_songs(const std::filesystem::path& collection) {
  auto index = read_text(collection / "index.csv");
  if (!index.ok()) return Failure{index.error()};
  std::vector<SongEntry> eligible;
  for (const auto& row : parse_csv(index.value())) {
    if (row.size() < 6 || trim(row[4]).empty()) continue;
    int id = 0;
    // An unreadable id stops the whole selection, unlike a missing or unusable annotation, which
    // only passes over its song.
    if (!parse_int(row[0], id)) return Failure{"Bad id in index.csv: " + row[0]};
    char folder[16];
    std::snprintf(folder, sizeof folder, "%04d", id);
    auto text = read_text(collection / "salami_chords" / folder / "salami_chords.txt");
    if (!text.ok()) continue;
    auto parsed = parse_annotation(text.value());
    if (!parsed.ok() || parsed->unannotatable || parsed->beats.size() < 16) continue;
    // One unknown label would make build_cohort fail for the entire set, so a song with such a
    // label is left out here.
    bool renders = true;
    for (const auto& beat : parsed->beats) renders = renders && chord_template(beat.chord).ok();
    if (!renders) continue;
    eligible.push_back({folder, row[1], std::string(trim(row[4])), std::string(trim(row[5]))});
  }
  // Dates are compared as text, which is chronological only if they are written year first. The
  // zero-padded ids sort like numbers up to 9999.
  const auto by_date = [](const SongEntry& x, const SongEntry& y) {
    return x.chart_date != y.chart_date ? x.chart_date < y.chart_date : x.id < y.id;
  };
  std::sort(eligible.begin(), eligible.end(), by_date);
  std::vector<SongEntry> distinct;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& s : eligible) {
    // insert reports true only for the first of equal keys, and the sort above makes that the
    // earliest entry.
    if (seen.insert({lower(s.title), lower(s.artist)}).second) distinct.push_back(s);
  }
  if (distinct.size() < kCohortSongs) return Failure{"Only " + std::to_string(distinct.size()) + " songs qualify."};
  std::vector<SongEntry> chosen;
  const std::size_t n = distinct.size();
  // Takes the middle of each of kCohortSongs equal slices: with n = 1000 the positions are 2, 6,
  // 10 up to 998. The size check above makes each step at least one position, so no song is picked
  // twice.
  for (std::size_t k = 0; k < kCohortSongs; ++k) chosen.push_back(distinct[(2 * k + 1) * n / (2 * kCohortSongs)]);
  return chosen;
}

Result<std::vector<uint8_t>> build_cohort(const std::filesystem::path& cohort_dir) {
  auto list = read_text(cohort_dir / "songs.csv");
  if (!list.ok()) return Failure{list.error()};
  std::vector<CohortRecord> records;
  for (const auto& row : parse_csv(list.value())) {
    if (row.size() != 4) return Failure{"songs.csv rows have four fields: id,chart_date,title,artist."};
    const SongEntry song{row[0], row[1], row[2], row[3]};
    auto text = read_text(cohort_dir / "annotations" / (song.id + ".txt"));
    if (!text.ok()) return Failure{text.error()};
    auto parsed = parse_annotation(text.value());
    if (!parsed.ok()) return Failure{song.id + ": " + parsed.error()};
    if (parsed->unannotatable) return Failure{song.id + " has unannotatable bars."};
    CohortRecord record;
    record.name = song.name();
    for (const auto& beat : parsed->beats) {
      auto frame = chord_template(beat.chord);
      if (!frame.ok()) return Failure{song.id + ": " + frame.error()};
      // Each beat becomes one frame whatever its duration, so start times and tempo do not reach
      // the record.
      record.frames.push_back(chroma_bytes(frame.value()));
    }
    records.push_back(std::move(record));
  }
  return encode_cohort(records);
}

}  // namespace quaverly::cohort_build
