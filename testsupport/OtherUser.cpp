#include "testsupport/OtherUser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testsupport/RunProgram.h"

namespace testsupport {
namespace {

bool lookUp(const std::string& name, uid_t& uid, gid_t& gid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
  uid = result->pw_uid;
  gid = result->pw_gid;
  return true;
}

// useradd looks the name up before it locks the databases, so two started together can both make
// the user: the second rewrites the first one's entry with another uid, and what the first made
// for it is then nobody's. One test process at a time looks the user up and makes it, under this
// lock (in /run, which only root may write to); without it, as before.
class MakerLock {
 public:
  MakerLock() : fd_(::open("/run/parlet-test-other-user.lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~MakerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MakerLock(const MakerLock&) = delete;
  MakerLock& operator=(const MakerLock&) = delete;

 private:
  int fd_;
};

}  // namespace

OtherUser::OtherUser(const std::string& name) : name_(name) {
  if (geteuid() != 0) {
    why_ = "making and acting as a second user needs root";
    return;
  }
  // Test binaries started together take turns; a useradd that fails (the databases locked by
  // someone else) is tried again.
  const MakerLock maker;
  for (int attempt = 0; attempt < 50 && !lookUp(name_, uid_, gid_); ++attempt) {
    const ProgramResult made = runProgram({"/usr/sbin/useradd", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_});
    if (made.status != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  available_ = lookUp(name_, uid_, gid_);
  if (!available_) why_ = "useradd could not make the user " + name_;
}

bool OtherUser::run(const std::function<bool()>& action) const {
  if (!available_) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
    _exit(action() ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testsupport
