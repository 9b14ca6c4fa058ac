// A child process that holds flock(LOCK_EX) on a file until released, as this process's user or,
// for root, as another one (OtherUser's ids): the holder of a lock that tests wait for. Header only.
//   testsupport::LockHolder holder(lockFile, O_RDONLY, {{other.uid(), other.gid()}});
//   ASSERT_TRUE(holder.holding());  ...  holder.release();
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <utility>

namespace testsupport {

class LockHolder {
 public:
  // Opens `file` with `flags` (O_RDONLY: a reader may lock too) and locks it.
  LockHolder(const std::filesystem::path& file, int flags, std::optional<std::pair<uid_t, gid_t>> as = std::nullopt) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      char answer = 'n';
      if (!as || (::setgroups(0, nullptr) == 0 && ::setgid(as->second) == 0 && ::setuid(as->first) == 0)) {
        const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) answer = 'y';
      }
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();  // until released
    }
    ::close(ready[1]);
    char answer = 'n';
    if (pid_ > 0 && ::read(ready[0], &answer, 1) == 1) holding_ = answer == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }

  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    holding_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace testsupport
