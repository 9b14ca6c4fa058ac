#include "platform/System/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/System/HeldFolder.h"

namespace platform::system {
namespace {

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

}  // namespace

UniqueFd openRegularFile(const std::filesystem::path& path, LastLink link) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  const int flags = O_RDONLY | O_NONBLOCK | (link == LastLink::refuse ? O_NOFOLLOW : 0);
  UniqueFd file = tryOpenFileAt(path, flags);
  if (!file) fail(errno, "cannot open", path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno, "cannot read", path);
  if (!S_ISREG(info.st_mode)) fail(EINVAL, "not a regular file:", path);
  // A regular file never blocks; the flag only had to keep the open from waiting.
  const int status = ::fcntl(file.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK) != 0) fail(errno, "cannot read", path);
  return file;
}

std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t limit, LastLink link) {
  return readOpenRegularFile(openRegularFile(path, link), path, limit);
}

std::string readOpenRegularFile(const UniqueFd& file, const std::filesystem::path& path, std::uintmax_t limit) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno, "cannot read", path);
  const std::string tooLarge = "larger than " + std::to_string(limit >> 20) + " MiB, far more than it ever holds:";
  if (static_cast<std::uintmax_t>(info.st_size) > limit) fail(EFBIG, tooLarge, path);
  std::string data;
  data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 15];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno, "cannot read", path);
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > limit) fail(EFBIG, tooLarge, path);  // it grew while read
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace platform::system
