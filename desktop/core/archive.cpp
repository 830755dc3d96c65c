/*
 * Turns a packed blob of page files into a lookup table and answers page requests from it.
 * read_archive comes first: it checks the layout of the whole blob and records each entry's full
 * size and packed bytes without unpacking anything. serve_page then cleans up the request path,
 * finds the entry and decompresses it anew for each request, taking the content type from the
 * file's extension. Damage to the layout is therefore reported on reading, but damage inside a
 * compressed entry shows only when that file is requested.
 */
#include "archive.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>
#include <utility>

#include "url_text.h"

namespace quaverly::desktop {
namespace {

// A cursor over the blob. at never passes blob.size(), so the subtractions in the length checks
// cannot wrap, and a failed take leaves both the position and the output untouched.
struct Reader {
  std::span<const std::uint8_t> blob;
  std::size_t at = 0;
  bool take_u32(std::uint32_t& out) {
    if (blob.size() - at < 4) return false;
    // Least significant byte first, whatever the machine's own order: bytes 1, 2, 0, 0 give 1 + 2
    // * 256 = 513.
    out = std::uint32_t(blob[at]) | std::uint32_t(blob[at + 1]) << 8 | std::uint32_t(blob[at + 2]) << 16 |
          std::uint32_t(blob[at + 3]) << 24;
    at += 4;
    return true;
  }
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    // n may come straight from the blob; comparing it with what is left avoids the overflow that
    // at + n could have.
    if (blob.size() - at < n) return false;
    out = blob.subspan(at, n);
    at += n;
    return true;
  }
};

}  // namespace

Result<PageArchive> read_archive(std::span<const std::uint8_t> blob) {
  Reader in{blob};
  std::span<const std::uint8_t> magic;
  // The length is checked first, so memcmp never reads past a blob shorter than the header.
  if (!in.take(kArchiveMagic.size(), magic) || std::memcmp(magic.data(), kArchiveMagic.data(), kArchiveMagic.size()) != 0) {
    return fail("the page archive is damaged (no header).");
  }
  std::uint32_t count = 0;
  if (!in.take_u32(count)) return fail("the page archive is damaged (no entry count).");
  PageArchive archive;
  // count is used only as a loop limit, so a number that is too large ends at the first entry that
  // is cut short.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t path_size = 0, size = 0, packed_size = 0;
    std::span<const std::uint8_t> path, packed;
    // The order of these calls is the entry's layout: path length, path, full size, packed length,
    // packed bytes.
    if (!in.take_u32(path_size) || !in.take(path_size, path) || !in.take_u32(size) || !in.take_u32(packed_size) ||
        !in.take(packed_size, packed)) {
      return fail("the page archive is damaged (entry " + std::to_string(i) + " is cut short).");
    }
    archive.emplace(std::string(path.begin(), path.end()), ArchiveEntry{size, packed});
  }
  if (in.at != blob.size()) return fail("the page archive is damaged (bytes after the last entry).");
  return archive;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".onnx", "application/octet-stream"},
      {".bin", "application/octet-stream"},
  };
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // The dot must come after the last slash, or a folder name would pass for an extension:
  // "/v1.2/readme" has none and gets the default type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    // Lowers ASCII letters only, independent of the locale, so "LOGO.PNG" is looked up as ".png".
    for (auto& c : ext) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (const auto& [suffix, type] : kTypes) {
      if (ext == suffix) return type;
    }
  }
  return "application/octet-stream";
}

PageResponse serve_page(const PageArchive& archive, std::string_view request_path) {
  const auto end = request_path.find_first_of("?#");
  // The query is cut off before decoding, so an encoded %3F stays part of the file name. Without ?
  // or #, end is npos and the whole path is kept.
  std::string path = percent_decoded(request_path.substr(0, end));
  if (path.empty() || path == "/") path = "/index.html";
  PageResponse response;
  const auto found = archive.find(path);
  if (found == archive.end()) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    const std::string_view text = "Not found";
    response.body.assign(text.begin(), text.end());
    return response;
  }
  response.body.resize(found->second.size);
  // Goes in as the room available and comes back as the bytes written; a stream that unpacks to
  // less than the recorded size is refused as damaged too.
  std::size_t decoded = response.body.size();
  if (BrotliDecoderDecompress(found->second.packed.size(), found->second.packed.data(), &decoded,
                              response.body.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != response.body.size()) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    const std::string_view text = "Damaged file";
    response.body.assign(text.begin(), text.end());
    return response;
  }
  // Uses the resolved path, so a request for "/" gets the type of /index.html.
  response.content_type = std::string(content_type_for(path));
  return response;
}

}  // namespace quaverly::desktop
