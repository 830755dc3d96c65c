/*
 * Writes a file under a temporary name beside its target and renames it into place once complete.
 * SafeFile::create opens the temporary, write fills it, sync flushes and closes it, and commit
 * renames it; an object destroyed before that deletes it. Pipes, devices and sockets are written
 * directly, without a temporary. The slot table is shared with the signal handler, so an
 * interrupted run can remove or keep what is pending. The last functions tell whether two paths
 * lead to one file.
 */
#include "safe_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>

namespace quaverly::cli {
namespace {

// What the interrupt handler does with each pending temporary file. Paths
// are copied into fixed buffers: the handler may only read memory and make
// async-signal-safe calls.
enum SlotState : int { kFree = 0, kClaimed, kRemove, kKeep };
// The state says who may use the two paths: the handler reads them only in kRemove or kKeep, and
// claim_slot fills them only in kClaimed.
struct Slot {
  std::atomic<int> state{kFree};
  char temporary[4096];
  char target[4096];
};
// Files pending beyond this number are still written, but the handler doesn't know of them.
constexpr int kSlots = 16;
Slot g_slots[kSlots];

// The signal is blocked while its handler runs, so the one raised at the end arrives on return and
// meets the default action.
void on_interrupt(int sig) {
  const int saved = errno;
  for (Slot& slot : g_slots) {
    const int state = slot.state.load();
    if (state == kRemove) (void)unlink(slot.temporary);
    if (state == kKeep) (void)rename(slot.temporary, slot.target);
  }
  errno = saved;
  // The default action, so the run ends as interrupted runs do.
  std::signal(sig, SIG_DFL);
  (void)raise(sig);
}

void install_interrupt_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      sigaction(sig, nullptr, &action);
      if (action.sa_handler == SIG_IGN) continue;  // left ignored, as the caller asked
      action = {};
      action.sa_handler = on_interrupt;
      sigemptyset(&action.sa_mask);
      sigaction(sig, &action, nullptr);
    }
  });
}

// Claims a free slot by compare-and-swap, copies the paths, and only then stores kRemove, so the
// handler never sees a half-copied path. Returns -1 when no slot is free or a path doesn't fit
// with its terminator (4095 characters at most).
int claim_slot(const std::string& temporary, const std::string& target) {
  if (temporary.size() >= sizeof Slot::temporary || target.size() >= sizeof Slot::target) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kClaimed)) continue;
    std::memcpy(g_slots[i].temporary, temporary.c_str(), temporary.size() + 1);
    std::memcpy(g_slots[i].target, target.c_str(), target.size() + 1);
    g_slots[i].state.store(kRemove);
    return i;
  }
  return -1;
}

// A name beside the target that nothing else uses: hidden, and with no
// audio extension, so a folder scan does not take it for a track.
std::string temporary_name(const std::string& target, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  static const unsigned salt = std::random_device{}();
  const auto slash = target.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // For out/a.wav, process 812, salt 77 and attempt 0, the first name is
  // out/.a.wav.quaverly-812-77-0. Staying in the target's folder keeps the later rename on one
  // file system.
  return dir + "." + base + ".quaverly-" + std::to_string(getpid()) + "-" + std::to_string(salt ^ attempt) + "-" +
         std::to_string(counter++);
}

}  // namespace

std::string SafeFile::failure(int err) const {
  return target_ + ": " + what_ + " could not be written (" + std::strerror(err) + ").";
}

Result<SafeFile> SafeFile::create(const std::string& target, const std::string& what) {
  install_interrupt_handler();
  SafeFile file(target, what);
  struct stat st {};
  if (lstat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Failure{file.failure(EISDIR)};
    // A device, a pipe or a socket holds no file to spoil, and the system's
    // stream links under /dev (/dev/stdout, /dev/fd/N) lead to one: written
    // where they lead, never replaced by a file of ours.
    const bool stream = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) ||
                        (S_ISLNK(st.st_mode) && target.rfind("/dev/", 0) == 0);
    if (stream) {
      // temporary_ stays empty here, which tells sync and commit that there is nothing to flush to
      // disk or rename.
      file.fd_ = open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (file.fd_ < 0) return Failure{file.failure(errno)};
      return file;
    }
  }
  for (unsigned attempt = 0;; ++attempt) {
    std::string name = temporary_name(target, attempt);
    // O_EXCL with O_NOFOLLOW: a new file, never one a link points at.
    file.fd_ = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file.fd_ >= 0) {
      file.temporary_ = std::move(name);
      break;
    }
    // Only a name already taken is worth another try, up to 101 in all; any other error would
    // recur.
    if (errno != EEXIST || attempt >= 100) return Failure{file.failure(errno)};
  }
  file.slot_ = claim_slot(file.temporary_, target);
  return file;
}

SafeFile::SafeFile(SafeFile&& other) noexcept
    : target_(std::move(other.target_)),
      what_(std::move(other.what_)),
      temporary_(std::move(other.temporary_)),
      fd_(other.fd_),
      slot_(other.slot_),
      closed_(other.closed_),
      error_(std::move(other.error_)) {
  // The source must give up the descriptor, slot and name, or its destructor would close and
  // delete the file now owned here.
  other.fd_ = -1;
  other.slot_ = -1;
  other.temporary_.clear();
}

SafeFile::~SafeFile() {
  if (fd_ >= 0) close(fd_);
  // Unlinked before the slot is freed: an interrupt in between finds the file gone, whereas the
  // other order could leave it behind.
  if (!temporary_.empty()) unlink(temporary_.c_str());
  forget_temporary();
}

void SafeFile::forget_temporary() {
  if (slot_ >= 0) g_slots[slot_].state.store(kFree);
  slot_ = -1;
  temporary_.clear();
}

// Loops because the system may take only part: 60 of 100 bytes leaves 40 for the next round. The
// first error is kept, and later writes are refused.
bool SafeFile::write(std::span<const uint8_t> bytes) {
  if (!error_.empty() || fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = failure(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

bool SafeFile::write(std::string_view text) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// From here on an interrupt renames the temporary to the target, with whatever has been written so
// far.
void SafeFile::keep_if_interrupted() {
  if (slot_ >= 0) g_slots[slot_].state.store(kKeep);
}

// Closes the file whatever happened and keeps the earliest error. Once closed, a further call just
// repeats the result, so commit may follow an explicit sync.
bool SafeFile::sync() {
  if (fd_ < 0) return error_.empty() && closed_;
  // A device may report a delayed failure only at the sync or the close.
  if (error_.empty() && !temporary_.empty() && fsync(fd_) != 0) error_ = failure(errno);
  if (close(fd_) != 0 && error_.empty()) error_ = failure(errno);
  fd_ = -1;
  closed_ = true;
  return error_.empty();
}

Result<bool> SafeFile::commit() {
  if (!closed_ && fd_ < 0 && error_.empty()) error_ = failure(EBADF);
  // The rename comes only after a successful sync, so a failed write or flush leaves the old
  // target untouched.
  if (sync() && !temporary_.empty()) {
    if (rename(temporary_.c_str(), target_.c_str()) != 0) {
      error_ = failure(errno);
    } else {
      forget_temporary();  // it is the target now
    }
  }
  if (!temporary_.empty()) unlink(temporary_.c_str());
  forget_temporary();
  if (!error_.empty()) return Failure{error_};
  return true;
}

Result<bool> write_file_safely(const std::string& path, std::span<const uint8_t> bytes, const std::string& what) {
  auto file = SafeFile::create(path, what);
  if (!file.ok()) return Failure{file.error()};
  if (!file->write(bytes)) return Failure{file->error()};
  return file->commit();
}

// The first pass writes and closes every file; a failure there changes no regular target, as the
// destructors delete the temporaries. The second pass renames, and stops at the first failure with
// the earlier files already in place.
Result<bool> write_files_safely(const std::vector<FileToWrite>& files, const std::string& what) {
  std::vector<SafeFile> written;
  written.reserve(files.size());
  for (const FileToWrite& f : files) {
    auto file = SafeFile::create(f.path, what);
    if (!file.ok()) return Failure{file.error()};
    if (!file->write(f.bytes) || !file->sync()) return Failure{file->error()};
    written.push_back(std::move(file.value()));
  }
  for (SafeFile& file : written) {
    if (const auto done = file.commit(); !done.ok()) return done;
  }
  return true;
}

PathIdentity path_identity(const std::string& path) {
  PathIdentity id;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.entry = {st.st_dev, st.st_ino};
  // Entry is the name itself, followed is what a link leads to. A dangling link falls back to its
  // own identity.
  id.followed = stat(path.c_str(), &st) == 0 ? FileIdentity{st.st_dev, st.st_ino} : id.entry;
  return id;
}

bool same_file(const PathIdentity& a, const PathIdentity& b) {
  // A link matches its target through followed, and hard links match by inode. A missing path
  // matches nothing, not even itself.
  return a.exists && b.exists && (a.followed == b.followed || a.entry == b.entry);
}

std::optional<std::string> same_file_among(const std::string& path, const std::vector<std::string>& paths) {
  const PathIdentity id = path_identity(path);
  for (const std::string& other : paths) {
    // Gives back the first match as the caller spelled it, for use in a message.
    if (same_file(id, path_identity(other))) return other;
  }
  return std::nullopt;
}

}  // namespace quaverly::cli
