// The quaverly command line.
#include <cstdio>
#include <string>

#include "commands.hpp"

namespace {

constexpr const char* kUsage =
    "usage: quaverly COMMAND [ARGS] [--json]\n"
    "commands:\n"
    "  compare A B [--json] [--clips DIR] [--threads N] [--vocals-a WAV --vocals-b WAV]\n"
    "                               compare two tracks and report how much they overlap\n"
    "  batch REFERENCE FILE_OR_FOLDER... [--csv OUT] [--threads N]\n"
    "                               compare every audio file with REFERENCE; CSV report\n"
    "  info FILE                    decode a file and print what was found\n"
    "  analyse FILE                 measure a track: sections, keys, chords, tempo, sound\n"
    "  fingerprint FILE             the track's acoustic fingerprint\n"
    "  demo similar|different DIR   write the built-in demo pair\n"
    "  clips A B --window A0,A1,B0,B1 [--shift S] [--tempo-a T --tempo-b T] DIR\n"
    "                               write the five listening clips of a passage\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace quaverly::cli;
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "info") return run_info(argc, argv);
  if (command == "compare") return run_compare(argc, argv);
  if (command == "batch") return run_batch(argc, argv);
  if (command == "demo") return run_demo(argc, argv);
  if (command == "fingerprint") return run_fingerprint(argc, argv);
  if (command == "clips") return run_clips(argc, argv);
  if (command == "analyse") return run_analyse(argc, argv);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::fprintf(stderr, "quaverly: unknown command '%s'\n%s", command.c_str(), kUsage);
  return kExitUsage;
}
