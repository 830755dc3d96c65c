/*
 * Packs a small set of files into an archive in memory, reads it back and checks what a page
 * request gets. sample_blob supplies the bytes for most tests, which pass them through
 * read_archive and then serve_page. The damage test alters copies of the same bytes to separate a
 * refused archive from a single unreadable file.
 */
#include <gtest/gtest.h>

#include <string>

#include "archive.h"

using namespace quaverly::desktop;

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

std::vector<std::uint8_t> sample_blob() {
  // Mostly one letter, so it compresses well, with every seventh byte changed so that misplaced
  // output shows. Index 7 holds 'a' + 7, which is 'h'.
  std::string big(200'000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
  auto blob = pack_archive({{"/index.html", bytes("<!doctype html><p>page</p>")},
                            {"/quaverly_app-0123456789abcdef.js", bytes("console.log(1)")},
                            {"/audio-worker_bg.wasm", bytes(big)},
                            {"/fonts/figtree-latin-400-normal.woff2", bytes("wOF2")},
                            {"/empty.json", {}}},
                           5);
  // An EXPECT, because gtest's ASSERT macros can only be used in functions returning void.
  EXPECT_TRUE(blob.ok());
  return blob.value();
}

}  // namespace

TEST(PageArchive, ServesEveryFileDecompressedByPath) {
  const auto blob = sample_blob();
  const auto archive = read_archive(blob);
  // Stops the test here on failure, since the lines below use the value.
  ASSERT_TRUE(archive.ok()) << archive.error();
  EXPECT_EQ(archive.value().size(), 5u);

  const auto root = serve_page(archive.value(), "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(text(root.body), "<!doctype html><p>page</p>");
  // Query and fragment do not name the file.
  EXPECT_EQ(text(serve_page(archive.value(), "/index.html?v=1#top").body), text(root.body));

  const auto wasm = serve_page(archive.value(), "/audio-worker_bg.wasm");
  EXPECT_EQ(wasm.status, 200);
  ASSERT_EQ(wasm.body.size(), 200'000u);
  EXPECT_EQ(wasm.body[7], 'a' + 7 % 26);
  // The stored form is smaller than the body served above, which shows that the file is kept
  // compressed and expanded on request.
  EXPECT_LT(archive.value().at("/audio-worker_bg.wasm").packed.size(), 200'000u);

  EXPECT_EQ(serve_page(archive.value(), "/fonts/figtree-latin-400-normal.woff2").status, 200);
  EXPECT_EQ(serve_page(archive.value(), "/empty.json").body.size(), 0u);
  EXPECT_EQ(serve_page(archive.value(), "/missing.js").status, 404);
  // A directory prefix of a stored path is not an entry itself.
  EXPECT_EQ(serve_page(archive.value(), "/fonts").status, 404);
}

TEST(PageArchive, ContentTypesByExtension) {
  // The last rows hold the edge cases: an upper-case extension still matches, a name without a dot
  // gets the fallback type, and the dot in "/dir.v2/file" belongs to the directory.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/quaverly_ui-0123456789abcdef.js", "text/javascript; charset=utf-8"},
      {"/ort/ort-wasm-simd-threaded.mjs", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/clews_random.json", "application/json"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/stem-worker_bg.wasm", "application/wasm"},
      {"/icons/favicon.svg", "image/svg+xml"},
      {"/icons/app.png", "image/png"},
      {"/fonts/a.woff2", "font/woff2"},
      {"/models/spleeter/vocals.fp16.onnx", "application/octet-stream"},
      {"/cohort.bin", "application/octet-stream"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(PageArchive, DamagedBlobsAreRefused) {
  auto blob = sample_blob();
  // One byte short, one byte too long, a changed first byte and no bytes at all must each fail
  // while the archive is being read.
  EXPECT_FALSE(read_archive(std::span(blob).first(blob.size() - 1)).ok());
  auto longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(read_archive(longer).ok());
  auto wrong = blob;
  wrong[0] = 'X';
  EXPECT_FALSE(read_archive(wrong).ok());
  EXPECT_FALSE(read_archive({}).ok());
  // A damaged stream inside a well-formed index is a 404, not a crash.
  auto corrupt = blob;
  const auto packed = read_archive(blob).value().at("/audio-worker_bg.wasm").packed;
  // The subtraction works only because packed is a view into blob, not a copy; it gives the
  // stream's offset, which is the same in corrupt.
  const std::size_t at = std::size_t(packed.data() - blob.data());
  // Overwrites the second half of this one stream and leaves the index intact, so read_archive
  // still succeeds.
  std::fill(corrupt.begin() + std::ptrdiff_t(at + packed.size() / 2), corrupt.begin() + std::ptrdiff_t(at + packed.size()),
            0xff);
  const auto archive = read_archive(corrupt);
  ASSERT_TRUE(archive.ok());
  EXPECT_EQ(serve_page(archive.value(), "/audio-worker_bg.wasm").status, 404);
  // Damage to one file leaves the others available.
  EXPECT_EQ(serve_page(archive.value(), "/index.html").status, 200);
}

TEST(PageArchive, PathsMustStartAtTheRoot) {
  // The missing leading slash is refused at packing time, before any blob exists.
  EXPECT_FALSE(pack_archive({{"index.html", bytes("x")}}, 5).ok());
}
