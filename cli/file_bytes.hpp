#pragma once
// An audio file opened for reading as the decoder needs it, never read whole.
#include <memory>
#include <string>

#include "quaverly/result.hpp"
#include "quaverly/signal/byte_source.hpp"

namespace quaverly::cli {

class FileBytes final : public ByteSource {
 public:
  // Fails, saying why ("PATH: the file could not be read (REASON)."), for
  // anything but a readable regular file.
  static Result<std::shared_ptr<FileBytes>> open(const std::string& path);
  ~FileBytes() override;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  uint64_t size() const override { return size_; }
  int64_t read_at(uint64_t offset, std::span<uint8_t> out) const override;

 private:
  FileBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  uint64_t size_;
};

}  // namespace quaverly::cli
