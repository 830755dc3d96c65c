#include "quaverly/signal/utf8.hpp"

#include <cstdint>

namespace quaverly {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence a lead byte starts (0: not a lead
// byte), and the range its second byte must fall in; later bytes are
// 0x80..0xBF.
struct Lead {
  int length;
  uint8_t low, high;
};

Lead lead_of(uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
  return {0, 0, 0};
}

}  // namespace

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Lead lead = lead_of(static_cast<uint8_t>(bytes[i]));
    if (lead.length == 1) {
      out += bytes[i++];
      continue;
    }
    // How far the sequence is well formed; a maximal subpart ends at the
    // first byte that cannot continue it, which is read again afresh.
    std::size_t good = lead.length == 0 ? 0 : 1;
    for (; lead.length != 0 && good < static_cast<std::size_t>(lead.length) && i + good < bytes.size(); ++good) {
      const auto b = static_cast<uint8_t>(bytes[i + good]);
      const uint8_t low = good == 1 ? lead.low : 0x80, high = good == 1 ? lead.high : 0xBF;
      if (b < low || b > high) break;
    }
    if (lead.length != 0 && good == static_cast<std::size_t>(lead.length)) {
      out.append(bytes.substr(i, good));
    } else {
      out += kReplacement;
    }
    i += good == 0 ? 1 : good;
  }
  return out;
}

}  // namespace quaverly
