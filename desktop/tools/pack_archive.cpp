// Packs a built page folder into the archive the desktop program carries.
//   usage: quaverly_pack_archive PAGE_DIR OUT_FILE [QUALITY]
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "archive.h"

namespace fs = std::filesystem;
using namespace quaverly::desktop;

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: quaverly_pack_archive PAGE_DIR OUT_FILE [QUALITY]\n");
    // Wrong usage exits with 2, while the failures reported below exit with 1, so a build script
    // can tell them apart.
    return 2;
  }
  const fs::path page = argv[1];
  const int quality = argc == 4 ? std::atoi(argv[3]) : 9;
  std::error_code error;
  // The overload with an error code returns false for a missing folder instead of throwing, so
  // that case gets the same message.
  if (!fs::is_regular_file(page / "index.html", error)) {
    std::fprintf(stderr, "quaverly_pack_archive: %s has no index.html (build the page first)\n", argv[1]);
    return 1;
  }
  std::vector<ArchiveFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(page)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Archive paths start with a slash and use forward slashes on each platform:
    // PAGE_DIR/assets/app.js becomes /assets/app.js.
    ArchiveFile file{"/" + fs::relative(entry.path(), page).generic_string(),
                     std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})};
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "quaverly_pack_archive: cannot read %s\n", entry.path().c_str());
      return 1;
    }
    files.push_back(std::move(file));
  }
  // Directory iteration has no fixed order. Sorting by path makes the order of entries depend on
  // the page alone.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  const auto blob = pack_archive(files, quality);
  if (!blob) {
    std::fprintf(stderr, "quaverly_pack_archive: %s\n", blob.error().c_str());
    return 1;
  }
  // The bytes go to a neighbouring .part file first, so a failed write leaves an existing OUT_FILE
  // as it was. The inner block closes the stream before the rename.
  const fs::path temp = fs::path(argv[2]).concat(".part");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(blob.value().data()), std::streamsize(blob.value().size()));
    if (!out) {
      std::fprintf(stderr, "quaverly_pack_archive: cannot write %s\n", temp.c_str());
      return 1;
    }
  }
  fs::rename(temp, argv[2]);
  std::fprintf(stderr, "page archive: %zu files, %zu bytes\n", files.size(), blob.value().size());
  return 0;
}
