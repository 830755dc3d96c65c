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
#include <optional>

#include "commands.hpp"
#include "quaverly/comparison/clips.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/features/grid.hpp"
#include "quaverly/signal/wav.hpp"

namespace quaverly::cli {
namespace {

constexpr const char* kUsageText =
    "usage: quaverly clips A B --window A_START,A_END,B_START,B_END [--shift S] [--tempo-a T --tempo-b T] DIR "
    "[--json]";

struct ClipsArgs {
  std::string a, b, dir;
  ClipWindow window;
  int32_t shift = 0;
  float tempo_a = 0.0f, tempo_b = 0.0f;
  bool json = false;
};

std::optional<float> parse_float(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int32_t> parse_int(const std::string& text) {
  int32_t v = 0;
  const char* first = text.data();
  if (!text.empty() && text[0] == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<ClipWindow> parse_window(const std::string& text) {
  float v[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t comma = text.find(',', start);
    if ((i < 3) == (comma == std::string::npos)) return std::nullopt;
    const auto f = parse_float(text.substr(start, i < 3 ? comma - start : std::string::npos));
    if (!f) return std::nullopt;
    v[i] = *f;
    start = comma + 1;
  }
  return ClipWindow{v[0], v[1], v[2], v[3]};
}

Result<ClipsArgs> parse(int argc, char** argv) {
  ClipsArgs out;
  std::vector<std::string> positional;
  bool have_window = false, have_ta = false, have_tb = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      out.json = true;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // "--name value" or "--name=value".
    std::string value;
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Failure{"option " + arg + " needs a value"};
    }
    if (arg == "--window") {
      const auto w = parse_window(value);
      if (!w) return Failure{"--window takes four numbers: A_START,A_END,B_START,B_END (seconds)"};
      out.window = *w;
      have_window = true;
    } else if (arg == "--shift") {
      const auto s = parse_int(value);
      if (!s) return Failure{"--shift takes a whole number of semitones"};
      out.shift = *s;
    } else if (arg == "--tempo-a" || arg == "--tempo-b") {
      const auto t = parse_float(value);
      if (!t) return Failure{arg + " takes a tempo in beats per minute"};
      (arg == "--tempo-a" ? out.tempo_a : out.tempo_b) = *t;
      (arg == "--tempo-a" ? have_ta : have_tb) = true;
    } else {
      return Failure{"unknown option " + arg};
    }
  }
  if (positional.size() != 3 || !have_window) return Failure{kUsageText};
  if (have_ta != have_tb) return Failure{"--tempo-a and --tempo-b go together"};
  out.a = positional[0];
  out.b = positional[1];
  out.dir = positional[2];
  return out;
}

Result<std::vector<float>> load(const std::string& path) {
  const auto bytes = read_file_bytes(path);
  if (!bytes.ok()) return Failure{bytes.error()};
  auto decoded = decode_to_mono(bytes.value(), extension_hint(base_name(path)));
  if (!decoded.ok()) return Failure{decoded.error()};
  return std::move(decoded.value().samples);
}

}  // namespace

int run_clips(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args.ok()) return usage_error(args.error());

  const auto a = load(args->a);
  if (!a.ok()) return fail(a.error());
  const auto b = load(args->b);
  if (!b.ok()) return fail(b.error());

  const std::filesystem::path dir = args->dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": the folder could not be created.");

  const OverlapClips clips =
      make_overlap_clips(a.value(), b.value(), args->window, args->shift, args->tempo_a, args->tempo_b);

  nlohmann::ordered_json j;
  const std::pair<const char*, const std::vector<float>*> files[] = {{"a", &clips.a},
                                                                      {"b", &clips.b},
                                                                      {"b_transposed", &clips.b_transposed},
                                                                      {"a_mid", &clips.a_mid},
                                                                      {"b_mid", &clips.b_mid}};
  for (const auto& [name, samples] : files) {
    const std::string path = (dir / (std::string(name) + ".wav")).string();
    const auto wav = wav_s16_mono(*samples);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    out.close();
    if (!out) return fail(path + ": the file could not be written.");
    if (args->json) {
      j[name] = {{"path", path}, {"samples", samples->size()}};
    } else {
      std::printf("%-40s %8.3f s\n", path.c_str(), static_cast<double>(samples->size()) / kAnalysisRate);
    }
  }
  if (args->json) {
    j["sync_offset"] = clips.sync_offset;
    j["sync_alignment_ms"] = float_json(clips.sync_alignment_ms);
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("sync_alignment_ms: %.3f\n", static_cast<double>(clips.sync_alignment_ms));
  }
  return kExitOk;
}

}  // namespace quaverly::cli
