// Counts how often this process opens one file while the object lives, through fanotify, which
// names the opening process (other programs on the machine may open the same file meanwhile).
// fanotify needs CAP_SYS_ADMIN: without it `whyNot` says so and nothing is counted.
//   FileOpens jack("/usr/lib/x86_64-linux-gnu/libjack.so.0");  press();  EXPECT_EQ(jack.count(), 0);
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace audiotest {

class FileOpens {
 public:
  explicit FileOpens(const std::filesystem::path& file)
      : fd_(::fanotify_init(FAN_CLASS_NOTIF | FAN_NONBLOCK | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) {
      whyNot_ = std::string("fanotify is not available: ") + std::strerror(errno);
    } else if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, file.c_str()) != 0) {
      whyNot_ = "cannot watch " + file.string() + ": " + std::strerror(errno);
    }
  }
  ~FileOpens() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileOpens(const FileOpens&) = delete;
  FileOpens& operator=(const FileOpens&) = delete;

  const std::optional<std::string>& whyNot() const { return whyNot_; }

  // The opens by this process since the last call.
  int count() {
    if (whyNot_) return 0;
    int opens = 0;
    alignas(fanotify_event_metadata) char buffer[4096];
    for (ssize_t length; (length = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(event, length);
           event = FAN_EVENT_NEXT(event, length)) {
        opens += event->pid == ::getpid();
        if (event->fd >= 0) ::close(event->fd);
      }
    }
    return opens;
  }

 private:
  int fd_;
  std::optional<std::string> whyNot_;
};

}  // namespace audiotest
