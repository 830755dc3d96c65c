// Builds the reference chord-path set.
//   quaverly_cohort select COLLECTION COHORT_DIR  choose the songs, copy their annotations
//   quaverly_cohort build COHORT_DIR OUT_FILE     write the QVC1 file from the copied set
//   quaverly_cohort check-lab COLLECTION          compare the beat expansion with the LAB files
// COLLECTION holds index.csv, salami_chords/NNNN/salami_chords.txt and lab/NNNN.lab.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cohort_build.hpp"
#include "quaverly/matching/cohort.hpp"

namespace fs = std::filesystem;
using namespace quaverly::cohort_build;

namespace {

// A failed open leaves the stream in an error state in which write does nothing, so the one test
// at the end covers both steps.
bool write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies each chosen annotation under its id and writes songs.csv last, so a failed copy returns
// before the list is written.
int select(const fs::path& collection, const fs::path& out_dir) {
  auto songs = select_songs(collection);
  if (!songs.ok()) {
    std::fprintf(stderr, "%s\n", songs.error().c_str());
    return 1;
  }
  std::error_code ec;
  // The error code is not tested here; if the folder is missing, the first copy fails and reports
  // it.
  fs::create_directories(out_dir / "annotations", ec);
  for (const auto& s : songs.value()) {
    const fs::path from = collection / "salami_chords" / s.id / "salami_chords.txt";
    const fs::path to = out_dir / "annotations" / (s.id + ".txt");
    if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec)) {
      std::fprintf(stderr, "Cannot copy %s: %s\n", from.string().c_str(), ec.message().c_str());
      return 1;
    }
  }
  if (!write_file(out_dir / "songs.csv", songs_csv(songs.value()))) {
    std::fprintf(stderr, "Cannot write songs.csv\n");
    return 1;
  }
  // front and back exist because a successful selection holds kCohortSongs songs, and its date
  // order makes them the first and last chart dates.
  std::fprintf(stderr, "%zu songs, %s to %s\n", songs->size(), songs->front().chart_date.c_str(),
               songs->back().chart_date.c_str());
  return 0;
}

int build(const fs::path& cohort_dir, const fs::path& out_file) {
  auto bytes = build_cohort(cohort_dir);
  if (!bytes.ok()) {
    std::fprintf(stderr, "%s\n", bytes.error().c_str());
    return 1;
  }
  const std::string data(bytes->begin(), bytes->end());
  if (!write_file(out_file, data)) {
    std::fprintf(stderr, "Cannot write %s\n", out_file.string().c_str());
    return 1;
  }
  // Loads the encoded bytes again as a check and to count the songs. The file is already on disk
  // by then, so it remains even when this check fails and the result is 1.
  const auto loaded = quaverly::load_cohort(bytes.value());
  std::fprintf(stderr, "%zu bytes, %zu songs\n", bytes->size(), loaded.ok() ? loaded->songs.size() : 0);
  return loaded.ok() ? 0 : 1;
}

// Only reports: a song that does not parse is named and left out of the totals, and the result is
// 0 however low the agreement.
int check_lab(const fs::path& collection) {
  LabAgreement total;
  std::size_t songs = 0, worse = 0;
  for (const auto& entry : fs::directory_iterator(collection / "salami_chords")) {
    const std::string id = entry.path().filename().string();
    const fs::path lab = collection / "lab" / (id + ".lab");
    // Songs without a LAB file have nothing to compare with and are not counted.
    if (!fs::exists(lab)) continue;
    auto parsed = parse_annotation(read_file(entry.path() / "salami_chords.txt"));
    if (!parsed.ok()) {
      std::fprintf(stderr, "%s: %s\n", id.c_str(), parsed.error().c_str());
      continue;
    }
    const auto a = compare_with_lab(parsed.value(), read_file(lab));
    total.beats += a.beats;
    total.agreeing += a.agreeing;
    ++songs;
    // Compares in whole numbers: 79 of 100 beats gives 790 < 800 and counts as worse, while 80 of
    // 100 does not. The first test leaves out songs without beats.
    if (a.beats > 0 && a.agreeing * 10 < a.beats * 8) ++worse;
  }
  // With no beats at all the share is printed as 0 instead of dividing by zero.
  std::printf("%zu songs, %zu beats, %.2f %% agree with the LAB chord at the beat's midpoint; %zu songs below 80 %%\n",
              songs, total.beats, total.beats ? 100.0 * static_cast<double>(total.agreeing) / static_cast<double>(total.beats) : 0.0,
              worse);
  return 0;
}

}  // namespace

// Each command needs its exact number of arguments; anything else prints the usage and returns 2,
// which sets it apart from the 1 of a command that failed.
int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "select" && argc == 4) return select(argv[2], argv[3]);
  if (cmd == "build" && argc == 4) return build(argv[2], argv[3]);
  if (cmd == "check-lab" && argc == 3) return check_lab(argv[2]);
  std::fprintf(stderr,
               "usage: quaverly_cohort select COLLECTION COHORT_DIR\n"
               "       quaverly_cohort build COHORT_DIR OUT_FILE\n"
               "       quaverly_cohort check-lab COLLECTION\n");
  return 2;
}
