// quaverly info FILE [--json]: what the decoder makes of one file.
#include <cstdio>

#include "commands.hpp"
#include "file_bytes.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/signal/digest.hpp"
#include "quaverly/signal/grid.hpp"

namespace quaverly::cli {

namespace {

int run_info(const FileArgs& args) {
  const std::string& path = args.path;

  const auto file = FileBytes::open(path);
  if (!file.ok()) return fail(file.error());
  const std::string name = base_name(path);
  const auto decoded = decode_to_mono(*file.value(), extension_hint(name));
  if (!decoded.ok()) return fail(decoded.error());
  const DecodedAudio& a = decoded.value();
  // Worked out from the decoded sample count, not from anything the file states.
  const std::size_t frames = frame_count_for(a.samples.size());
  // The digest covers the file's bytes as stored, not the decoded samples. It reads through the
  // descriptor the decoder used, so both describe the same file even if the path is replaced
  // meanwhile. Reads take an offset, so nothing needs rewinding. A failure comes back without a
  // reason, hence the message built here.
  const auto hashed = sha256_hex(*file.value());
  if (!hashed) return fail(path + ": the file could not be read (reading it failed).");
  const std::string& digest = *hashed;

  if (args.json) {
    nlohmann::ordered_json j;
    j["filename"] = name;
    j["sample_rate"] = a.sample_rate;
    j["channels"] = a.channels;
    j["duration_secs"] = float_json(a.duration_secs);
    j["samples"] = a.samples.size();
    j["frame_count"] = frames;
    j["sha256_hex"] = digest;
    std::printf("%s\n", j.dump(2).c_str());
  } else {
    std::printf("File:           %s\n", name.c_str());
    std::printf("Sample rate:    %u Hz\n", a.sample_rate);
    std::printf("Channels:       %u\n", static_cast<unsigned>(a.channels));
    std::printf("Duration:       %.3f s\n", static_cast<double>(a.duration_secs));
    // Counted at the decoder's output rate, whatever sample rate is printed above: 220,500 samples
    // are 10 seconds.
    std::printf("Samples:        %zu at 22,050 Hz\n", a.samples.size());
    std::printf("Frames:         %zu\n", frames);
    std::printf("SHA-256:        %s\n", digest.c_str());
  }
  return kExitOk;
}

}  // namespace

Command add_info(CLI::App& root) {
  return file_command(root, "info", "decode a file and print what was found", run_info);
}

}  // namespace quaverly::cli
