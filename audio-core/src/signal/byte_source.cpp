/*
 * Copies byte ranges out of memory, shortening reads that cross the end.
 */
#include "quaverly/signal/byte_source.hpp"

#include <algorithm>
#include <cstring>

namespace quaverly {

int64_t MemoryBytes::read_at(uint64_t offset, std::span<uint8_t> out) const {
  if (offset >= bytes_.size()) return 0;
  // The return above keeps this unsigned subtraction from wrapping.
  const std::size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return static_cast<int64_t>(n);
}

}  // namespace quaverly
