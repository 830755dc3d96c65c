#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace quaverly {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const uint8_t> bytes);
// Standard base64 with padding.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace quaverly
