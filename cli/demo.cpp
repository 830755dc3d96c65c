// quaverly demo similar|different DIR [--json]: writes the built-in demo pair.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "commands.hpp"
#include "quaverly/comparison/demo.hpp"

namespace quaverly::cli {

int run_demo(int argc, char** argv) {
  constexpr const char* kUsageText = "usage: quaverly demo similar|different DIR [--json]";
  const auto args = parse_args(argc, argv, 2);
  if (!args.ok()) return usage_error(args.error());
  if (args->positional.size() != 2) return usage_error(kUsageText);
  const std::string& preset = args->positional[0];
  if (preset != "similar" && preset != "different") return usage_error(kUsageText);
  const std::filesystem::path dir = args->positional[1];

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(dir.string() + ": the folder could not be created.");

  const DemoPair pair = demo_pair(demo_preset_from(preset));
  nlohmann::ordered_json j;
  for (const auto& [key, track] : {std::pair{"track_a", &pair.track_a}, std::pair{"track_b", &pair.track_b}}) {
    const std::string path = (dir / track->name).string();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(track->wav.data()), static_cast<std::streamsize>(track->wav.size()));
    out.close();
    if (!out) return fail(path + ": the file could not be written.");
    if (args->json) {
      j[key] = {{"name", track->name}, {"path", path}};
    } else {
      std::printf("%s\n", path.c_str());
    }
  }
  if (args->json) std::printf("%s\n", j.dump(2).c_str());
  return kExitOk;
}

}  // namespace quaverly::cli
