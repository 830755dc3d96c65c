// quaverly analyse FILE [--json]: one track's measurements, with the key
// and chords of each music section.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string>

#include "commands.hpp"
#include "file_bytes.hpp"
#include "quaverly/features/chords.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/timestamp_window.hpp"
#include "quaverly/features/measure.hpp"

namespace quaverly::cli {

namespace {

// The separator goes in front of each item except the first, so an empty list gives an empty
// string and a single item comes back unchanged. "C" and "G" joined with " " give "C G".
std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Reads and measures the whole file, then works out every section's key and chords before it
// prints anything, so a file that can't be opened or measured returns through fail() with no
// partial report on standard output.
int run_analyse(const FileArgs& args) {
  const std::string& path = args.path;

  const auto file = FileBytes::open(path);
  if (!file.ok()) return fail(file.error());
  const std::string name = base_name(path);
  const auto analysed = measure_track(*file.value(), extension_hint(name), "A");
  if (!analysed.ok()) return fail(analysed.error());
  // A reference into `analysed`, not a copy: `analysed` must stay alive and unmoved for as long as
  // `t` is used.
  const TrackFeatures& t = analysed->features;
  const float tempo_bpm = analysed->tempo_bpm;
  std::size_t voiced = 0;
  for (const auto& pitch : t.melody) voiced += pitch.has_value() ? 1 : 0;
  // A percentage from 0 to 100: 150 voiced entries of 200 give 75. An empty melody reports 0
  // instead of dividing zero by zero.
  const float voiced_pct =
      t.melody.empty() ? 0.0f : 100.0f * static_cast<float>(voiced) / static_cast<float>(t.melody.size());

  struct SectionReading {
    KeyEstimate key;
    ChordReading chords;
  };
  // Filled in the order of t.sections with one entry for each, so both output branches can use a
  // section's index here too.
  std::vector<SectionReading> readings;
  for (const Section& s : t.sections) {
    // Section bounds are cut to the chroma frames that exist. With 100 frames, a section from 90
    // to 120 reads 90 to 100, and one from 120 to 130 becomes an empty span at 100. Keeping `hi`
    // at or above `lo` matters because the subtraction below is unsigned and would wrap.
    const std::size_t lo = std::min<std::size_t>(s.start_frame, t.chroma.size());
    const std::size_t hi = std::clamp<std::size_t>(s.end_frame, lo, t.chroma.size());
    const std::span<const ChromaFrame> frames(t.chroma.data() + lo, hi - lo);
    KeyEstimate key = estimate_key(frames);
    // The chords are decoded against the section's key, so the key has to be estimated first and
    // may be moved away only after this call.
    ChordReading chords = decode_chords(frames, key);
    readings.push_back({std::move(key), std::move(chords)});
  }

  if (args.json) {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // fields in the output.
    nlohmann::ordered_json j;
    j["filename"] = name;
    j["duration_secs"] = float_json(t.duration_secs);
    j["sample_rate"] = t.sample_rate;
    j["channels"] = t.channels;
    j["sha256_hex"] = t.sha256_hex;
    j["frame_count"] = t.frame_count;
    j["tempo_bpm"] = float_json(tempo_bpm);
    j["beats"] = t.beats.size();
    j["melody_voiced_pct"] = float_json(voiced_pct);
    j["landmarks"] = t.landmarks.size();
    // Set explicitly so that a track with no sections still prints an empty array.
    j["sections"] = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < t.sections.size(); ++i) {
      const ChordReading& c = readings[i].chords;
      nlohmann::ordered_json chords;
      chords["chord_names"] = c.chord_names;
      chords["roman_numerals"] = c.roman_numerals;
      chords["loop_pattern"] = c.loop_pattern;
      chords["progression"] = c.progression;
      nlohmann::ordered_json section;
      section["start_sec"] = float_json(t.sections[i].start_sec);
      section["end_sec"] = float_json(t.sections[i].end_sec);
      section["key"] = readings[i].key.name;
      section["chords"] = std::move(chords);
      // section_rhythm and section_timbre are read by section index, so each needs at least as
      // many entries as t.sections.
      section["tempo_bpm"] = float_json(t.section_rhythm[i].tempo_bpm);
      const TimbreProfile& timbre = t.section_timbre[i];
      section["timbre"] = {{"centroid_hz", float_json(timbre.centroid_hz)},
                           {"rolloff_hz", float_json(timbre.rolloff_hz)},
                           {"description", timbre.description}};
      j["sections"].push_back(std::move(section));
    }
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("File:           %s\n", name.c_str());
    std::printf("Duration:       %.3f s\n", static_cast<double>(t.duration_secs));
    std::printf("Sample rate:    %u Hz\n", t.sample_rate);
    std::printf("Channels:       %u\n", static_cast<unsigned>(t.channels));
    std::printf("SHA-256:        %s\n", t.sha256_hex.c_str());
    std::printf("Frames:         %u\n", t.frame_count);
    std::printf("Tempo:          %.1f BPM\n", static_cast<double>(tempo_bpm));
    std::printf("Beats:          %zu\n", t.beats.size());
    std::printf("Melody voiced:  %.1f %%\n", static_cast<double>(voiced_pct));
    std::printf("Landmarks:      %zu\n", t.landmarks.size());
    std::printf("Sections:       %zu\n", t.sections.size());
    for (std::size_t i = 0; i < t.sections.size(); ++i) {
      const Section& s = t.sections[i];
      const ChordReading& c = readings[i].chords;
      // Sections are numbered from 1 for the reader. The strings from clock_text are temporaries
      // that last until the printf call ends, so their c_str() pointers must not be kept beyond
      // it.
      std::printf("\nSection %zu:      %s - %s (%.2f s to %.2f s)\n", i + 1, clock_text(s.start_sec).c_str(),
                  clock_text(s.end_sec).c_str(), static_cast<double>(s.start_sec), static_cast<double>(s.end_sec));
      std::printf("  Key:          %s\n", readings[i].key.name.c_str());
      std::printf("  Chords:       %s\n", joined(c.chord_names, " ").c_str());
      std::printf("  Numerals:     %s\n", joined(c.roman_numerals, " ").c_str());
      std::printf("  Loop:         %s\n", c.loop_pattern.c_str());
      std::printf("  Progression:  %s\n", c.progression.c_str());
      std::printf("  Tempo:        %.1f BPM\n", static_cast<double>(t.section_rhythm[i].tempo_bpm));
      std::printf("  Sound:        %s; roll-off %.0f Hz\n", t.section_timbre[i].description.c_str(),
                  static_cast<double>(t.section_timbre[i].rolloff_hz));
    }
  }
  return kExitOk;
}

}  // namespace

Command add_analyse(CLI::App& root) {
  return file_command(root, "analyse", "measure a track: sections, keys, chords, tempo, sound", run_analyse);
}

}  // namespace quaverly::cli
