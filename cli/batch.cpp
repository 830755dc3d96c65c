// quaverly batch REFERENCE FILE_OR_FOLDER... [--csv OUT]: the folder check.
// The reference is measured once; each file is one comparison against it.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.hpp"
#include "comparison_host.hpp"
#include "quaverly/batch.hpp"
#include "quaverly/compare.hpp"
#include "quaverly/decode.hpp"
#include "quaverly/pipeline.hpp"

namespace quaverly::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "usage: quaverly batch REFERENCE FILE_OR_FOLDER... [--csv OUT] [--threads N]";

// Files named on the command line are taken as they are; folders are
// searched recursively and keep only audio files. All in sorted path order.
Result<std::vector<fs::path>> collect_files(const std::vector<std::string>& inputs) {
  std::vector<fs::path> files;
  for (const auto& input : inputs) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) {
      for (fs::recursive_directory_iterator it(input, fs::directory_options::skip_permission_denied, ec), end;
           !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && is_batch_audio_file(it->path().filename().string())) files.push_back(it->path());
      }
      if (ec) return Failure{input + ": the folder could not be read."};
    } else {
      files.emplace_back(input);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int run_batch(int argc, char** argv) {
  std::vector<std::string> positional;
  std::optional<std::string> csv_path;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--csv" || arg == "--threads") {
      if (i + 1 >= argc) return usage_error(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--csv") {
        csv_path = value;
      } else {
        char* end = nullptr;
        const long n = std::strtol(value.c_str(), &end, 10);
        if (end == value.c_str() || *end != '\0' || n < 1 || n > 256) return usage_error("--threads needs a number from 1 to 256");
        threads = static_cast<unsigned>(n);
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) return usage_error(kUsage);

  const std::string reference_name = base_name(positional[0]);
  const auto reference_bytes = read_file_bytes(positional[0]);
  if (!reference_bytes.ok()) return fail(reference_bytes.error());
  const auto measure_reference = [&] {
    return analyse_track(reference_bytes.value(), extension_hint(reference_name), "A");
  };

  const auto files = collect_files({positional.begin() + 1, positional.end()});
  if (!files.ok()) {
    // An unreadable reference is still the failure to report first.
    const auto reference = measure_reference();
    return fail(reference.ok() ? files.error() : reference.error());
  }

  // The reference is the first item of the parallel run, so the other
  // workers start measuring their files meanwhile; a file waits for the
  // reference only before its comparison. Each worker then takes the next
  // file and runs its whole comparison, so both cores stay busy through
  // every stage; rows keep the sorted file order.
  std::optional<Result<TrackFeatures>> reference;
  std::promise<void> reference_measured;
  const std::shared_future<void> reference_ready = reference_measured.get_future().share();
  std::atomic<bool> reference_failed{false};
  const ProgressSink quiet;  // one line per file instead
  const std::size_t count = files->size();
  std::vector<BatchRow> rows(count);
  std::mutex print_mutex;
  const auto check = [&](std::size_t i) -> BatchRow {
    const fs::path& path = files.value()[i];
    const std::string name = path.filename().string();
    {
      const std::lock_guard<std::mutex> lock(print_mutex);
      std::fprintf(stderr, "Checking file %zu of %zu: %s\n", i + 1, count, name.c_str());
    }
    const auto bytes = read_file_bytes(path.string());
    if (!bytes.ok()) return batch_error_row(name, kBatchReadError);
    const auto track = analyse_track(bytes.value(), extension_hint(name), "B");
    if (!track.ok()) return batch_error_row(name, track.error());
    reference_ready.wait();
    if (!reference->ok()) return BatchRow{};  // the run fails as a whole
    // The CSV row holds no audio, so no clips are made.
    const auto output = compare_tracks(reference_name, reference->value(), name, track.value(), VocalStems{},
                                       shipped_reference_set(), quiet, {}, false);
    return output.ok() ? batch_row(name, output->report) : batch_error_row(name, output.error());
  };
  parallel_for(count + 1, threads, [&](std::size_t i) {
    if (i == 0) {
      reference.emplace(measure_reference());
      reference_failed = !reference->ok();
      reference_measured.set_value();
    } else if (!reference_failed) {
      rows[i - 1] = check(i - 1);
    }
  });
  if (!reference->ok()) return fail(reference->error());
  std::fprintf(stderr, "Done: %zu files checked.\n", count);

  const std::string csv = batch_csv(reference_name, rows);
  if (csv_path) {
    std::ofstream out(*csv_path, std::ios::binary);
    out << csv;
    if (!out) return fail(*csv_path + ": the report could not be written.");
  } else {
    std::fputs(csv.c_str(), stdout);
  }
  return kExitOk;
}

}  // namespace quaverly::cli
