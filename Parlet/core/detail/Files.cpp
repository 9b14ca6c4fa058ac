#include "Parlet/core/detail/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "platform/System/HeldFolder.h"
#include "platform/System/RegularFile.h"

namespace parlet::detail {
namespace {

using platform::system::UniqueFd;

constexpr std::string_view temporaryMark = ".tmp-";
constexpr std::size_t temporaryLetters = 6;
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

[[noreturn]] void fail(int error, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

bool isTemporaryName(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + temporaryMark.size() + temporaryLetters) return false;
  if (name.substr(0, base.size()) != base || name.substr(base.size(), temporaryMark.size()) != temporaryMark)
    return false;
  for (char c : name.substr(base.size() + temporaryMark.size()))
    if (alphabet.find(c) == std::string_view::npos) return false;
  return true;
}

// A new file "<name>.tmp-XXXXXX" in `folder` with an unpredictable name, created exclusively.
UniqueFd createTemporary(int folder, const std::string& name, std::string& temporary) {
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temporary = name + std::string(temporaryMark);
    for (std::size_t i = 0; i < temporaryLetters; ++i) temporary.push_back(alphabet[pick(random)]);
    int fd = ::openat(folder, temporary.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd >= 0 || errno != EEXIST) return UniqueFd(fd);
  }
  errno = EEXIST;
  return UniqueFd();
}

// rename(2) that fails with EEXIST rather than replace `to`.
bool renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  const platform::system::FileAt source = platform::system::fileAt(from), target = platform::system::fileAt(to);
  if (::renameat2(source.dir, source.name.c_str(), target.dir, target.name.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: look first.
  struct stat info {};
  if (::fstatat(target.dir, target.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str()) == 0;
}

// The folder `path` lies in, open for listing and for *at calls.
UniqueFd folderOf(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  return platform::system::tryOpenFileAt(parent.empty() ? "." : parent, O_RDONLY | O_DIRECTORY);
}

}  // namespace

std::string readOwnFile(const std::filesystem::path& path, std::uintmax_t limit) {
  const UniqueFd file = platform::system::openRegularFile(path, platform::system::LastLink::refuse);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) fail(errno, "cannot read", path);
  if (info.st_uid != ::geteuid())
    throw ForeignFileError(path.string() + " belongs to user " + platform::system::userName(info.st_uid));
  if (platform::system::writableByOtherUsers(info)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw ForeignFileError(path.string() + " may be written by other users (mode " + mode + ")");
  }
  if (platform::system::writableByOtherUsers(file.get(), info))
    throw ForeignFileError(path.string() + " may be written by other users through its access list");
  return platform::system::readOpenRegularFile(file, path, limit);
}

UniqueFd writeFileAtomicallyAt(int folder, const std::filesystem::path& path, std::string_view data) {
  const std::string name = path.filename().string();
  std::string temporary;
  UniqueFd file = createTemporary(folder, name, temporary);
  if (!file) fail(errno, "cannot create a temporary file beside", path);
  auto discard = [&](const char* what) {
    int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    fail(error, what, path);
  };
  std::size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(file.get(), data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) discard("cannot write");
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(file.get()) != 0) discard("cannot write");
  if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) discard("cannot replace");
  return file;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view data) {
  // A file the user made read-only keeps their choice: the rename below would replace it all the same.
  if (const auto existing = platform::system::statAt(path);
      existing && S_ISREG(existing->st_mode) && !(existing->st_mode & S_IWUSR)) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(existing->st_mode & 07777));
    fail(EACCES, std::string("the file is read-only (mode ") + mode + "), and is left as it is:", path);
  }
  UniqueFd folder = folderOf(path);
  if (!folder) fail(errno, "cannot create a temporary file beside", path);
  UniqueFd file = writeFileAtomicallyAt(folder.get(), path, data);
  if (::close(file.release()) != 0) fail(errno, "cannot write", path);
}

std::size_t removeStaleTemporaries(const std::filesystem::path& path) {
  const int folder = folderOf(path).release();
  if (folder < 0) return 0;
  DIR* listing = ::fdopendir(folder);
  if (!listing) {
    ::close(folder);
    return 0;
  }
  const std::string base = path.filename().string();
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (!isTemporaryName(entry->d_name, base)) continue;
    struct stat info {};
    if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlinkat(folder, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);  // closes `folder`
  return removed;
}

std::optional<std::filesystem::path> setAsideUnreadable(const std::filesystem::path& path) {
  const std::string base = path.string() + ".unreadable";
  for (int n = 1; n <= 999; ++n) {
    std::filesystem::path target = n == 1 ? base : base + "-" + std::to_string(n);
    if (renameNoReplace(path, target)) return target;
    if (errno == EEXIST) continue;
    if (errno == ENOENT) return std::nullopt;  // the file went (the names share its folder)
    fail(errno, "cannot set aside", path);
  }
  fail(EEXIST, "no free name to set aside", path);
}

std::string setAsideForeign(const std::filesystem::path& path, const std::string& what, const ForeignFileError& error,
                            bool& unreadable) {
  std::string note = what + ": " + error.what() + "; it is not read";
  try {
    if (auto aside = setAsideUnreadable(path)) note += ", and is set aside as " + aside->string();
  } catch (const std::exception& failure) {
    unreadable = true;
    note += std::string(", and cannot be set aside yet: ") + failure.what();
  }
  return note;
}

}  // namespace parlet::detail
