// quaverly catalogue add FOLDER...: measures the operator's recordings into
// the service's catalogue, several at once, skipping those already in it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "quaverly/service/catalogue.hpp"
#include "quaverly/service/settings.hpp"
#include "quaverly/service/store.hpp"
#include "quaverly/signal/digest.hpp"

namespace quaverly::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage = "usage: quaverly catalogue add FOLDER... [--settings FILE] [--threads N]";

// Filled by the parser and read later by run_add. An option left out stays empty: without a thread
// count run_add starts one worker per processor.
struct CatalogueArgs {
  std::vector<std::string> folders;
  std::optional<std::string> settings;
  std::optional<std::string> threads_text;
};

// Goes by the name alone and does not open the file. The extension keeps its dot, so "Song.WAV"
// becomes ".wav" and matches, while a name without an extension gives an empty text that matches
// nothing.
bool is_audio(const fs::path& p) {
  static constexpr const char* kExtensions[] = {".wav", ".mp3", ".flac", ".m4a", ".aac", ".ogg", ".opus",
                                                ".aif", ".aiff", ".caf", ".webm", ".mka", ".alac"};
  std::string ext = p.extension().string();
  // std::tolower is undefined for negative values other than EOF, and a byte of a non-ASCII name
  // is negative where char is signed, hence the cast.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; });
}

// The audio files under the folders, in name order, so runs are repeatable.
Result<std::vector<fs::path>> audio_files(const std::vector<std::string>& folders) {
  std::vector<fs::path> files;
  for (const std::string& folder : folders) {
    std::error_code ec;
    // A path that does not exist ends here too, since is_directory then returns false.
    if (!fs::is_directory(folder, ec)) return Failure{folder + ": not a folder."};
    auto found = files_under(folder, is_audio);
    if (!found.ok()) return Failure{found.error()};
    files.insert(files.end(), found->begin(), found->end());
  }
  // Sorting keeps duplicates: a folder named twice lists its files twice, and both count in the
  // total.
  std::sort(files.begin(), files.end());
  return files;
}

int run_add(const CatalogueArgs& args) {
  const auto settings = service::load_settings(args.settings);
  if (!settings.ok()) return fail(settings.error());
  // The callback in add_catalogue has already checked this text, so parse_threads does not throw
  // here. hardware_concurrency may return 0, and max still leaves one worker.
  const unsigned threads = args.threads_text ? parse_threads(*args.threads_text)
                                             : std::max(1u, std::thread::hardware_concurrency());
  auto db = service::open_database(settings->database, threads + 1);
  if (!db.ok()) return fail(db.error());
  const auto files = audio_files(args.folders);
  if (!files.ok()) return fail(files.error());

  // Each file raises done once and exactly one of added, skipped and failed, so after the joins
  // those three add up to the number of files.
  std::atomic<std::size_t> next{0}, done{0}, added{0}, skipped{0}, failed{0};
  std::mutex print;
  const auto started = std::chrono::steady_clock::now();
  const auto report = [&](const fs::path& file, const std::string& what) {
    std::lock_guard lock(print);
    // done is a running total, not the file's place in the list.
    std::fprintf(stderr, "[%zu/%zu] %s: %s\n", done.load(), files->size(), base_name(file.string()).c_str(), what.c_str());
  };
  // Each file is committed on its own: an interrupted run resumes where it
  // stopped, files already in the catalogue (by digest) being skipped.
  const auto work = [&] {
    // next++ gives each index to one worker without a lock. A worker stops when it draws an index
    // past the end, so 3 files and 2 workers leave next at 5.
    for (std::size_t i; (i = next++) < files->size();) {
      const fs::path& file = files.value()[i];
      auto bytes = read_file_bytes(file.string());
      if (!bytes.ok()) {
        ++failed, ++done;
        report(file, bytes.error());
        continue;
      }
      // The digest is taken before the bytes are moved into measure_for_catalogue. Looking it up
      // first means a rerun reads and hashes a known file but does not measure it again.
      const std::string digest = sha256_hex(bytes.value());
      auto known = service::catalogue_has(*db.value(), digest);
      if (known.ok() && known.value()) {
        ++skipped, ++done;
        report(file, "already in the catalogue");
        continue;
      }
      auto entry = service::measure_for_catalogue(std::move(bytes.value()), file.filename().string(), digest);
      if (!entry.ok()) {
        ++failed, ++done;
        report(file, entry.error());
        continue;
      }
      const auto stored = service::catalogue_add(*db.value(), entry.value());
      ++done;
      if (!stored.ok()) {
        ++failed;
        report(file, stored.error());
      } else {
        ++added;
        report(file, "added");
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  // The workers use this function's locals by reference, so they must end before the totals are
  // read and before it returns.
  for (auto& t : pool) t.join();
  // Only added songs count in the rate: 30 added in 120 seconds is 2 minutes, so 15.0 songs a
  // minute.
  const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60.0;
  std::printf("added %zu, already there %zu, failed %zu (%.1f songs a minute)\n", added.load(), skipped.load(),
              failed.load(), minutes > 0 ? static_cast<double>(added.load()) / minutes : 0.0);
  return failed.load() == 0 ? kExitOk : kExitFailed;
}

}  // namespace

Command add_catalogue(CLI::App& root) {
  Command command = make_command(root, "catalogue", "the service's catalogue of recordings", kUsage);
  auto args = std::make_shared<CatalogueArgs>();
  CLI::App& app = *command.app;
  CLI::App* add = app.add_subcommand("add", "measure recordings into the catalogue");
  app.require_subcommand(1);
  add->add_option("FOLDER", args->folders, "folders of recordings (searched with their subfolders)")
      ->required()
      ->type_name("");
  add->add_option("--settings", args->settings, "the service's settings file (JSON)")->type_name("FILE");
  add->add_option("--threads", args->threads_text, "recordings measured at once (default: the processors)")
      ->type_name("N");
  add->callback([args] {
    // Called only for its exception, so that a bad number is a usage error before any work starts;
    // run_add parses the text again for the value.
    if (args->threads_text) (void)parse_threads(*args->threads_text);
  });
  command.run = [args] { return run_add(*args); };
  return command;
}

}  // namespace quaverly::cli
