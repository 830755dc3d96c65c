/*
 * Turns bytes into text: a SHA-256 digest as 64 lowercase hex digits, or base64. Both digest
 * overloads share one start and finish pair and differ only in feeding the hash, from memory at
 * once or from a source in pieces. Base64 output grows chunk by chunk in one string.
 */
#include "quaverly/signal/digest.hpp"

#include <algorithm>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace quaverly {

namespace {

struct ShaFree {
  void operator()(AVSHA* p) const { av_free(p); }
};
using Sha = std::unique_ptr<AVSHA, ShaFree>;

Sha sha256_start() {
  Sha sha(av_sha_alloc());
  av_sha_init(sha.get(), 256);
  return sha;
}

std::string sha256_finish(AVSHA* sha) {
  uint8_t digest[32];
  av_sha_final(sha, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    // High nibble first: byte 0xA7 gives 'a' then '7'.
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

std::string sha256_hex(std::span<const uint8_t> bytes) {
  const Sha sha = sha256_start();
  // av_sha_update takes a size_t length in FFmpeg 5.1+.
  av_sha_update(sha.get(), bytes.data(), bytes.size());
  return sha256_finish(sha.get());
}

std::optional<std::string> sha256_hex(const ByteSource& source) {
  const Sha sha = sha256_start();
  std::vector<uint8_t> piece(std::size_t{1} << 20);
  // A short read is fine, since the offset advances by what was actually read; an empty source
  // skips the loop and yields the digest of no bytes.
  for (uint64_t at = 0; at < source.size();) {
    const int64_t n = source.read_at(at, piece);
    if (n <= 0) return std::nullopt;  // failed, or the file shrank
    av_sha_update(sha.get(), piece.data(), static_cast<std::size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return sha256_finish(sha.get());
}

std::string base64_encode(std::span<const uint8_t> bytes) {
  // av_base64_encode takes int sizes: encode in chunks whose length is a
  // multiple of 3 so the pieces join into one valid text.
  constexpr std::size_t kChunk = 3u << 20;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    const auto piece = bytes.subspan(pos, std::min(kChunk, bytes.size() - pos));
    const std::size_t at = out.size();
    const std::size_t room = AV_BASE64_SIZE(piece.size());
    out.resize(at + room);
    av_base64_encode(out.data() + at, static_cast<int>(room), piece.data(), static_cast<int>(piece.size()));
    // AV_BASE64_SIZE counts the NUL: 4 bytes give room 9, of which 8 characters stay, so the next
    // chunk follows directly.
    out.resize(at + room - 1);  // the terminating NUL
  }
  return out;
}

}  // namespace quaverly
