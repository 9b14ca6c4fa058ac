#include "platform/System/HeldFolder.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

namespace platform::system {
namespace fs = std::filesystem;
namespace {

// The names of the folders held now. Entries go with their folder; a lookup keeps the folder it
// found alive until the operation ends.
struct Registry {
  struct Entry {
    fs::path name;
    const HeldFolder* folder;
    std::weak_ptr<const HeldFolder> alive;
    std::uint64_t order;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t held = 0;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

// Absolute and normal, without a trailing separator: "a/b/../c/" => "<cwd>/a/c".
fs::path normal(const fs::path& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path result = absolute.lexically_normal();
  if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
  return result;
}

// The part of `path` below `base` ("." for `base` itself), or nothing when it is not below it.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
  auto at = path.begin();
  for (const auto& part : base) {
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  fs::path rest;
  for (; at != path.end(); ++at) rest /= *at;
  return rest.empty() ? fs::path(".") : rest;
}

std::size_t depth(const fs::path& path) { return static_cast<std::size_t>(std::distance(path.begin(), path.end())); }

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string reason(int error) {
  return error == ELOOP ? "refusing to follow a symbolic link" : std::error_code(error, std::generic_category()).message();
}

bool removeInside(int folder, int levels) {
  if (levels > 256) return false;  // deeper than anything written here
  const int listing = ::dup(folder);
  if (listing < 0) return false;
  DIR* entries = ::fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  bool removed = true;
  for (const auto& name : names) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    UniqueFd inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    removed = inner && removeInside(inner.get(), levels + 1) && ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 && removed;
  }
  return removed;
}

}  // namespace

HeldFolder::HeldFolder(UniqueFd folder, std::vector<fs::path> names) : folder_(std::move(folder)), names_(std::move(names)) {}

std::shared_ptr<const HeldFolder> HeldFolder::hold(UniqueFd folder, const fs::path& path,
                                                   const std::vector<fs::path>& alsoCalled) {
  std::vector<fs::path> names{normal(path)};
  for (const auto& name : alsoCalled)
    if (const fs::path n = normal(name); std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  std::shared_ptr<const HeldFolder> held(new HeldFolder(std::move(folder), std::move(names)));
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  ++r.held;
  for (const auto& name : held->names_) r.entries.push_back({name, held.get(), held, r.held});
  return held;
}

HeldFolder::~HeldFolder() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [this](const Registry::Entry& entry) { return entry.folder == this; });
}

FileAt fileAt(const fs::path& path) {
  const fs::path wanted = normal(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // The last hold can go at any moment, the lock notwithstanding: only a hold taken (locked) is
  // handed out, and a best choice found gone is chosen again without it. Nothing taken is dropped
  // under the lock, where the going hold's destructor would wait for it.
  for (;;) {
    const Registry::Entry* best = nullptr;
    fs::path rest;
    for (const auto& entry : r.entries) {
      if (best && (depth(entry.name) < depth(best->name) || (depth(entry.name) == depth(best->name) && entry.order < best->order)))
        continue;
      auto inside = below(wanted, entry.name);
      if (!inside || entry.alive.expired()) continue;
      best = &entry;
      rest = std::move(*inside);
    }
    if (!best) return {AT_FDCWD, path.string(), nullptr};
    if (auto holder = best->alive.lock()) return {holder->fd(), rest.string(), std::move(holder)};
  }
}

UniqueFd tryOpenFileAt(const fs::path& path, int flags, mode_t mode) {
  const FileAt at = fileAt(path);
  int fd;
  do {
    fd = ::openat(at.dir, at.name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  const int error = errno;
  UniqueFd opened(fd);
  errno = error;
  return opened;
}

UniqueFd openFileAt(const fs::path& path, int flags, mode_t mode) {
  UniqueFd opened = tryOpenFileAt(path, flags, mode);
  if (!opened) {
    const int error = errno;
    fail(error, "Cannot open " + path.string() + ": " + reason(error));
  }
  return opened;
}

std::optional<struct stat> statAt(const fs::path& path, bool follow) {
  struct stat info {};
  int error = 0;
  {
    const FileAt at = fileAt(path);
    if (::fstatat(at.dir, at.name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) error = errno;
  }
  if (!error) return info;
  errno = error;
  return std::nullopt;
}

bool regularFileAt(const fs::path& path) {
  const auto info = statAt(path);
  return info && S_ISREG(info->st_mode);
}

bool makeFolderAt(const fs::path& path, mode_t mode) {
  const FileAt at = fileAt(path);
  if (::mkdirat(at.dir, at.name.c_str(), mode) == 0) return true;
  const int error = errno;
  if (error == EEXIST) return false;
  fail(error, "Cannot create folder " + path.string());
}

void renameAt(const fs::path& from, const fs::path& to) {
  const FileAt source = fileAt(from), target = fileAt(to);
  if (::renameat(source.dir, source.name.c_str(), target.dir, target.name.c_str()) != 0)
    fail(errno, "Cannot move " + from.string() + " to " + to.string());
}

bool removeAt(const fs::path& path, bool folder) {
  const FileAt at = fileAt(path);
  if (::unlinkat(at.dir, at.name.c_str(), folder ? AT_REMOVEDIR : 0) == 0) return true;
  const int error = errno;
  if (error == ENOENT) return false;
  fail(error, "Cannot remove " + path.string());
}

bool discardAt(const fs::path& path) noexcept {
  try {
    return removeAt(path);
  } catch (const std::exception&) {
    return false;
  }
}

bool removeTreeAt(const fs::path& path) {
  const FileAt at = fileAt(path);
  struct stat info {};
  if (::fstatat(at.dir, at.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    fail(errno, "Cannot remove " + path.string());
  }
  if (S_ISDIR(info.st_mode)) {
    const UniqueFd folder(::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || !removeInside(folder.get(), 0)) fail(errno, "Cannot remove the contents of " + path.string());
  }
  if (::unlinkat(at.dir, at.name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    fail(errno, "Cannot remove " + path.string());
  return true;
}

std::vector<std::string> listFolderAt(const fs::path& path) {
  std::vector<std::string> names;
  UniqueFd folder = tryOpenFileAt(path, O_RDONLY | O_DIRECTORY);
  if (!folder) return names;
  DIR* entries = ::fdopendir(folder.get());
  if (!entries) return names;
  folder.release();
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  return names;
}

}  // namespace platform::system
