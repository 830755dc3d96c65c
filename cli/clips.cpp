// quaverly clips A B --window A_START,A_END,B_START,B_END [--shift S]
//   [--tempo-a T --tempo-b T] DIR [--json]
// Writes the five listening clips of one passage, to hear them before a
// comparison exists.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "comparison_host.hpp"
#include "file_bytes.hpp"
#include "quaverly/comparison/clips.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/grid.hpp"

namespace quaverly::cli {
namespace {

constexpr const char* kUsageText =
    "usage: quaverly clips A B --window A_START,A_END,B_START,B_END [--shift S] [--tempo-a T --tempo-b T] DIR "
    "[--json]";

// The parser fills the texts, read_values checks them and sets the numbers, and run_clips uses
// only the numbers. Changing a text after read_values has no effect.
struct ClipsArgs {
  std::string a, b, dir;
  std::string window_text;
  std::optional<std::string> shift_text, tempo_a_text, tempo_b_text;
  bool json = false;
  // From the texts above, once they are checked.
  TimestampWindow window;
  int32_t shift = 0;
  // Both stay 0 when no tempos are given, and make_overlap_clips receives them so; read_values
  // never lets one be set without the other.
  float tempo_a = 0.0f, tempo_b = 0.0f;
};

// The whole text must be one finite number: "1.5" passes, while "1.5s", "nan", "inf" and an empty
// text give nullopt.
std::optional<float> parse_float(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // strtof stops at the first character it cannot use, so stopping short of the end means trailing
  // text. A value too large for a float comes back infinite and is refused by the same line.
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int32_t> parse_int(const std::string& text) {
  int32_t v = 0;
  const char* first = text.data();
  // from_chars does not accept a leading plus, so it is stepped over to let "+3" mean 3. A lone
  // "+" then has no digits and is refused.
  if (!text.empty() && text[0] == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Beyond an octave a transposition only repeats; tempos outside these
// bounds are not music's, and their ratio would stretch a clip to nothing.
constexpr int32_t kMaxShift = 12;
// The error texts in read_values spell these limits and the shift's out as digits, so they have to
// be changed together.
constexpr float kMinTempo = 20.0f, kMaxTempo = 400.0f;

// Splits at the commas and wants exactly four numbers, in the order of TimestampWindow's fields:
// "10,20,30,40" is 10 to 20 s in A and 30 to 40 s in B. Order and sign are left to read_values.
std::optional<TimestampWindow> parse_window(const std::string& text) {
  float v[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = text.find(',', start);
    // The first three numbers must be followed by a comma and the fourth must not. "1,2,3" fails
    // at the third for want of a comma, "1,2,3,4,5" at the fourth for having one.
    if ((i < 3) == (comma == std::string::npos)) return std::nullopt;
    const auto f = parse_float(text.substr(start, i < 3 ? comma - start : std::string::npos));
    if (!f) return std::nullopt;
    v[i] = *f;
    start = comma + 1;
  }
  return TimestampWindow{v[0], v[1], v[2], v[3]};
}

// The option values the parser keeps as text, checked as they always were.
void read_values(ClipsArgs& args) {
  const auto window = parse_window(args.window_text);
  if (!window) throw CLI::ValidationError("--window takes four numbers: A_START,A_END,B_START,B_END (seconds)");
  // An empty passage is refused as well, because end must be greater than start: "5,5,0,10" fails
  // on A.
  const auto passage = [](float start, float end) { return std::isfinite(end) && start >= 0.0f && end > start; };
  if (!passage(window->track_a_start_sec, window->track_a_end_sec) ||
      !passage(window->track_b_start_sec, window->track_b_end_sec)) {
    throw CLI::ValidationError("--window needs 0 <= START < END in each track (seconds)");
  }
  args.window = *window;
  if (args.shift_text) {
    const auto shift = parse_int(*args.shift_text);
    if (!shift) throw CLI::ValidationError("--shift takes a whole number of semitones");
    if (*shift < -kMaxShift || *shift > kMaxShift) {
      throw CLI::ValidationError("--shift takes a whole number of semitones from -12 to 12");
    }
    args.shift = *shift;
  }
  const auto read_tempo = [](const char* name, const std::optional<std::string>& text, float& tempo) {
    // An option left out keeps its 0. A tempo that was typed is at least 20, so 0 can only mean
    // that none was given.
    if (!text) return;
    const auto t = parse_float(*text);
    if (!t) throw CLI::ValidationError(std::string(name) + " takes a tempo in beats per minute");
    if (!(*t >= kMinTempo && *t <= kMaxTempo)) {
      throw CLI::ValidationError(std::string(name) + " takes a tempo from 20 to 400 beats per minute");
    }
    tempo = *t;
  };
  read_tempo("--tempo-a", args.tempo_a_text, args.tempo_a);
  read_tempo("--tempo-b", args.tempo_b_text, args.tempo_b);
  if (args.tempo_a_text.has_value() != args.tempo_b_text.has_value()) {
    throw CLI::ValidationError("--tempo-a and --tempo-b go together");
  }
}

// Decodes the whole track to mono samples in memory. The name's extension goes to the decoder as a
// hint, and the samples are moved out rather than copied.
Result<std::vector<float>> load(const std::string& path) {
  const auto file = FileBytes::open(path);
  if (!file.ok()) return Failure{file.error()};
  auto decoded = decode_to_mono(*file.value(), extension_hint(base_name(path)));
  if (!decoded.ok()) return Failure{decoded.error()};
  return std::move(decoded.value().samples);
}

int run_clips(const ClipsArgs& args) {
  const auto a = load(args.a);
  if (!a.ok()) return fail(a.error());
  const auto b = load(args.b);
  if (!b.ok()) return fail(b.error());
  // Length in seconds is the sample count over kAnalysisRate, so the decoded samples must be at
  // that rate for this and the printed durations to hold.
  const auto secs = [](const std::vector<float>& samples) { return static_cast<float>(samples.size()) / kAnalysisRate; };
  // A start equal to the length is refused too, since no sample is left to play: in a track of 180
  // s a passage must start before 180. This comes before the folder is made, so a refusal leaves
  // nothing on disk.
  if (args.window.track_a_start_sec >= secs(a.value()) || args.window.track_b_start_sec >= secs(b.value())) {
    return fail("That passage is not available.");
  }

  const std::filesystem::path dir = args.dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // ec is tested rather than the return value, which is false also when the folder already exists.
  if (ec) return fail(dir.string() + ": the folder could not be created.");

  const OverlapClips clips =
      make_overlap_clips(a.value(), b.value(), args.window, args.shift, args.tempo_a, args.tempo_b);

  nlohmann::ordered_json j;
  // Pointers into clips, in the order of kClipNames, so that index i names and measures the same
  // clip below; clips must outlive them.
  const auto all = clip_samples(clips);
  // Written before anything is printed, so a failed write leaves standard output empty.
  if (const auto written = write_clips(dir, clips); !written.ok()) return fail(written.error());
  for (std::size_t i = 0; i < kClipNames.size(); ++i) {
    const char* name = kClipNames[i];
    const std::vector<float>* samples = all[i];
    const std::string path = valid_utf8(clip_path(dir, name));
    if (args.json) {
      j[name] = {{"path", path}, {"samples", samples->size()}};
    } else {
      std::printf("%-40s %8.3f s\n", path.c_str(), static_cast<double>(samples->size()) / kAnalysisRate);
    }
  }
  if (args.json) {
    j["sync_offset"] = clips.sync_offset;
    j["sync_alignment_ms"] = float_json(clips.sync_alignment_ms);
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("sync_alignment_ms: %.3f\n", static_cast<double>(clips.sync_alignment_ms));
  }
  return kExitOk;
}

}  // namespace

Command add_clips(CLI::App& root) {
  Command command = make_command(root, "clips", "write the five listening clips of a passage", kUsageText);
  command.needs_value_prefix = "option ";
  // The parser stores into these fields after this function has returned. The two lambdas share
  // ownership, which keeps the fields alive until the command has run.
  auto args = std::make_shared<ClipsArgs>();
  CLI::App& app = *command.app;
  app.add_option("A", args->a, "the first track")->required()->type_name("");
  app.add_option("B", args->b, "the second track")->required()->type_name("");
  app.add_option("DIR", args->dir, "the folder to write the clips in")->required()->type_name("");
  app.add_option("--window", args->window_text, "the passage in A and in B, in seconds")
      ->required()
      ->type_name("A_START,A_END,B_START,B_END");
  app.add_option("--shift", args->shift_text, "semitones that take B's key to A's")->type_name("S");
  app.add_option("--tempo-a", args->tempo_a_text, "A's tempo (BPM), to bring B to it; with --tempo-b")->type_name("T");
  app.add_option("--tempo-b", args->tempo_b_text, "B's tempo (BPM); with --tempo-a")->type_name("T");
  app.add_flag("--json", args->json, "print JSON");
  app.callback([args] { read_values(*args); });
  command.run = [args] { return run_clips(*args); };
  return command;
}

}  // namespace quaverly::cli
