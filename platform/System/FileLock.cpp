#include "platform/System/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/System/Folders.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/NumberText.h"
#include "platform/System/Trimming.h"

namespace platform::system {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a file found at a lock's name is not taken as the lock; nothing when it is fine.
std::optional<std::string> foreignLock(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "is no regular file";
  if (info.st_uid != geteuid()) return "belongs to user " + userName(info.st_uid);
  if (info.st_mode & 077) return "may be opened by other users (mode " + octalMode(info.st_mode) + ")";
  if (info.st_nlink != 1) return "has " + std::to_string(info.st_nlink) + " names";
  return std::nullopt;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string FileLock::holderOf(const struct stat& file) {
  // "1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"; waiters are listed with "->" and skipped.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") != std::string::npos) continue;
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, pid, where;
    if (!(fields >> number >> kind >> advisory >> mode >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode != file.st_ino || major != ::major(file.st_dev) || minor != ::minor(file.st_dev)) continue;
    struct stat process {};
    if (pid == "0" || ::stat(("/proc/" + pid).c_str(), &process) != 0) break;
    std::string name;
    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
    // Any process may name itself: "x) of user root" or a terminal's escapes would fake the line.
    return "process " + pid + (name.empty() ? "" : " (" + escapedControls(name, "()\\") + ")") + " of user " +
           userName(process.st_uid);
  }
  return "a process that cannot be told (the lock file is user " + userName(file.st_uid) + "'s)";
}

int FileLock::openOwn(const FileLockWait& wait) {
  for (;;) {
    if (const auto found = statAt(path_)) {
      if (const auto problem = foreignLock(*found)) {
        // Not opened: whoever could open it could hold it for ever.
        try {
          removeAt(path_, false);
        } catch (const std::system_error& e) {
          if (e.code() != std::errc::no_such_file_or_directory) fail("Cannot replace the lock file", e.code().value());
        }
        if (wait.note) wait.note("The lock file " + path_.string() + " " + *problem + "; it was replaced");
        continue;
      }
      UniqueFd fd = tryOpenFileAt(path_, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
      if (!fd) {
        if (errno == ENOENT || errno == ELOOP) continue;
        fail("Cannot open the lock file", errno);
      }
      struct stat opened {};
      if (::fstat(fd.get(), &opened) != 0) fail("Cannot read the lock file", errno);
      if (sameFile(opened, *found) && !foreignLock(opened)) return fd.release();
      continue;
    }
    UniqueFd fd = tryOpenFileAt(path_, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd) return fd.release();
    if (errno != EEXIST) fail("Cannot make the lock file", errno);
  }
}

FileLock::FileLock(const fs::path& path, const FileLockWait& wait) : path_(path) {
  const auto deadline = std::chrono::steady_clock::now() + wait.patience;
  bool told = false;
  for (;;) {
    fd_ = openOwn(wait);
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) fail("Cannot lock", errno);
      struct stat info {};
      if (::fstat(fd_, &info) != 0) fail("Cannot read the lock file", errno);
      if (!told && wait.note) {
        told = true;
        wait.note("Waiting for the lock " + path_.string() + ", held by " + holderOf(info));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string holder = holderOf(info);
        ::close(fd_);
        fd_ = -1;
        const auto ms = wait.patience.count();
        const std::string waited = ms % 1000 ? fixedText(double(ms) / 1000, 1) : std::to_string(ms / 1000);
        throw LockWaitError("The lock " + path_.string() + " is held by " + holder + "; gave up waiting after " + waited +
                            " s");
      }
      if (wait.poll) {
        try {
          wait.poll();
        } catch (...) {
          ::close(fd_);
          fd_ = -1;
          throw;
        }
      }
      std::this_thread::sleep_for(kPollInterval);
    }
    struct stat held {};
    if (::fstat(fd_, &held) != 0) fail("Cannot read the lock file", errno);
    const auto named = statAt(path_);
    if (named && sameFile(*named, held)) return;
    ::close(fd_);
    fd_ = -1;
  }
}

FileLock::~FileLock() {
  discardAt(path_);  // one left behind is taken over by the next holder
  ::close(fd_);
}

void FileLock::fail(const char* what, int error) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  throw fs::filesystem_error(what, path_, std::error_code(error, std::generic_category()));
}

}  // namespace platform::system
