#include "commands.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace quaverly::cli {

Result<Args> parse_args(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      args.json = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return Failure{"unknown option " + a};
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

Result<std::vector<uint8_t>> read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Failure{path + ": the file could not be read."};
  const std::streamoff size = in.tellg();
  if (size < 0) return Failure{path + ": the file could not be read."};
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Failure{path + ": the file could not be read."};
  return bytes;
}

std::string base_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

nlohmann::json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  *end = '\0';
  // The double nearest that text prints back as the same short text.
  return std::strtod(buf, nullptr);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return kExitFailed;
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "quaverly: %s\n", message.c_str());
  return kExitUsage;
}

}  // namespace quaverly::cli
