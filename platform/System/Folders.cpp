#include "platform/System/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <optional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/System/Environment.h"

namespace platform::system {
namespace {

std::string environment(const char* name) { return environmentVariable(name).value_or(std::string()); }

// XDG variables count only when they hold an absolute path.
std::filesystem::path xdgDirectory(const char* variable, const std::filesystem::path& fallback) {
  std::filesystem::path value = environment(variable);
  if (!value.empty() && value.is_absolute()) return value;
  return homeDirectory() / fallback;
}

std::string errorText(int error) { return std::error_code(error, std::generic_category()).message(); }

bool isEffectiveUser(uid_t owner) { return owner == geteuid(); }

// The password database entry's name of a user, else nothing.
std::optional<std::string> accountName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_name)
    return std::nullopt;
  return std::string(result->pw_name);
}

// Whether someone besides this process's user (and root, who may do anything anyway) belongs to
// the group: as a listed member or by their primary group. A group that cannot be looked up
// counts as shared.
bool groupHoldsOthers(gid_t gid) {
  const uid_t self = geteuid();
  const std::optional<std::string> selfName = accountName(self);
  {
    std::vector<char> buffer(1 << 16);
    struct group entry {};
    struct group* result = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return true;
    for (char** member = result->gr_mem; member && *member; ++member)
      if (std::string_view(*member) != "root" && (!selfName || *selfName != *member)) return true;
  }
  // The database is walked with its one shared cursor.
  static std::mutex cursor;
  std::lock_guard<std::mutex> hold(cursor);
  bool others = false;
  setpwent();
  while (const struct passwd* user = getpwent())
    if (user->pw_gid == gid && user->pw_uid != self && user->pw_uid != 0) {
      others = true;
      break;
    }
  endpwent();
  return others;
}

// Whether other users may write into a folder with this status, for the `closedTo` bits: the
// others' write bit, or the group's while the group holds someone else.
bool openToOthers(const struct stat& info, mode_t closedTo) {
  const mode_t open = info.st_mode & closedTo & 022;
  return (open & 002) || ((open & 020) && groupHoldsOthers(info.st_gid));
}

// Stand-ins of this process, by the name they stand in for, and the notes not yet taken.
struct ProcessFolders {
  std::mutex mutex;
  std::map<std::filesystem::path, std::filesystem::path> standIns;
  std::vector<std::string> notes;
};

ProcessFolders& processFolders() {
  static ProcessFolders folders;
  return folders;
}

}  // namespace

std::filesystem::path homeDirectory() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}

std::string userName(uid_t uid) { return accountName(uid).value_or(std::to_string(uid)); }

FolderInspection inspectOwnFolder(const std::filesystem::path& folder, mode_t closedTo, const OwnerCheck& isOurs) {
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  // One descriptor, opened without following a link, for both the check and the repair.
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    switch (int error = errno) {
      case ELOOP:
      case ENOTDIR: {
        struct stat link {};
        bool isLink = lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
        return {false, isLink ? "is a symbolic link" : "is not a folder"};
      }
      case EACCES: return {false, "cannot be read"};
      case ENOENT: return {false, "is gone"};
      default: throw FolderError("Cannot open folder " + folder.string() + ": " + errorText(error));
    }
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    throw FolderError("Cannot inspect folder " + folder.string() + ": " + errorText(errno));
  }
  if (!owner(info.st_uid)) return {false, "belongs to user " + userName(info.st_uid)};
  const mode_t mode = info.st_mode & 0777;
  const mode_t wanted = (mode & ~closedTo) | 0700;
  if (mode == wanted) return {true, {}};
  auto octal = [](mode_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(value));
    return std::string(text);
  };
  if (fchmod(fd.get(), wanted) != 0) {
    return {false, "has mode " + octal(mode) + " and cannot be repaired: " + errorText(errno)};
  }
  return {true, std::string(closedTo == 077 ? "private folder " : "folder ") + folder.string() + " had mode " +
                    octal(mode) + "; set to " + octal(wanted)};
}

namespace {

std::string octalMode(mode_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(value));
  return text;
}

// Where `path` leads with every link resolved; none (errno set) when it leads nowhere.
std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::filesystem::path result(resolved);
  std::free(resolved);
  return result;
}

// Why a folder with this status lets other users write into it, with how to close it; nothing
// when it does not. A sticky folder (/tmp) counts as closed: there no one but an entry's owner and
// the folder's own may move the entry.
std::optional<std::string> writableByOthers(const std::filesystem::path& folder, const struct stat& info,
                                            mode_t closedTo, bool stickyCloses) {
  if ((stickyCloses && (info.st_mode & S_ISVTX)) || !openToOthers(info, closedTo)) return std::nullopt;
  const bool othersBit = (info.st_mode & closedTo & 002) != 0;
  return "which other users may write to (mode " + octalMode(info.st_mode & 0777) + "; `chmod " +
         (othersBit ? "go-w " : "g-w ") + folder.string() + "` closes it)";
}

// The first folder from the root down to `resolved` (a path without links; itself included when
// `itself`) that someone other than this user or root could move an entry of, with why: another
// user's, or open to others' writing (the `closedTo` write bits, the group's only while it holds
// someone else) and not sticky. None when every folder on the way is safe.
std::optional<std::string> foreignFolderOnTheWay(const std::filesystem::path& resolved, mode_t closedTo,
                                                 const OwnerCheck& isOurs, bool itself) {
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  // Walked from the root through descriptors, so that each folder checked is the one entered next
  // (O_PATH: passing through needs no right to read).
  UniqueFd at(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at) throw FolderError("Cannot open folder /: " + errorText(errno));
  std::filesystem::path walked = "/";
  const std::filesystem::path normal = resolved.lexically_normal();
  const std::filesystem::path way = (itself ? normal : normal.parent_path()).relative_path();
  auto part = way.begin();
  for (;;) {
    struct stat info {};
    if (fstat(at.get(), &info) != 0) throw FolderError("Cannot inspect folder " + walked.string() + ": " + errorText(errno));
    if (info.st_uid != 0 && !owner(info.st_uid))
      return walked.string() + ", which belongs to user " + userName(info.st_uid);
    if (auto open = writableByOthers(walked, info, closedTo, true)) return walked.string() + ", " + *open;
    if (part == way.end() || part->empty()) return std::nullopt;
    UniqueFd next(openat(at.get(), part->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ELOOP || error == ENOTDIR || error == ENOENT)
        return (walked / *part).string() + ", which changed while it was checked";
      throw FolderError("Cannot open folder " + (walked / *part).string() + ": " + errorText(error));
    }
    walked /= *part++;
    at = std::move(next);
  }
}

}  // namespace

WayInspection inspectWayTo(const std::filesystem::path& path, mode_t closedTo, const OwnerCheck& isOurs) {
  std::filesystem::path lexical = std::filesystem::absolute(path).lexically_normal();
  if (!lexical.has_filename()) lexical = lexical.parent_path();
  // The nearest folder above that exists, where it really is; the names below it are to be made.
  std::filesystem::path existing = lexical.parent_path(), rest = lexical.filename();
  std::optional<std::filesystem::path> real;
  while (!(real = resolvedPath(existing)) && errno == ENOENT && existing.has_relative_path()) {
    // A link that leads nowhere (a moved folder on a disk not mounted) is no folder to make.
    struct stat link {};
    if (lstat(existing.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
      return {false, "lies in " + existing.string() + ", which is a symbolic link to a folder that is not there", {}};
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  if (!real) return {false, "lies in " + existing.string() + ", which cannot be followed: " + errorText(errno), {}};
  // Only the folders that exist are there to check; those made below them later are ours. Whoever
  // may move one of them could put a folder of theirs in the place checked.
  if (const auto problem = foreignFolderOnTheWay(*real / *rest.begin(), closedTo, isOurs, false))
    return {false, (*real == existing ? "lies in " : "is reached through a symbolic link into ") + *problem, {}};
  return {true, {}, *real == existing ? path : *real / rest};
}

LinkedFolderInspection inspectOwnFolderOrLink(const std::filesystem::path& path, mode_t closedTo,
                                              const OwnerCheck& isOurs) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    const WayInspection way = inspectWayTo(path, closedTo, isOurs);
    if (!way.usable) return {false, way.note, {}};
    // Also a name that turns into a link from here on: the check below refuses it.
    FolderInspection found = inspectOwnFolder(way.real, closedTo, isOurs);
    return {found.usable, std::move(found.note), found.usable ? way.real : std::filesystem::path()};
  }
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  // A link someone else made, or one in a folder where someone else could replace it, may lead
  // anywhere this user can write (their home): it is not followed.
  if (link.st_uid != 0 && !owner(link.st_uid)) return {false, "is a symbolic link made by user " + userName(link.st_uid), {}};
  const std::filesystem::path holder = std::filesystem::absolute(path).lexically_normal().parent_path();
  const auto holderReal = resolvedPath(holder);
  if (!holderReal) return {false, "lies in " + holder.string() + ", which cannot be followed: " + errorText(errno), {}};
  if (const auto problem = foreignFolderOnTheWay(*holderReal, closedTo, owner, true))
    return {false, "is a symbolic link in " + *problem, {}};
  const auto target = resolvedPath(path);
  if (!target) {
    const int error = errno;
    if (error == ENOENT) return {false, "is a symbolic link to a folder that is not there", {}};
    if (error == ENOTDIR) return {false, "is a symbolic link to something that is not a folder", {}};
    return {false, "is a symbolic link that cannot be followed: " + errorText(error), {}};
  }
  const std::string leadsTo = "is a symbolic link to " + target->string();
  const std::string changed = "is a symbolic link that changed while it was checked";
  // The folder itself opened without following a link, so what is checked is what is used.
  UniqueFd fd(open(target->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    switch (int error = errno) {
      case ENOTDIR: return {false, leadsTo + ", which is not a folder", {}};
      case EACCES: return {false, leadsTo + ", which cannot be read", {}};
      case ENOENT:
      case ELOOP: return {false, changed, {}};
      default: throw FolderError("Cannot open folder " + target->string() + ": " + errorText(error));
    }
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0)
    throw FolderError("Cannot inspect folder " + target->string() + ": " + errorText(errno));
  if (!owner(info.st_uid)) return {false, leadsTo + ", which belongs to user " + userName(info.st_uid), {}};
  if (const auto open = writableByOthers(*target, info, closedTo, false)) return {false, leadsTo + ", " + *open, {}};
  if (const mode_t mode = info.st_mode & 0777; mode & closedTo & ~mode_t(022))
    return {false, leadsTo + ", which other users may read (mode " + octalMode(mode) + ")", {}};
  // Whoever may move a folder on the way could put another in its place after this check.
  if (const auto problem = foreignFolderOnTheWay(*target, closedTo, owner, false))
    return {false, leadsTo + ", inside " + *problem, {}};
  // Read again: a link turned elsewhere meanwhile is refused, not followed to a folder unchecked.
  struct stat now {};
  const auto again = resolvedPath(path);
  if (!again || *again != *target || stat(path.c_str(), &now) != 0 || now.st_dev != info.st_dev ||
      now.st_ino != info.st_ino)
    return {false, changed, {}};
  return {true, {}, *target};
}

std::optional<std::string> foreignFileProblem(const std::filesystem::path& file) {
  struct stat info {};
  if (lstat(file.c_str(), &info) != 0) return std::nullopt;
  if (S_ISLNK(info.st_mode)) return "is a symbolic link";
  if (!isEffectiveUser(info.st_uid)) return "belongs to user " + userName(info.st_uid);
  if ((info.st_mode & 077) != 0) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 0777));
    return std::string("can be read by other users (mode ") + text + ")";
  }
  return std::nullopt;
}

PrivateFolder claimPrivateFolder(const std::filesystem::path& preferred, const OwnerCheck& isOurs) {
  if (mkdir(preferred.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FolderError("Cannot create private folder " + preferred.string() + ": " + errorText(errno));
  }
  FolderInspection found = inspectOwnFolder(preferred, 077, isOurs);
  if (found.usable) return {preferred, std::move(found.note)};
  std::string standIn = preferred.string() + "-XXXXXX";
  if (!mkdtemp(standIn.data())) {
    throw FolderError("Private folder " + preferred.string() + " " + found.note +
                      ", and no other can be made: " + errorText(errno));
  }
  return {standIn, "private folder " + preferred.string() + " " + found.note + "; using " + standIn + " instead"};
}

std::filesystem::path privateTemporaryDirectory() {
  std::filesystem::path runtime = environment("XDG_RUNTIME_DIR");
  std::filesystem::path preferred;
  if (!runtime.empty() && runtime.is_absolute()) {
    preferred = runtime / "parlet";
  } else {
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error || temporary.empty()) temporary = "/tmp";
    preferred = temporary / ("parlet-" + std::to_string(geteuid()));
  }

  ProcessFolders& process = processFolders();
  std::lock_guard<std::mutex> hold(process.mutex);
  if (auto known = process.standIns.find(preferred); known != process.standIns.end()) {
    FolderInspection found = inspectOwnFolder(known->second);
    if (!found.note.empty()) {
      process.notes.push_back(found.usable ? std::move(found.note)
                                           : "private folder " + known->second.string() + " " + found.note);
    }
    if (found.usable) return known->second;
    process.standIns.erase(known);
  }
  PrivateFolder claimed = claimPrivateFolder(preferred);
  if (!claimed.note.empty()) process.notes.push_back(claimed.note);
  if (claimed.path != preferred) process.standIns.emplace(preferred, claimed.path);
  return claimed.path;
}

std::vector<std::string> takePrivateFolderNotes() {
  ProcessFolders& process = processFolders();
  std::lock_guard<std::mutex> hold(process.mutex);
  return std::exchange(process.notes, {});
}

std::filesystem::path applicationSupportDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path applicationDataDirectory() {
  const std::filesystem::path folder = applicationSupportDirectory() / "Parlet";
  std::error_code ignored;
  std::filesystem::create_directories(folder.parent_path(), ignored);  // a failure shows at mkdir
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FolderError("Cannot create data folder " + folder.string() + ": " + errorText(errno));
  }
  FolderInspection found = inspectOwnFolder(folder);
  if (!found.usable) throw FolderError("Data folder " + folder.string() + " " + found.note + "; it is not used");
  if (!found.note.empty()) {
    ProcessFolders& process = processFolders();
    std::lock_guard<std::mutex> hold(process.mutex);
    process.notes.push_back(std::move(found.note));
  }
  return folder;
}

void createFolders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path made;
  for (const auto& part : folder.lexically_normal()) {
    made /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (mkdir(made.c_str(), mode) == 0) continue;
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && stat(made.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throw std::filesystem::filesystem_error("Cannot create folder", made,
                                            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
  }
}

namespace {

std::size_t closeTreeAt(int fd, mode_t closedTo, int depth) {
  struct stat info {};
  if (fstat(fd, &info) != 0 || !isEffectiveUser(info.st_uid)) return 0;
  std::size_t changed = 0;
  if ((info.st_mode & closedTo & 022) && fchmod(fd, info.st_mode & 07777 & ~(closedTo & 022)) == 0) ++changed;
  // Deeper than any cache is laid out: nothing more is walked.
  if (!S_ISDIR(info.st_mode) || depth > 64) return changed;
  const int listingFd = dup(fd);
  if (listingFd < 0) return changed;
  DIR* listing = fdopendir(listingFd);
  if (!listing) {
    close(listingFd);
    return changed;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // O_NONBLOCK: a FIFO is opened without waiting; it is no regular file and left alone anyway.
    UniqueFd child(openat(fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!child) continue;
    struct stat childInfo {};
    if (fstat(child.get(), &childInfo) != 0 || !(S_ISDIR(childInfo.st_mode) || S_ISREG(childInfo.st_mode))) continue;
    changed += closeTreeAt(child.get(), closedTo, depth + 1);
  }
  closedir(listing);
  return changed;
}

}  // namespace

std::size_t closeTreeToOthers(const std::filesystem::path& folder, mode_t closedTo) {
  UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return fd ? closeTreeAt(fd.get(), closedTo, 0) : 0;
}

std::filesystem::path cacheDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }

std::filesystem::path settingsDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config") / "Parlet"; }

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd openNoFollow(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int error = errno;
    std::string reason = error == ELOOP ? "refusing to follow a symbolic link" : errorText(error);
    throw std::system_error(error, std::generic_category(), "Cannot open " + path.string() + ": " + reason);
  }
  return UniqueFd(fd);
}

void writeFileNoFollow(const std::filesystem::path& path, std::string_view data, bool append) {
  UniqueFd file = openNoFollow(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  while (!data.empty()) {
    ssize_t written = ::write(file.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      throw std::system_error(error, std::generic_category(), "Cannot write " + path.string());
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace platform::system
