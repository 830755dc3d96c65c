#include "quaverly/signal/digest.hpp"

#include <algorithm>
#include <memory>

extern "C" {
#include <libavutil/base64.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
}

namespace quaverly {

std::string sha256_hex(std::span<const uint8_t> bytes) {
  struct Free {
    void operator()(AVSHA* p) const { av_free(p); }
  };
  std::unique_ptr<AVSHA, Free> sha(av_sha_alloc());
  av_sha_init(sha.get(), 256);
  // av_sha_update takes a size_t length in FFmpeg 5.1+.
  av_sha_update(sha.get(), bytes.data(), bytes.size());
  uint8_t digest[32];
  av_sha_final(sha.get(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (int i = 0; i < 32; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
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
    out.resize(at + room - 1);  // the terminating NUL
  }
  return out;
}

}  // namespace quaverly
