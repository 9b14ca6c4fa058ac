#include "Hub/detail/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <system_error>

#include "platform/System/HeldFolder.h"

namespace hub::detail {

namespace fs = std::filesystem;

void writeAtomically(const fs::path& path, std::string_view text) {
  std::random_device random;
  fs::path temporary = path;
  temporary += ".tmp-" + std::to_string(random()) + std::to_string(random());
  int fd = platform::system::tryOpenFileAt(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644).release();
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + temporary.string());
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int error = errno;
      ::close(fd);
      platform::system::discardAt(temporary);
      throw std::system_error(error, std::generic_category(), "cannot write " + temporary.string());
    }
    written += static_cast<std::size_t>(n);
  }
  int error = ::close(fd) != 0 ? errno : 0;
  if (!error) {
    const platform::system::FileAt from = platform::system::fileAt(temporary), to = platform::system::fileAt(path);
    if (::renameat(from.dir, from.name.c_str(), to.dir, to.name.c_str()) != 0) error = errno;
  }
  if (error) {
    platform::system::discardAt(temporary);
    throw std::system_error(error, std::generic_category(), "cannot replace " + path.string());
  }
}

}  // namespace hub::detail
