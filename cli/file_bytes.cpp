/*
 * Opens a regular file once and serves reads at given offsets from that descriptor. The size is
 * taken at opening and bounds later reads, and the descriptor is closed with the object.
 */
#include "file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaverly::cli {

Result<std::shared_ptr<FileBytes>> FileBytes::open(const std::string& path) {
  const auto unreadable = [&path](const std::string& why) {
    return Failure{path + ": the file could not be read (" + why + ")."};
  };
  // O_NONBLOCK: a FIFO named as a track must not hang the open; it is
  // refused below as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return unreadable(std::strerror(errno));
  struct stat st {};
  const char* why = nullptr;
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    why = "it is a folder";
  } else if (!S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  }
  if (why != nullptr) {
    // Copied before close, since strerror's buffer may be overwritten by a later call.
    const std::string text = why;
    close(fd);
    return unreadable(text);
  }
  return std::shared_ptr<FileBytes>(new FileBytes(fd, static_cast<uint64_t>(st.st_size)));
}

FileBytes::~FileBytes() { close(fd_); }

// Returns the bytes read, or -1 on an error. Fewer than asked means the end was reached: 8 bytes
// wanted at offset 98 of a 100-byte file give 2.
int64_t FileBytes::read_at(uint64_t offset, std::span<uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size() && offset + got < size_) {
    const ssize_t n = pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;  // the file shrank
    got += static_cast<std::size_t>(n);
  }
  return static_cast<int64_t>(got);
}

}  // namespace quaverly::cli
