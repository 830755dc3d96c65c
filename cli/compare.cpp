// quaverly compare A B: the pair comparison on this machine, the two tracks
// measured at once and the comparison's jobs spread over a thread pool.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "comparison_host.hpp"
#include "file_bytes.hpp"
#include "quaverly/comparison/compare.hpp"
#include "quaverly/comparison/driver.hpp"
#include "quaverly/comparison/narrative.hpp"
#include "quaverly/comparison/report_json.hpp"
#include "quaverly/signal/decode.hpp"

namespace quaverly::cli {
namespace {

constexpr const char* kUsage =
    "usage: quaverly compare A B [--json] [--clips DIR] [--threads N] [--vocals-a WAV --vocals-b WAV] [--timings]"
    " [--progress text|json]";

enum class ProgressFormat { text, json };

// Filled by the parser, then completed by the callback in add_compare, which turns progress_text
// into progress and threads_text into threads. run_compare reads the results and relies on the
// vocals being both given or both absent.
struct CompareArgs {
  std::string a, b;
  bool json = false;
  bool timings = false;  // stage times on standard error
  std::string progress_text = "text";
  ProgressFormat progress = ProgressFormat::text;
  std::optional<std::string> clips_dir;
  std::optional<std::string> threads_text;
  unsigned threads = 0;  // 0: one per processor
  std::optional<std::string> vocals_a, vocals_b;
};

// Progress records from any thread, one line each on standard error: for
// people only when it is a terminal; as JSON always, since a program reads it.
class ProgressPrinter {
 public:
  // The choice is made once: JSON is always on, text only when standard error is a terminal, so a
  // redirected run gets no progress text.
  explicit ProgressPrinter(ProgressFormat format)
      : format_(format), enabled_(format == ProgressFormat::json || isatty(STDERR_FILENO) != 0) {}
  void operator()(const PipelineProgress& p) {
    // enabled_ does not change after construction, so it can be read before taking the lock.
    if (!enabled_) return;
    // Held over the whole record, so that lines from different threads do not mix.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (format_ == ProgressFormat::json) {
      std::fprintf(stderr, "%s\n", progress_json(p).c_str());
      std::fflush(stderr);  // a reader waits on each line
    } else {
      std::fprintf(stderr, "%3.0f%%  %s\n", static_cast<double>(p.pct), p.message.c_str());
    }
  }

 private:
  ProgressFormat format_;
  bool enabled_;
  std::mutex mutex_;
};

// The file is read as the decoder needs it, never held whole.
Result<std::shared_ptr<const ByteSource>> read_track(const std::string& path, const char* label) {
  auto file = FileBytes::open(path);
  // The label tells the user which of the two tracks failed.
  if (!file.ok()) return Failure{std::string(label) + ": " + file.error()};
  return std::shared_ptr<const ByteSource>(std::move(file.value()));
}

// Separated vocals given on the command line must decode: a stem that
// cannot would otherwise leave the melody comparison without it unsaid.
Result<std::vector<uint8_t>> read_vocals(const std::string& path, const char* option) {
  auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return Failure{std::string(option) + ": " + bytes.error()};
  // Decoded only as a test. The samples are dropped and the file's original bytes are returned, so
  // the comparison receives the stem still encoded.
  const auto decoded = decode_to_mono(bytes.value(), extension_hint(base_name(path)));
  if (!decoded.ok()) return Failure{std::string(option) + ": " + path + " could not be decoded: " + decoded.error()};
  return bytes;
}

// Prints the report for people on standard output: the score, the four parts with their weights,
// the keys, then what was found and the narrative. The shared recording and the closest passages
// appear only when the report has them.
void print_summary(const SimilarityReport& r) {
  std::printf("Quaverly score: %s %%  %s\n", fixed_text(r.quaverly_score_pct, 0).c_str(),
              r.quaverly_verdict_label.c_str());
  std::printf("%s\n\n", r.quaverly_explanation.c_str());
  // The weights depend on how much of each track is voiced, so they are worked out for this report
  // and not printed as fixed numbers.
  const ScoreWeights w = score_weights(r.melody.voiced_pct_a, r.melody.voiced_pct_b);
  const auto line = [](const char* name, float pct, float weight) {
    // The match is already in percent while the weight is a fraction, so only the weight is
    // multiplied: 0.25 prints as 25 %.
    std::printf("%-9s %4s %%  (weight %s %%)\n", name, fixed_text(pct, 0).c_str(), fixed_text(100.0f * weight, 0).c_str());
  };
  line("Harmony", r.harmonic.harmonic_match_pct, w.harmony);
  line("Melody", r.melody.melody_match_pct, w.melody);
  line("Sound", r.timbre.texture_match_pct, w.sound);
  line("Groove", r.rhythm.pattern_match_pct, w.rhythm);
  std::printf("\nKeys: %s / %s. %s\n", r.harmonic.key_track_a.c_str(), r.harmonic.key_track_b.c_str(),
              r.harmonic.transposition_description.c_str());
  if (r.sample.detected) std::printf("A shared recording was found (%s %% confidence).\n", fixed_text(r.sample.confidence_pct, 0).c_str());
  if (!r.candidate_windows.empty()) {
    std::printf("\nClosest passages:\n");
    // This w is a passage and hides the score weights above for the length of the loop.
    for (const auto& w : r.candidate_windows) {
      std::printf("  %s  (%s %%)\n", w.formatted_range.c_str(), fixed_text(w.window_similarity_pct, 0).c_str());
    }
  }
  for (const auto& p : narrative_paragraphs(r)) std::printf("\n%s\n%s\n", p.title.c_str(), p.text.c_str());
  std::printf("\n%s\n", r.legal_disclaimer.c_str());
}

// The folder for --clips, made before the comparison so that a bad path
// fails at once rather than after all the work.
Result<bool> make_clips_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // create_directories returns false for a folder that already exists, so its result is not used.
  // The second test makes sure that the path really is a folder, and ec then adds the system's
  // reason if there is one.
  if (ec || !std::filesystem::is_directory(dir, ec)) {
    return Failure{dir.string() + ": the folder for the clips could not be made" + (ec ? " (" + ec.message() + ")." : ".")};
  }
  return true;
}

// The stage times in the order of the work: the tracks, the plan, the jobs
// by index, the clips, the finish.
void print_times(std::vector<StageTime> times, unsigned threads) {
  // Matched as beginnings of the stage names, first match wins. rank uses the position of "job "
  // as the number 6, so an entry added or removed before it means changing that number too.
  static const char* const kOrder[] = {"decode A", "measure A", "decode B", "measure B", "both tracks, start to end",
                                       "plan", "job ", "clips (beside the jobs after the passage jobs)",
                                       "all jobs and the clips, start to end", "finish", "total"};
  const auto rank = [](const StageTime& t) {
    for (std::size_t r = 0; r < std::size(kOrder); ++r) {
      // Each entry has a range of 1000 and a job adds its index: "job 12" ranks 6012, after "job
      // 2" at 6002 and before the clips at 7000. This holds for job indexes below 1000. The text
      // after "job " must start with a number, or stoul throws.
      if (t.stage.rfind(kOrder[r], 0) == 0) return r * 1000 + (r == 6 ? std::stoul(t.stage.substr(4)) : 0);
    }
    // A stage that is not in the list goes last, after "total".
    return std::size(kOrder) * 1000;
  };
  // Stable, so stages of equal rank stay in the order they were reported.
  std::stable_sort(times.begin(), times.end(), [&](const StageTime& x, const StageTime& y) { return rank(x) < rank(y); });
  std::fprintf(stderr, "Stage times (ms, wall clock, %u threads):\n", threads);
  for (const StageTime& t : times) std::fprintf(stderr, "%10.0f  %s\n", t.ms, t.stage.c_str());
}

// Opens the tracks, reads the stems and makes the clips folder first, so that a bad path ends the
// run before the comparison starts. The driver then does the work on the threads, and clips and
// report are written from its output.
int run_compare(const CompareArgs& args) {
  // 0 means that no count was given. hardware_concurrency may itself return 0, in which case one
  // thread is used.
  const unsigned threads = args.threads != 0 ? args.threads : std::max(1u, std::thread::hardware_concurrency());

  auto bytes_a = read_track(args.a, "Track A");
  if (!bytes_a.ok()) return fail(bytes_a.error());
  auto bytes_b = read_track(args.b, "Track B");
  if (!bytes_b.ok()) return fail(bytes_b.error());
  const std::string name_a = base_name(args.a), name_b = base_name(args.b);
  VocalStems stems;
  // Testing A alone is enough: the callback in add_compare refuses one stem without the other, so
  // vocals_b has a value here.
  if (args.vocals_a) {
    auto va = read_vocals(*args.vocals_a, "--vocals-a");
    if (!va.ok()) return fail(va.error());
    auto vb = read_vocals(*args.vocals_b, "--vocals-b");
    if (!vb.ok()) return fail(vb.error());
    stems.a = std::move(va.value());
    stems.b = std::move(vb.value());
  }
  if (args.clips_dir) {
    const auto made = make_clips_dir(*args.clips_dir);
    if (!made.ok()) return fail(made.error());
  }

  // The callbacks refer to the printer, the mutex and the list of times, so these are declared
  // before the driver and outlive it.
  ProgressPrinter printer(args.progress);
  std::mutex times_mutex;
  std::vector<StageTime> times;
  DriverCallbacks callbacks;
  callbacks.progress = [&printer](const PipelineProgress& p) { printer(p); };
  // Without --timings the callback is left unset and no times are gathered.
  if (args.timings) {
    callbacks.timing = [&](const StageTime& t) {
      // Stages can end on different threads, and push_back on a shared vector needs the lock.
      const std::lock_guard<std::mutex> lock(times_mutex);
      times.push_back(t);
    };
  }
  ComparisonInput input;
  input.a.name = name_a;
  // The sources and stems are moved into the input and from there into the driver, so bytes_a,
  // bytes_b and stems must not be used after this.
  input.a.source = std::move(bytes_a.value());
  input.b.name = name_b;
  input.b.source = std::move(bytes_b.value());
  input.stems = std::move(stems);
  input.cohort = shipped_reference_set();
  // The report reads only the synced pair of clips; the transposed ones are
  // made when they are written.
  input.clips = args.clips_dir ? ClipMode::all : ClipMode::synced_pair;
  ComparisonDriver driver(std::move(input), threads >= 2, callbacks);
  run_on_threads(driver, threads);
  const auto& output = driver.output();
  if (!output.ok()) return fail(output.error());
  if (args.timings) print_times(times, threads);

  // Written before the report is printed, so a failed write gives an error and no report.
  if (args.clips_dir) {
    const auto written = write_clips(*args.clips_dir, output.value().clips);
    if (!written.ok()) return fail(written.error());
  }
  if (args.json) {
    // Progress, stage times and errors all go to standard error, which leaves only the JSON on
    // standard output for a program to read.
    std::printf("%s\n", report_json(output.value().report).c_str());
  } else {
    print_summary(output.value().report);
  }
  return kExitOk;
}

}  // namespace

Command add_compare(CLI::App& root) {
  Command command = make_command(root, "compare", "compare two tracks and report how much they overlap", kUsage);
  // Shared with both lambdas below, because the parser fills the fields after this function has
  // returned.
  auto args = std::make_shared<CompareArgs>();
  CLI::App& app = *command.app;
  app.add_option("A", args->a, "the first track")->required()->type_name("");
  app.add_option("B", args->b, "the second track")->required()->type_name("");
  app.add_flag("--json", args->json, "print the report as JSON");
  app.add_option("--clips", args->clips_dir, "also write the five listening clips in DIR")->type_name("DIR");
  app.add_option("--threads", args->threads_text, "threads to use, 1 to 256 (default: one per processor)")
      ->type_name("N");
  app.add_option("--vocals-a", args->vocals_a, "A's separated vocals, with --vocals-b")->type_name("WAV");
  app.add_option("--vocals-b", args->vocals_b, "B's separated vocals, with --vocals-a")->type_name("WAV");
  app.add_flag("--timings", args->timings, "print the time of each stage on standard error");
  app.add_option("--progress", args->progress_text, "progress on standard error as text (default) or JSON lines")
      ->type_name("text|json");
  // Runs once the options are parsed and before run_compare, so a wrong value is reported as a
  // usage error and no file is opened.
  app.callback([args] {
    if (args->progress_text == "json") {
      args->progress = ProgressFormat::json;
    } else if (args->progress_text != "text") {
      throw CLI::ValidationError("--progress needs text or json");
    }
    if (args->threads_text) args->threads = parse_threads(*args->threads_text);
    // A stem for one track only is refused here; run_compare depends on this when it reads
    // vocals_b.
    if (args->vocals_a.has_value() != args->vocals_b.has_value()) {
      throw CLI::ValidationError("--vocals-a and --vocals-b go together");
    }
  });
  command.run = [args] { return run_compare(*args); };
  return command;
}

}  // namespace quaverly::cli
