#pragma once
// A file's bytes, read where and when a reader needs them, so that a long
// file is never held whole: the decoder and the digest read through this.
#include <cstdint>
#include <span>

namespace quaverly {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Up to out.size() bytes from `offset`: the count read, fewer only at the
  // end, or -1 when reading failed. Readers may call it from several threads
  // at once, each at its own offsets.
  virtual int64_t read_at(uint64_t offset, std::span<uint8_t> out) const = 0;
};

// Bytes already in memory (the browser's, and tests').
class MemoryBytes final : public ByteSource {
 public:
  explicit MemoryBytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  uint64_t size() const override { return bytes_.size(); }
  int64_t read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace quaverly
