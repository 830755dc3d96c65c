// Help and bad usage of every command, run as a user would.
#include <gtest/gtest.h>

#include <string>

#include "cli_run.hpp"

namespace {

using quaverly::test::CliRun;
using quaverly::test::run_cli;

// These usage texts are shared by the help cases and the bad-usage cases, so both outputs are held
// to the same wording.
const std::string kCompare =
    "usage: quaverly compare A B [--json] [--clips DIR] [--threads N] [--vocals-a WAV --vocals-b WAV] [--timings]"
    " [--progress text|json]";
const std::string kClips =
    "usage: quaverly clips A B --window A_START,A_END,B_START,B_END [--shift S] [--tempo-a T --tempo-b T] DIR "
    "[--json]";
const std::string kServe = "usage: quaverly serve [--port N] [--host ADDRESS] [--settings FILE] [--no-service] [DIR]";
// Has to stay the same, character for character, as kUsage in cli/verify.cpp; changing one means
// changing the other.
const std::string kVerify = "usage: quaverly verify RECORD [--key KEY] [--settings FILE] [--json]";

TEST(CliUsage, HelpOnStandardOutputAndBadUsageNamesTheProblemAndTheUsage) {
  struct Case {
    std::string args;
    std::string problem;  // empty: help, exit 0
    std::string usage;
  };
  // The number cases sit just outside the limits: 0 threads is one below the least allowed, and
  // port 65536 is one above the greatest.
  const Case cases[] = {
      {"--help", "", "usage: quaverly COMMAND [ARGS] [--json]"},
      {"compare --help", "", kCompare},
      {"batch -h", "", "usage: quaverly batch REFERENCE FILE_OR_FOLDER... [--csv OUT] [--threads N]"},
      {"info --help", "", "usage: quaverly info FILE [--json]"},
      {"analyse --help", "", "usage: quaverly analyse FILE [--json]"},
      {"fingerprint -h", "", "usage: quaverly fingerprint FILE [--json]"},
      {"demo --help", "", "usage: quaverly demo similar|different DIR [--json]"},
      {"clips --help", "", kClips},
      {"serve --help", "", kServe},
      {"compare --bogus a.wav b.wav", "unknown option --bogus", kCompare},
      {"clips a.wav b.wav --window 1,2,3,4 --speed 2 out", "unknown option --speed", kClips},
      {"compare a.wav", "B is required", kCompare},
      {"compare a.wav b.wav --threads 0", "--threads needs a number from 1 to 256", kCompare},
      {"compare a.wav b.wav --progress xml", "--progress needs text or json", kCompare},
      {"serve --port 65536 page", "--port needs a number from 0 to 65535", kServe},
      {"serve --port http page", "--port needs a number from 0 to 65535", kServe},
      {"serve page more", "unexpected argument more", kServe},
      {"verify --help", "", kVerify},
      {"verify", "RECORD is required", kVerify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const CliRun out = run_cli(c.args);
    if (c.problem.empty()) {
      EXPECT_EQ(out.exit_code, 0);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test: the usage line must come first, and the rest of the help may change freely.
      EXPECT_EQ(out.out.rfind(c.usage + "\n", 0), 0u) << out.out;
    } else {
      // Bad usage exits with 2, apart from the 1 that the serve tests expect when a well-formed
      // command fails.
      EXPECT_EQ(out.exit_code, 2);
      EXPECT_EQ(out.out, "");
      // The command runs a second time with error output included. As standard output was just
      // shown to be empty, the whole text can be compared: "compare a.wav" must give "quaverly: B
      // is required", then the usage line, and nothing else.
      EXPECT_EQ(run_cli(c.args, true).out, "quaverly: " + c.problem + "\n" + c.usage + "\n");
    }
  }
}

}  // namespace
