// quaverly fingerprint FILE [--json]: the track's acoustic fingerprint.
#include <cstdio>

#include "commands.hpp"
#include "file_bytes.hpp"
#include "quaverly/signal/decode.hpp"
#include "quaverly/features/fingerprint.hpp"

namespace quaverly::cli {

namespace {

// Opens, decodes, then fingerprints; the first stage to fail ends the command with its own
// message, before anything is printed.
int run_fingerprint(const FileArgs& args) {
  const std::string& path = args.path;

  const auto file = FileBytes::open(path);
  if (!file.ok()) return fail(file.error());
  // The decoder gets the open file plus a hint from the name's extension, as the descriptor
  // carries no name.
  const auto decoded = decode_to_mono(*file.value(), extension_hint(base_name(path)));
  if (!decoded.ok()) return fail(decoded.error());
  const auto fp = fingerprint(decoded->samples);
  if (!fp.ok()) return fail(fp.error());

  if (args.json) {
    nlohmann::ordered_json j;
    j["fingerprint"] = fp->fingerprint;
    j["duration"] = fp->duration;
    j["values"] = fp->values;
    j["raw"] = fp->raw;
    // Without an indent, dump puts the whole object on one line, raw values included. The text
    // form leaves those out.
    std::printf("%s\n", j.dump().c_str());
  } else {
    std::printf("Duration:       %u s\n", fp->duration);
    std::printf("Values:         %u\n", fp->values);
    std::printf("Fingerprint:    %s\n", fp->fingerprint.c_str());
  }
  return kExitOk;
}

}  // namespace

Command add_fingerprint(CLI::App& root) {
  return file_command(root, "fingerprint", "the track's acoustic fingerprint", run_fingerprint);
}

}  // namespace quaverly::cli
