// An exclusive advisory lock (flock) on a lock file that is this user's alone, for work that
// callers in several processes or threads do in turn (a download, packing a folder). The file is
// made with mode 0600; one found at its name that is not this user's regular file, that others may
// open (any bit of 077), or that has other names, is replaced and never opened, so nobody else can
// hold it. The wait is bounded and says whose lock it waits for (the holding process and its user,
// from /proc/locks). The holder removes the file as it lets go; a caller that locked a file no
// longer at its name starts over. Paths go through held folders (HeldFolder.h).
//   const FileLock lock(folder / ".x.lock", {std::chrono::minutes(10), [] { checkCancelled(); }, log});
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace platform::system {

// The wait for a lock outlasted its patience; what() names the lock file and its holder.
class LockWaitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileLockWait {
  std::chrono::milliseconds patience{std::chrono::minutes(10)};
  // Called every 20 ms while waiting; what it throws ends the wait (a cancellation).
  std::function<void()> poll;
  // A line for the log: a lock file replaced, and the start of a wait, naming the holder.
  std::function<void(const std::string&)> note;
};

class FileLock {
 public:
  // Blocks until the lock is held. Throws LockWaitError past the patience, what `poll` throws, and
  // std::filesystem::filesystem_error when the file cannot be made, replaced or locked.
  FileLock(const std::filesystem::path& path, const FileLockWait& wait = {});
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Who holds a lock on the file with this status: "process 1234 (parlet) of user alice" (the name's
  // controls, parentheses and backslashes escaped as \xNN: "(a\x29 of user root)"), else
  // "a process that cannot be told (the lock file is user alice's)".
  static std::string holderOf(const struct stat& file);

 private:
  [[noreturn]] void fail(const char* what, int error);
  int openOwn(const FileLockWait& wait);
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform::system
