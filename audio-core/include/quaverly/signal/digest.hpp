#pragma once
#include <cstdint>
#include <span>
#include <optional>
#include <string>

#include "quaverly/signal/byte_source.hpp"

namespace quaverly {

// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const uint8_t> bytes);
// The same of a file read a piece at a time; none when reading failed.
std::optional<std::string> sha256_hex(const ByteSource& source);
// Standard base64 with padding.
std::string base64_encode(std::span<const uint8_t> bytes);

}  // namespace quaverly
