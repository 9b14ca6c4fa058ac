#include "testsupport/OtherUser.h"

#include <grp.h>
#include <pwd.h>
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

}  // namespace

OtherUser::OtherUser(const std::string& name) : name_(name) {
  if (geteuid() != 0) {
    why_ = "making and acting as a second user needs root";
    return;
  }
  // Test binaries started together may race to make it: the loser's useradd fails on the lock or
  // finds the name taken, and the look-up after it finds the user all the same.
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
