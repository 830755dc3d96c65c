// quaverly demo similar|different DIR [--json]: writes the built-in demo pair.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.hpp"
#include "safe_write.hpp"
#include "quaverly/comparison/demo.hpp"

namespace quaverly::cli {

namespace {

struct DemoArgs {
  std::string preset;
  std::string dir;
  bool json = false;
};

int run_demo(const DemoArgs& args) {
  const std::filesystem::path dir = args.dir;

  // With an error code the call doesn't throw, and a folder that already exists is no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": the folder could not be created.");

  const DemoPair pair = demo_pair(demo_preset_from(args.preset));
  nlohmann::ordered_json j;
  // The tracks are written one after the other, so a failure on the second leaves the first on
  // disk. In text mode its path has been printed by then, while JSON is printed only after both
  // succeed.
  for (const auto& [key, track] : {std::pair{"track_a", &pair.track_a}, std::pair{"track_b", &pair.track_b}}) {
    const std::string path = (dir / track->name).string();
    if (const auto written = write_file_safely(path, track->wav, "the file"); !written.ok()) return fail(written.error());
    if (args.json) {
      // A path may hold any bytes, but dump throws on a string that isn't UTF-8.
      j[key] = {{"name", track->name}, {"path", valid_utf8(path)}};
    } else {
      std::printf("%s\n", valid_utf8(path).c_str());
    }
  }
  if (args.json) std::printf("%s\n", j.dump(2).c_str());
  return kExitOk;
}

}  // namespace

Command add_demo(CLI::App& root) {
  Command command =
      make_command(root, "demo", "write the built-in demo pair", "usage: quaverly demo similar|different DIR [--json]");
  // Shared by the parse callback and the run function, which both outlive this call.
  auto args = std::make_shared<DemoArgs>();
  CLI::App& app = *command.app;
  app.add_option("similar|different", args->preset, "similar: one chord loop in two keys; different: unrelated tracks")
      ->required()
      ->type_name("");
  app.add_option("DIR", args->dir, "the folder to write the two tracks in")->required()->type_name("");
  app.add_flag("--json", args->json, "print JSON");
  app.callback([args] {
    // Checked while parsing, so a wrong word ends as a usage error before run_demo creates a
    // folder.
    if (args->preset != "similar" && args->preset != "different") {
      throw CLI::ValidationError("unknown demo '" + args->preset + "'");
    }
  });
  command.run = [args] { return run_demo(*args); };
  return command;
}

}  // namespace quaverly::cli
