#pragma once
// Files the command line writes: whole or not at all, never through a link.
// The bytes go to a new file beside the target, made afresh, and that file
// is synced and renamed over the target only once it is complete. A failed
// or interrupted write leaves the target as it was and nothing else behind;
// a link at the target's name is replaced, never followed. A character
// device, a pipe or a socket named as the target (/dev/null, a FIFO) holds
// no file to spoil and is written in place, and so is the system's stream
// link under /dev (/dev/stdout).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>

#include "quaverly/result.hpp"

namespace quaverly::cli {

class SafeFile {
 public:
  // Makes the temporary file at once, so a target that cannot be written
  // fails before any work. `what` names the file in failures ("the report",
  // "the clip"): "PATH: the report could not be written (REASON)."
  static Result<SafeFile> create(const std::string& target, const std::string& what);

  SafeFile(SafeFile&& other) noexcept;
  SafeFile& operator=(SafeFile&&) = delete;
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;
  // Removes the temporary file unless it was committed.
  ~SafeFile();

  // Appends; false, keeping the first failure's reason, when the bytes could
  // not all be written. Later writes after a failure do nothing.
  bool write(std::span<const uint8_t> bytes);
  bool write(std::string_view text);
  // Once set, an interrupted run (SIGINT, SIGTERM, SIGHUP) renames what has
  // been written so far into place instead of removing it: a report whose
  // finished rows are worth keeping.
  void keep_if_interrupted();
  // Syncs the bytes to the device and closes the file; false on a failure.
  bool sync();
  // Syncs (unless done) and renames into place; the failure names the file
  // and the reason.
  Result<bool> commit();
  // The failure text of the first failed write (empty before one).
  const std::string& error() const { return error_; }
  const std::string& target() const { return target_; }

 private:
  SafeFile(std::string target, std::string what) : target_(std::move(target)), what_(std::move(what)) {}
  std::string failure(int err) const;
  void forget_temporary();

  std::string target_, what_, temporary_;  // temporary_ empty: written in place
  int fd_ = -1;
  int slot_ = -1;  // its entry for the interrupt handler
  bool closed_ = false;
  std::string error_;
};

// The whole file at once, through a SafeFile.
Result<bool> write_file_safely(const std::string& path, std::span<const uint8_t> bytes, const std::string& what);
// Files that belong together (a passage's clips): every one is written whole
// before any is renamed into place, so a failure leaves the earlier set.
struct FileToWrite {
  std::string path;
  std::vector<uint8_t> bytes;
};
Result<bool> write_files_safely(const std::vector<FileToWrite>& files, const std::string& what);

// The file a path leads to, and the entry the path itself names, for
// comparing files by identity rather than by spelling.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
struct PathIdentity {
  bool exists = false;
  FileIdentity followed;  // through links
  FileIdentity entry;     // the name itself, a link not followed
};
PathIdentity path_identity(const std::string& path);
// True when both paths exist and name the same file or the same link.
bool same_file(const PathIdentity& a, const PathIdentity& b);
// The first of `paths` that is the same file as `path`, however spelt.
std::optional<std::string> same_file_among(const std::string& path, const std::vector<std::string>& paths);

}  // namespace quaverly::cli
