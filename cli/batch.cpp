// quaverly batch REFERENCE FILE_OR_FOLDER... [--csv OUT]: the folder check.
// The reference is measured once; each file is one comparison against it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "file_bytes.hpp"
#include "comparison_host.hpp"
#include "safe_write.hpp"
#include "task_graph.hpp"
#include "quaverly/comparison/batch.hpp"
#include "quaverly/comparison/driver.hpp"
#include "quaverly/features/measure.hpp"
#include "quaverly/signal/decode.hpp"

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
      auto found = files_under(input, [](const fs::path& p) { return is_batch_audio_file(p.filename().string()); });
      if (!found.ok()) return Failure{found.error()};
      files.insert(files.end(), found->begin(), found->end());
    } else {
      files.emplace_back(input);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Writes the CSV as the rows finish, in file order: a run that fails or is
// interrupted keeps every row before the first unfinished one. A report file
// is written beside its target and renamed into place when complete (or, once
// a row is in it, when the run is interrupted), so a failed run leaves an
// earlier report as it was. Standard output gets the header once the
// reference is known to be good.
class RowWriter {
 public:
  RowWriter(std::optional<SafeFile> file, std::size_t count) : file_(std::move(file)), rows_(count) {}

  // False when the header could not be written.
  bool header(const std::string& reference_name) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!header_written_) put(batch_csv_header(reference_name));
    header_written_ = true;
    return !failed_;
  }
  void finish(std::size_t i, BatchRow row) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!row.error) ++compared_;
    rows_[i] = std::move(row);
    for (; next_ < rows_.size() && rows_[next_]; ++next_) {
      put(batch_csv_line(*rows_[next_]));
      rows_[next_].reset();
      if (file_) file_->keep_if_interrupted();
    }
  }
  bool failed() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  std::size_t compared() const { return compared_; }
  // The report in place, or why it is not.
  Result<bool> close() {
    if (file_) return failed_ ? Failure{file_->error()} : file_->commit();
    // A full device may only say so when the buffer is flushed.
    if (failed_ || std::fflush(stdout) != 0) return Failure{"standard output: the report could not be written."};
    return true;
  }

 private:
  void put(const std::string& text) {
    if (failed_) return;
    failed_ = file_ ? !file_->write(text) : std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
                                                 std::fflush(stdout) != 0;
  }

  std::optional<SafeFile> file_;  // none: standard output
  std::mutex mutex_;
  std::vector<std::optional<BatchRow>> rows_;
  std::size_t next_ = 0;
  std::size_t compared_ = 0;
  bool header_written_ = false;
  bool failed_ = false;
};

constexpr const char* kOutOfMemory = "There is not enough memory to analyse the file";

struct BatchArgs {
  std::string reference;
  std::vector<std::string> inputs;
  std::optional<std::string> csv_path;
  std::optional<std::string> threads_text;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
};

// The report's file, made before any work; standard output without --csv.
// Every named input must exist, and the report must be none of the inputs
// however its path is spelt: an empty failure is bad usage, already said.
Result<std::optional<SafeFile>> open_report(const BatchArgs& args, const std::vector<fs::path>& files) {
  for (const auto& input : args.inputs) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(input, ec))) {
      return Failure{input + ": the file could not be read (" + std::strerror(ENOENT) + ")."};
    }
  }
  if (files.empty()) return Failure{"No audio files were found to check."};
  if (!args.csv_path) return std::optional<SafeFile>();
  std::vector<std::string> inputs{args.reference};
  for (const auto& f : files) inputs.push_back(f.string());
  if (const auto input = same_file_among(*args.csv_path, inputs)) {
    std::fprintf(stderr, "quaverly: --csv %s is the input %s; the report would replace it\n%s\n",
                 valid_utf8(*args.csv_path).c_str(), valid_utf8(*input).c_str(), kUsage);
    return Failure{""};
  }
  auto file = SafeFile::create(*args.csv_path, "the report");
  if (!file.ok()) return Failure{file.error()};
  return std::optional<SafeFile>(std::move(file.value()));
}

int run_batch(const BatchArgs& args) {
  const std::string reference_name = base_name(args.reference);
  const auto reference_file = FileBytes::open(args.reference);
  if (!reference_file.ok()) return fail(reference_file.error());

  const auto files = collect_files(args.inputs);
  if (!files.ok()) {
    // An unreadable reference is still the failure to report first.
    const auto reference = measure_track(*reference_file.value(), extension_hint(reference_name), "A");
    return fail(reference.ok() ? files.error() : reference.error());
  }
  auto report = open_report(args, files.value());
  if (!report.ok()) return report.error().empty() ? kExitUsage : fail(report.error());

  // One task measures the reference; each file has a task that measures it
  // and one, after both, that compares it. A free thread takes the first
  // ready task in that order, so a file is compared as soon as it can be
  // and only a few measured files wait at a time. The measures and the
  // comparisons' jobs are handed out in batches that an idle thread helps
  // with, so the last comparison does not leave the other threads idle.
  // Rows keep the sorted file order.
  TaskGraph graph;
  const TaskRunner helpers = graph.helpers();
  const std::size_t count = files->size();
  RowWriter writer(std::move(report.value()), count);
  // Written at once, so a full device fails before any work.
  if (args.csv_path && !writer.header(reference_name)) return fail(writer.close().error());
  std::optional<Result<TrackMeasurement>> reference;
  std::atomic<bool> reference_failed{false};
  const TaskGraph::Id reference_task = graph.add([&] {
    reference.emplace(measure_track(*reference_file.value(), extension_hint(reference_name), "A", helpers));
    reference_failed = !reference->ok();
    if (!reference_failed) writer.header(reference_name);
  });
  std::vector<std::optional<Result<TrackMeasurement>>> measured(count);  // dropped once compared
  std::mutex print_mutex;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = base_name(files.value()[i].string());
    const TaskGraph::Id measure_task = graph.add([&, i, name] {
      if (reference_failed || writer.failed()) return;  // the run fails as a whole
      {
        const std::lock_guard<std::mutex> lock(print_mutex);
        std::fprintf(stderr, "Checking file %zu of %zu: %s\n", i + 1, count, name.c_str());
      }
      const auto file = FileBytes::open(files.value()[i].string());
      if (!file.ok()) {
        std::fprintf(stderr, "%s\n", valid_utf8(file.error()).c_str());
        measured[i].emplace(Failure{kBatchReadError});
        return;
      }
      try {
        measured[i].emplace(measure_track(*file.value(), extension_hint(name), "B", helpers));
      } catch (const std::bad_alloc&) {
        measured[i].emplace(Failure{kOutOfMemory});
      }
    });
    graph.add(
        [&, i, name] {
          if (!measured[i] || reference_failed) return;
          const auto& track = *measured[i];
          if (!track.ok()) {
            writer.finish(i, batch_error_row(name, track.error()));
          } else {
            // The CSV row holds no audio, so no clips are made.
            try {
              ComparisonInput input;
              input.a.name = reference_name;
              input.a.measured = &reference->value().features;
              input.b.name = name;
              input.b.measured = &track.value().features;
              input.cohort = shipped_reference_set();
              input.clips = ClipMode::none;
              const auto output = run_comparison(std::move(input), {}, helpers);
              writer.finish(i, output.ok() ? batch_row(name, output->report) : batch_error_row(name, output.error()));
            } catch (const std::bad_alloc&) {
              writer.finish(i, batch_error_row(name, kOutOfMemory));
            }
          }
          measured[i].reset();
        },
        {reference_task, measure_task});
  }
  graph.run(args.threads);
  if (!reference->ok()) return fail(reference->error());
  if (const auto closed = writer.close(); !closed.ok()) return fail(closed.error());
  std::fprintf(stderr, "Done: %zu files checked.\n", count);
  return writer.compared() > 0 ? kExitOk : fail("No file could be compared with the reference.");
}

}  // namespace

Command add_batch(CLI::App& root) {
  Command command = make_command(root, "batch", "compare every audio file with REFERENCE; CSV report", kUsage);
  auto args = std::make_shared<BatchArgs>();
  CLI::App& app = *command.app;
  app.add_option("REFERENCE", args->reference, "the track to compare every file with")->required()->type_name("");
  app.add_option("FILE_OR_FOLDER", args->inputs, "files, and folders searched for audio files")
      ->required()
      ->type_name("");
  app.add_option("--csv", args->csv_path, "write the report to OUT (default: standard output)")->type_name("OUT");
  app.add_option("--threads", args->threads_text, "threads to use, 1 to 256 (default: one per processor)")
      ->type_name("N");
  app.callback([args] {
    if (args->threads_text) args->threads = parse_threads(*args->threads_text);
  });
  command.run = [args] { return run_batch(*args); };
  return command;
}

}  // namespace quaverly::cli
