#pragma once
// Building the reference chord-path set from chord annotations of chart hits
// (bar-by-bar chord transcriptions with phrase time stamps): parsing, beat
// expansion, chord templates, the song choice and the file itself.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quaverly/features/features.hpp"
#include "quaverly/result.hpp"

namespace quaverly::cohort_build {

inline constexpr std::size_t kCohortSongs = 250;

struct Beat {
  double start_sec = 0.0;
  double duration_sec = 0.0;
  std::string chord;  // Harte label; "N" for no chord or a pause
};

struct Annotation {
  std::string title;
  std::string artist;
  std::vector<Beat> beats;
  bool unannotatable = false;  // some bar holds a "*" passage
};

// Phrases are spread evenly between their time stamp and the next line's.
Result<Annotation> parse_annotation(std::string_view text);

// Pitch classes (0 = C) of a Harte chord: root, the quality's intervals,
// added and removed degrees, and the bass. Empty for "N".
Result<std::vector<int>> chord_pitch_classes(std::string_view chord);

// Unit-length template of a chord; all zero for "N".
Result<ChromaFrame> chord_template(std::string_view chord);

// Share of beats whose chord equals the chord a LAB file ("start end label"
// lines) gives at the beat's midpoint.
struct LabAgreement {
  std::size_t beats = 0;
  std::size_t agreeing = 0;
};
LabAgreement compare_with_lab(const Annotation& annotation, std::string_view lab_text);

struct SongEntry {
  std::string id;  // four digits, the annotation's folder name
  std::string chart_date;
  std::string title;
  std::string artist;
  std::string name() const { return title + " (" + artist + ")"; }
};

// Comma-separated rows with double-quoted fields; the header row is dropped.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
std::string songs_csv(const std::vector<SongEntry>& songs);

// The fixed choice of songs from the full annotation collection (index.csv and
// salami_chords/NNNN/salami_chords.txt under `collection`): annotated slots
// whose text parses with at least 16 beats and no "*" bar; one entry per title
// and artist (case-insensitive; the earliest chart date, then the lowest id);
// then 250 spread evenly over the chart dates (positions floor((2k + 1) n / 500)
// of the list sorted by date and id).
Result<std::vector<SongEntry>> select_songs(const std::filesystem::path& collection);

// The QVC1 file from a copied set: songs.csv and annotations/NNNN.txt under
// `cohort_dir`, records in songs.csv order named "Title (Artist)".
Result<std::vector<uint8_t>> build_cohort(const std::filesystem::path& cohort_dir);

}  // namespace quaverly::cohort_build
