// The page archive: the built page folder's files, each brotli-compressed
// and keyed by its path from the site root, packed into one blob that the
// executable carries. Layout (little-endian): "QVA1", entry count (u32), then
// per entry: path length (u32), path bytes, original size (u32), compressed
// size (u32), compressed bytes.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace quaverly::desktop {

inline constexpr std::array<std::uint8_t, 4> kArchiveMagic = {'Q', 'V', 'A', '1'};

struct ArchiveEntry {
  std::uint32_t size = 0;                 // decompressed bytes
  std::span<const std::uint8_t> packed;   // brotli stream inside the blob
};

using PageArchive = std::map<std::string, ArchiveEntry, std::less<>>;

// Reads the blob's index; the entries point into `blob`, which must outlive
// the archive.
Result<PageArchive> read_archive(std::span<const std::uint8_t> blob);

// Packs files (path from the site root, content) into a blob.
struct ArchiveFile {
  std::string path;
  std::vector<std::uint8_t> bytes;
};
Result<std::vector<std::uint8_t>> pack_archive(const std::vector<ArchiveFile>& files, int quality);

struct PageResponse {
  int status = 200;  // 200 or 404
  std::string content_type;
  std::vector<std::uint8_t> body;
};

// Answers a request path of the page's own origin: the query and fragment
// are dropped, "/" serves "/index.html", the body is decompressed and typed
// by its extension. A missing file or a damaged entry is a 404.
PageResponse serve_page(const PageArchive& archive, std::string_view request_path);

// The content type of a path, by its extension.
std::string_view content_type_for(std::string_view path);

// The archive compiled into this executable (see the build's embed step).
std::span<const std::uint8_t> embedded_archive();

}  // namespace quaverly::desktop
