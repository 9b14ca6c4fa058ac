#include "platform/System/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <optional>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/System/Environment.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/detail/AccessList.h"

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

// Stand-ins of this process, by the name they stand in for, the notes not yet taken, and the
// refusals of a runtime or lock folder already noted (said once, though checked at every call).
struct ProcessFolders {
  std::mutex mutex;
  std::map<std::filesystem::path, std::filesystem::path> standIns;
  std::vector<std::string> notes;
  std::set<std::string> runtimeRefusals;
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

namespace {

std::string octalMode(mode_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(value));
  return text;
}

// Why a folder that could not be opened as a folder of ours is refused; throws when it is no
// reason to refuse but a failure to look.
FolderInspection openFailure(int error, const std::filesystem::path& folder) {
  switch (error) {
    case ELOOP:
    case ENOTDIR: {
      struct stat link {};
      const bool isLink = lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
      return {false, isLink ? "is a symbolic link" : "is not a folder"};
    }
    case EACCES: return {false, "cannot be read"};
    case ENOENT: return {false, "is gone"};
    default: throw FolderError("Cannot open folder " + folder.string() + ": " + errorText(error));
  }
}

// The check of inspectOwnFolder on the folder open at `fd`, and its repair through it.
FolderInspection judgeOwnFolder(int fd, const std::filesystem::path& folder, mode_t closedTo, const OwnerCheck& owner) {
  struct stat info {};
  if (fstat(fd, &info) != 0) throw FolderError("Cannot inspect folder " + folder.string() + ": " + errorText(errno));
  if (!owner(info.st_uid)) return {false, "belongs to user " + userName(info.st_uid)};
  const mode_t mode = info.st_mode & 0777;
  const mode_t wanted = (mode & ~closedTo) | 0700;
  if (mode == wanted) return {true, {}};
  // Where the folder has an access list, its group bits are the list's mask: clearing them takes
  // the named entries' rights too.
  if (fchmod(fd, wanted) != 0) {
    return {false, "has mode " + octalMode(mode) + " and cannot be repaired: " + errorText(errno)};
  }
  return {true, std::string(closedTo == 077 ? "private folder " : "folder ") + folder.string() + " had mode " +
                    octalMode(mode) + "; set to " + octalMode(wanted)};
}

}  // namespace

FolderInspection inspectOwnFolder(const std::filesystem::path& folder, mode_t closedTo, const OwnerCheck& isOurs) {
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  // One descriptor, opened without following a link, for both the check and the repair.
  UniqueFd fd = tryOpenFileAt(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return openFailure(errno, folder);
  return judgeOwnFolder(fd.get(), folder, closedTo, owner);
}

namespace {

std::string groupName(gid_t gid) {
  std::vector<char> buffer(1 << 16);
  struct group entry {};
  struct group* result = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->gr_name)
    return result->gr_name;
  return std::to_string(gid);
}

// Why a folder with this status (open at `fd`) lets other users write into it, with how to close
// it: the others' write bit, the group's while the group holds someone else, or a named entry of
// its access list for another user or for a group holding one (through the list's mask). Nothing
// when it does not. A sticky folder (/tmp) counts as closed when `stickyCloses`: there no one but
// an entry's owner and the folder's own may move the entry.
std::optional<std::string> writableByOthers(const std::filesystem::path& folder, int fd, const struct stat& info,
                                            mode_t closedTo, bool stickyCloses, const OwnerCheck& owner) {
  if (stickyCloses && (info.st_mode & S_ISVTX)) return std::nullopt;
  if (openToOthers(info, closedTo)) {
    const bool othersBit = (info.st_mode & closedTo & 002) != 0;
    return "which other users may write to (mode " + octalMode(info.st_mode & 0777) + "; `chmod " +
           (othersBit ? "go-w " : "g-w ") + folder.string() + "` closes it)";
  }
  if (!(closedTo & 020)) return std::nullopt;
  std::vector<detail::AclWriter> writers;
  try {
    writers = detail::aclWriters(fd);
  } catch (const std::system_error& e) {
    throw FolderError("Cannot read the access list of " + folder.string() + ": " + e.code().message());
  }
  for (const auto& writer : writers) {
    if (!writer.group && (writer.id == 0 || owner(writer.id))) continue;
    if (writer.group && !groupHoldsOthers(writer.id)) continue;
    const std::string name = writer.group ? groupName(writer.id) : userName(writer.id);
    const std::string who = writer.group ? "the group " + name + ", which holds other users," : "user " + name;
    return "which " + who + " may write to through its access list (`setfacl -x " + (writer.group ? "g:" : "u:") +
           name + " " + folder.string() + "` closes it)";
  }
  return std::nullopt;
}

// A walk from "/" to a path through descriptors, each symbolic link on the way resolved by hand.
// Every folder entered on the way (and, with `checkEnd`, the last one too) must be this user's or
// root's and closed to others' writing (writableByOthers, sticky folders closed); every link must
// have been made by this user or root. The first fault ends the walk.
struct Walk {
  enum class Fault { none, folder, linkMaker, danglingLink, notAFolder, changed, unreadable, loop };
  Fault fault = Fault::none;
  std::filesystem::path at;  // the folder or link at fault
  std::string why;           // folder: "which ..."; linkMaker: the user's name; unreadable: the reason
  bool throughLink = false;  // a link had been followed by the end or the fault
  bool faultAtOwnLast = false;        // the fault is the path's own last name's
  std::filesystem::path ownLink;      // the path's own last name, where it is a link that was followed
  bool pastOwnLink = false;           // that link had been followed by the end or the fault
  std::filesystem::path real;  // where the walk ended: the deepest folder that exists, no link in it
  std::filesystem::path rest;  // the path's names below `real`, not made yet
  UniqueFd folder;             // `real`, open (O_PATH)
  struct stat info {};         // of `real`
};

Walk walkWay(const std::filesystem::path& path, mode_t closedTo, const OwnerCheck& owner, bool checkEnd) {
  constexpr int kMaxLinks = 40;  // as many as the kernel follows
  struct Step {
    std::string name;
    std::filesystem::path link;  // the link the name comes from; empty: the path's own name
  };
  std::deque<Step> steps;
  for (const auto& part : std::filesystem::absolute(path).lexically_normal().relative_path())
    if (!part.empty()) steps.push_back({part.string(), {}});
  std::size_t ownLeft = steps.size();
  Walk walk;
  auto judge = [&](const std::filesystem::path& folder) {
    if (walk.info.st_uid != 0 && !owner(walk.info.st_uid)) {
      walk.fault = Walk::Fault::folder, walk.at = folder, walk.why = "which belongs to user " + userName(walk.info.st_uid);
    } else if (auto open = writableByOthers(folder, walk.folder.get(), walk.info, closedTo, true, owner)) {
      walk.fault = Walk::Fault::folder, walk.at = folder, walk.why = std::move(*open);
    }
    return walk.fault == Walk::Fault::none;
  };
  auto enter = [&](UniqueFd folder, const std::filesystem::path& at) {
    if (fstat(folder.get(), &walk.info) != 0) throw FolderError("Cannot inspect folder " + at.string() + ": " + errorText(errno));
    walk.folder = std::move(folder);
    walk.real = at;
    return (steps.empty() && !checkEnd) || judge(at);
  };
  auto fail = [&](Walk::Fault fault, const std::filesystem::path& at, std::string why = {}) {
    walk.fault = fault, walk.at = at, walk.why = std::move(why);
    return std::move(walk);
  };
  UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root || !enter(std::move(root), "/")) return walk;
  int links = 0;
  while (!steps.empty()) {
    const Step step = std::move(steps.front());
    steps.pop_front();
    const bool own = step.link.empty();
    if (own) --ownLeft;
    const bool ownLast = own && ownLeft == 0;
    walk.faultAtOwnLast = ownLast;
    if (step.name == ".") continue;
    if (step.name == "..") {
      // Back up to a folder entered, and judged, on the way down.
      UniqueFd up(openat(walk.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) throw FolderError("Cannot open the folder above " + walk.real.string() + ": " + errorText(errno));
      if (fstat(up.get(), &walk.info) != 0) throw FolderError("Cannot inspect folder " + walk.real.string() + "/..");
      walk.folder = std::move(up);
      walk.real = walk.real.parent_path();
      continue;
    }
    const std::filesystem::path here = walk.real / step.name;
    struct stat info {};
    if (fstatat(walk.folder.get(), step.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error == ENOENT && own) {
        // The names from here on are the path's own: folders to be made.
        walk.rest = step.name;
        for (const Step& below : steps) walk.rest /= below.name;
        walk.faultAtOwnLast = false;
        return walk;
      }
      if (error == ENOENT) return fail(Walk::Fault::danglingLink, step.link);
      if (error == EACCES) return fail(Walk::Fault::unreadable, walk.real, errorText(error));
      throw FolderError("Cannot inspect " + here.string() + ": " + errorText(error));
    }
    if (S_ISLNK(info.st_mode)) {
      // Whoever made a link may have made it lead anywhere this user can write (their home).
      if (info.st_uid != 0 && !owner(info.st_uid)) return fail(Walk::Fault::linkMaker, here, userName(info.st_uid));
      if (++links > kMaxLinks) return fail(Walk::Fault::loop, here, "too many symbolic links");
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t length = readlinkat(walk.folder.get(), step.name.c_str(), target.data(), target.size());
      if (length < 0) throw FolderError("Cannot read the symbolic link " + here.string() + ": " + errorText(errno));
      if (length == 0 || static_cast<std::size_t>(length) >= target.size()) return fail(Walk::Fault::danglingLink, here);
      const std::filesystem::path leadsTo(std::string(target.data(), static_cast<std::size_t>(length)));
      walk.throughLink = true;
      if (ownLast) walk.ownLink = here, walk.pastOwnLink = true;
      std::vector<Step> spliced;
      for (const auto& part : leadsTo.relative_path())
        if (!part.empty()) spliced.push_back({part.string(), here});
      steps.insert(steps.begin(), spliced.begin(), spliced.end());
      if (leadsTo.is_absolute()) {
        UniqueFd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!top || !enter(std::move(top), "/")) return walk;
      }
      continue;
    }
    if (!S_ISDIR(info.st_mode)) return fail(Walk::Fault::notAFolder, here);
    UniqueFd next(openat(walk.folder.get(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) return fail(Walk::Fault::changed, here);
      if (error == EACCES) return fail(Walk::Fault::unreadable, walk.real, errorText(error));
      throw FolderError("Cannot open folder " + here.string() + ": " + errorText(error));
    }
    if (!enter(std::move(next), here)) return walk;
  }
  walk.faultAtOwnLast = false;
  return walk;
}

// What a walk's fault says after "lies in " or its like, for a folder or link on the way.
std::string wayNote(const Walk& walk) {
  using Fault = Walk::Fault;
  const std::string at = walk.at.string();
  switch (walk.fault) {
    case Fault::folder: return (walk.throughLink ? "is reached through a symbolic link into " : "lies in ") + at + ", " + walk.why;
    case Fault::linkMaker: return "is reached through " + at + ", a symbolic link made by user " + walk.why;
    case Fault::danglingLink: return "lies in " + at + ", which is a symbolic link to a folder that is not there";
    case Fault::notAFolder: return "lies in " + at + ", which is not a folder";
    case Fault::changed: return "lies in " + at + ", which changed while it was checked";
    case Fault::unreadable:
    case Fault::loop: return "lies in " + at + ", which cannot be followed: " + walk.why;
    case Fault::none: break;
  }
  return {};
}

// Where `path` leads with every link resolved, for a message; the link's own text when it leads nowhere.
std::string shownTarget(const std::filesystem::path& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    std::string shown(resolved);
    std::free(resolved);
    return shown;
  }
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

}  // namespace

namespace {

WayInspection refusedWay(std::string note) {
  WayInspection refused;
  refused.note = std::move(note);
  return refused;
}

LinkedFolderInspection refusedLink(std::string note) {
  LinkedFolderInspection refused;
  refused.note = std::move(note);
  return refused;
}

}  // namespace

WayInspection inspectWayTo(const std::filesystem::path& path, mode_t closedTo, const OwnerCheck& isOurs) {
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  std::filesystem::path lexical = std::filesystem::absolute(path).lexically_normal();
  if (!lexical.has_filename()) lexical = lexical.parent_path();
  // Only the folders that exist are there to check; those made below them later are ours. Whoever
  // may move one of them, or made a link on the way, could put a folder of theirs in the place checked.
  Walk walk = walkWay(lexical.parent_path(), closedTo, owner, true);
  if (walk.fault != Walk::Fault::none) return refusedWay(wayNote(walk));
  WayInspection found;
  found.usable = true;
  found.real = walk.throughLink ? walk.real / walk.rest / lexical.filename() : path;
  found.existing = walk.real;
  found.missing = walk.rest / lexical.filename();
  found.folder = std::move(walk.folder);
  return found;
}

LinkedFolderInspection inspectOwnFolderOrLink(const std::filesystem::path& path, mode_t closedTo,
                                              const OwnerCheck& isOurs) {
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    WayInspection way = inspectWayTo(path, closedTo, owner);
    if (!way.usable) return refusedLink(way.note);
    if (way.missing != way.missing.filename()) return refusedLink("is gone");
    // Opened from the folder above, checked: also a name that turns into a link from here on is refused.
    UniqueFd fd(openat(way.folder.get(), way.missing.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    FolderInspection found = fd ? judgeOwnFolder(fd.get(), way.real, closedTo, owner) : openFailure(errno, way.real);
    if (!found.usable) return refusedLink(std::move(found.note));
    LinkedFolderInspection usable{true, std::move(found.note), way.real, std::move(fd)};
    return usable;
  }
  // The link, the folders up to it, the folders on the way to where it leads and the links met
  // there: a link someone else made, or one in a folder where someone else could replace it, may
  // lead anywhere this user can write (their home), and is not followed.
  Walk walk = walkWay(path, closedTo, owner, false);
  using Fault = Walk::Fault;
  const std::string changed = "is a symbolic link that changed while it was checked";
  if (walk.fault != Fault::none && !walk.pastOwnLink) {
    if (walk.fault == Fault::linkMaker && walk.faultAtOwnLast) return refusedLink("is a symbolic link made by user " + walk.why);
    if (walk.fault == Fault::folder) return refusedLink("is a symbolic link in " + walk.at.string() + ", " + walk.why);
    return refusedLink(wayNote(walk));
  }
  if (walk.fault == Fault::danglingLink && walk.at == walk.ownLink)
    return refusedLink("is a symbolic link to a folder that is not there");
  if (walk.fault == Fault::changed || !walk.pastOwnLink) return refusedLink(changed);
  if (!walk.rest.empty()) return refusedLink("is a symbolic link to a folder that is not there");
  const std::string leadsTo = "is a symbolic link to " + (walk.fault == Fault::none ? walk.real.string() : shownTarget(path));
  switch (walk.fault) {
    case Fault::none: break;
    case Fault::notAFolder:
      return refusedLink(leadsTo + ", which is not a folder");
    case Fault::unreadable:
    case Fault::loop: return refusedLink("is a symbolic link that cannot be followed: " + walk.why);
    case Fault::folder: return refusedLink(leadsTo + ", inside " + walk.at.string() + ", " + walk.why);
    default: return refusedLink(leadsTo + ", inside " + wayNote(walk));
  }
  // The folder it leads to, as the walk reached it: a folder reached through a link is never
  // changed, so it must be this user's and closed already.
  UniqueFd fd(openat(walk.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == EACCES) return refusedLink(leadsTo + ", which cannot be read");
    throw FolderError("Cannot open folder " + walk.real.string() + ": " + errorText(errno));
  }
  const struct stat& info = walk.info;
  if (!owner(info.st_uid)) return refusedLink(leadsTo + ", which belongs to user " + userName(info.st_uid));
  if (const auto open = writableByOthers(walk.real, fd.get(), info, closedTo, false, owner))
    return refusedLink(leadsTo + ", " + *open);
  if (const mode_t mode = info.st_mode & 0777; mode & closedTo & ~mode_t(022))
    return refusedLink(leadsTo + ", which other users may read (mode " + octalMode(mode) + ")");
  // Read again: a link turned elsewhere meanwhile is refused rather than left to mislead a later
  // look by its name. What was checked is the folder held open from here on.
  struct stat now {};
  if (stat(path.c_str(), &now) != 0 || now.st_dev != info.st_dev || now.st_ino != info.st_ino) return refusedLink(changed);
  return {true, {}, walk.real, std::move(fd)};
}

LinkedFolderInspection inspectOwnFolderOrOwnLink(const std::filesystem::path& path, mode_t closedTo,
                                                 mode_t linkClosedTo) {
  struct stat link {};
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return inspectOwnFolderOrLink(path, linkClosedTo);
  UniqueFd fd = tryOpenFileAt(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  FolderInspection found = fd ? judgeOwnFolder(fd.get(), path, closedTo, isEffectiveUser) : openFailure(errno, path);
  if (!found.usable) return refusedLink(std::move(found.note));
  return {true, std::move(found.note), path, std::move(fd)};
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

std::optional<std::string> runtimeFolderProblem(const std::filesystem::path& folder, const OwnerCheck& isOurs) {
  const OwnerCheck& owner = isOurs ? isOurs : OwnerCheck(isEffectiveUser);
  // Every folder up to it must be one no one else could move; the folder itself is judged below,
  // more strictly: root's or sticky is not enough there.
  Walk walk = walkWay(folder, 022, owner, false);
  using Fault = Walk::Fault;
  if (walk.fault == Fault::notAFolder && walk.faultAtOwnLast) return "is not a folder";
  if (walk.fault == Fault::linkMaker && walk.faultAtOwnLast) return "is a symbolic link made by user " + walk.why;
  if (walk.fault != Fault::none) return wayNote(walk);
  if (!walk.rest.empty()) return "does not exist";
  const std::string leadsTo = walk.throughLink ? "is a symbolic link to " + walk.real.string() + ", " : "";
  if (!owner(walk.info.st_uid)) return leadsTo + (leadsTo.empty() ? "" : "which ") + "belongs to user " + userName(walk.info.st_uid);
  if (auto open = writableByOthers(walk.real, walk.folder.get(), walk.info, 022, false, owner))
    return (leadsTo.empty() ? "is a folder " : leadsTo) + *open;
  return std::nullopt;
}

PrivateFolder claimPrivateFolder(const std::filesystem::path& preferred, const OwnerCheck& isOurs) {
  if (mkdir(preferred.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FolderError("Cannot create private folder " + preferred.string() + ": " + errorText(errno));
  }
  FolderInspection found = inspectOwnFolder(preferred, 077, isOurs);
  if (found.usable) return {preferred, std::move(found.note)};
  // An earlier start's stand-in, this user's own private folder, serves again: one per taken name.
  if (DIR* listing = opendir(preferred.parent_path().c_str())) {
    const std::string prefix = preferred.filename().string() + "-";
    std::optional<std::filesystem::path> earlier;
    while (const dirent* entry = readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
      const std::filesystem::path candidate = preferred.parent_path() / std::string(name);
      if (inspectOwnFolder(candidate, 077, isOurs).usable) {
        earlier = candidate;
        break;
      }
    }
    closedir(listing);
    if (earlier)
      return {*earlier, "private folder " + preferred.string() + " " + found.note + "; using " + earlier->string() + " instead"};
  }
  std::string standIn = preferred.string() + "-XXXXXX";
  if (!mkdtemp(standIn.data())) {
    throw FolderError("Private folder " + preferred.string() + " " + found.note +
                      ", and no other can be made: " + errorText(errno));
  }
  return {standIn, "private folder " + preferred.string() + " " + found.note + "; using " + standIn + " instead"};
}

namespace {

void addNote(std::string note) {
  ProcessFolders& process = processFolders();
  std::lock_guard<std::mutex> hold(process.mutex);
  process.notes.push_back(std::move(note));
}

// $XDG_RUNTIME_DIR when it names a folder Parlet may use; a refusal leaves a note, once a process.
std::optional<std::filesystem::path> usableRuntimeFolder() {
  const std::filesystem::path runtime = environment("XDG_RUNTIME_DIR");
  if (runtime.empty() || !runtime.is_absolute()) return std::nullopt;
  std::optional<std::string> problem;
  try {
    problem = runtimeFolderProblem(runtime);
  } catch (const FolderError& error) {
    problem = std::string("cannot be checked: ") + error.what();
  }
  if (!problem) return runtime;
  std::string note = "runtime folder " + runtime.string() + " (XDG_RUNTIME_DIR) " + *problem + "; it is not used";
  ProcessFolders& process = processFolders();
  std::lock_guard<std::mutex> hold(process.mutex);
  if (process.runtimeRefusals.insert(note).second) process.notes.push_back(std::move(note));
  return std::nullopt;
}

// `folder` made (its parents too) and checked for data that must be found again at the next
// start, as inspectOwnFolderOrOwnLink checks it (private; a repair leaves a note). Where to use it;
// else FolderError "<What> folder <folder> <why>; it is not used".
std::filesystem::path claimOwnFolder(const std::filesystem::path& folder, const std::string& what, mode_t linkClosedTo) {
  try {
    createFolders(folder.parent_path());
  } catch (const std::exception&) {
    // Shows at the mkdir below.
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw FolderError("Cannot create " + what + " folder " + folder.string() + ": " + errorText(errno));
  }
  std::string named = what + " folder " + folder.string() + " ";
  named[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(named[0])));
  LinkedFolderInspection found = inspectOwnFolderOrOwnLink(folder, 077, linkClosedTo);
  if (!found.usable) throw FolderError(named + found.note + "; it is not used");
  if (!found.note.empty()) addNote(std::move(found.note));
  return found.target;
}

}  // namespace

std::filesystem::path privateTemporaryDirectory() {
  std::filesystem::path preferred;
  if (const auto runtime = usableRuntimeFolder()) {
    preferred = *runtime / "parlet";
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

namespace {

// A home for the lock: `folder` made once the way to it is checked, then checked as a private folder
// of ours. Where to use it, or why not (`problem`).
struct LockHome {
  std::filesystem::path path;
  std::string problem;
};

LockHome claimLockHome(const std::filesystem::path& folder) {
  // Nothing is made on a way someone else could change: they would have it before it is checked.
  const WayInspection way = inspectWayTo(folder, 022);
  if (!way.usable) return {{}, way.note};
  try {
    createFolders(folder.parent_path());
  } catch (const std::exception&) {
    // Shows at the check below.
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return {{}, "cannot be made: " + errorText(errno)};
  LinkedFolderInspection found = inspectOwnFolderOrLink(folder, 077);
  if (!found.usable) return {{}, std::move(found.note)};
  if (!found.note.empty()) addNote(std::move(found.note));
  return {found.target, {}};
}

// How the user moves a refused folder aside, where it is what is wrong (not the way to it) and it
// lies in a folder of theirs, which lets them rename it whoever owns it; else nothing.
std::string moveAsideAdvice(const std::filesystem::path& folder, const std::string& problem) {
  if (problem.starts_with("lies in ") || problem.starts_with("is reached through ")) return {};
  struct stat parent {};
  if (stat(folder.parent_path().c_str(), &parent) != 0 || !isEffectiveUser(parent.st_uid)) return {};
  return " (`mv " + folder.string() + " " + folder.string() + ".aside` moves it aside)";
}

}  // namespace

SingleInstanceFolder singleInstanceFolder() {
  if (const auto runtime = usableRuntimeFolder()) return {claimOwnFolder(*runtime / "parlet", "lock", 077), {}};
  const std::filesystem::path preferred = cacheDirectory() / "Parlet";
  LockHome home = claimLockHome(preferred);
  if (home.problem.empty()) return {std::move(home.path), {}};
  // Never unguarded: where the cache's folder is another user's, or could be moved by one, the lock
  // lives in the home folder, which no one but its owner controls.
  const std::filesystem::path fallback = homeDirectory() / ".parlet";
  const std::string refused =
      "lock folder " + preferred.string() + " " + home.problem + moveAsideAdvice(preferred, home.problem);
  LockHome alone = claimLockHome(fallback);
  if (!alone.problem.empty())
    throw FolderError("L" + refused.substr(1) + "; lock folder " + fallback.string() + " " + alone.problem +
                      "; neither is used");
  std::string notice = "One copy per user is kept with " + alone.path.string() + ": the " + refused;
  {
    ProcessFolders& process = processFolders();
    std::lock_guard<std::mutex> hold(process.mutex);
    if (process.runtimeRefusals.insert(notice).second) process.notes.push_back(notice);
  }
  return {std::move(alone.path), std::move(notice)};
}

std::filesystem::path singleInstanceDirectory() { return singleInstanceFolder().path; }

std::vector<std::string> takePrivateFolderNotes() {
  ProcessFolders& process = processFolders();
  std::lock_guard<std::mutex> hold(process.mutex);
  return std::exchange(process.notes, {});
}

std::filesystem::path applicationSupportDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path applicationDataDirectory() {
  return claimOwnFolder(applicationSupportDirectory() / "Parlet", "data", 022);
}

void createFolders(const std::filesystem::path& folder, mode_t mode) {
  std::filesystem::path made;
  for (const auto& part : folder.lexically_normal()) {
    made /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    int error = 0;
    try {
      if (makeFolderAt(made, mode)) continue;
      const auto info = statAt(made, true);
      if (info && S_ISDIR(info->st_mode)) continue;
      error = ENOTDIR;
    } catch (const std::system_error& e) {
      error = e.code().value();
    }
    throw std::filesystem::filesystem_error("Cannot create folder", made, std::error_code(error, std::generic_category()));
  }
}

bool writableByOtherUsers(const struct stat& info) { return openToOthers(info, 022); }

bool writableByOtherUsers(int fd, const struct stat& info) {
  if (openToOthers(info, 022)) return true;
  try {
    for (const auto& writer : detail::aclWriters(fd))
      if (writer.group ? groupHoldsOthers(writer.id) : (writer.id != 0 && !isEffectiveUser(writer.id))) return true;
  } catch (const std::system_error&) {
    return true;
  }
  return false;
}

namespace {

class TreeReclaimer {
 public:
  TreeReclaim reclaim(const std::filesystem::path& folder, bool exposed) {
    root_ = folder;
    UniqueFd fd = tryOpenFileAt(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat info {};
    if (fd && fstat(fd.get(), &info) == 0) {
      device_ = info.st_dev;
      mount_ = mountOf(fd.get(), "");
      walk(fd.get(), folder, exposed, 0);
    }
    return std::move(result_);
  }

 private:
  // Whether another user may write to the entry open at `fd` (mode or access list).
  bool othersWrite(int fd, const struct stat& info) {
    if (info.st_mode & 002) return true;
    if (info.st_mode & 020) {
      auto known = groups_.find(info.st_gid);
      if (known == groups_.end()) known = groups_.emplace(info.st_gid, groupHoldsOthers(info.st_gid)).first;
      if (known->second) return true;
    }
    try {
      for (const auto& writer : detail::aclWriters(fd))
        if (writer.group ? groupHoldsOthers(writer.id) : (writer.id != 0 && !isEffectiveUser(writer.id))) return true;
    } catch (const std::system_error&) {
      return true;  // a list that cannot be read proves nothing closed
    }
    return false;
  }

  // The names in the folder open at `fd`.
  static std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    const int listingFd = dup(fd);
    DIR* listing = listingFd < 0 ? nullptr : fdopendir(listingFd);
    if (!listing) {
      if (listingFd >= 0) close(listingFd);
      return names;
    }
    while (const dirent* entry = readdir(listing))
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") names.emplace_back(entry->d_name);
    closedir(listing);
    return names;
  }

  // The mount that `name` in the folder open at `dirFd` lies on ("" for the folder itself):
  // different across a bind mount also where the file system is the same. Nothing where the
  // kernel does not tell.
  static std::optional<std::uint64_t> mountOf(int dirFd, const std::string& name) {
    struct statx info {};
    if (statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0), STATX_MNT_ID, &info) != 0 ||
        !(info.stx_mask & STATX_MNT_ID))
      return std::nullopt;
    return info.stx_mnt_id;
  }

  // Removes the entry `name` of the folder open at `dirFd`, what it holds first, but nothing across
  // a mount: what lies there is seen elsewhere too (a bind mount's source). False, with why, when
  // it cannot.
  bool erase(int dirFd, const std::string& name, const struct stat& info, std::string& why, int depth) {
    const auto mount = mountOf(dirFd, name);
    if (info.st_dev != device_ || (mount && mount_ && *mount != *mount_)) {
      why = kAcrossMount;
      return false;
    }
    if (S_ISDIR(info.st_mode)) {
      UniqueFd inside(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!inside || depth > 64) {
        why = inside ? "it is deeper than a cache is laid out" : errorText(errno);
        return false;
      }
      for (const std::string& inner : namesIn(inside.get())) {
        struct stat innerInfo {};
        if (fstatat(inside.get(), inner.c_str(), &innerInfo, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!erase(inside.get(), inner, innerInfo, why, depth + 1)) return false;
      }
    }
    if (unlinkat(dirFd, name.c_str(), S_ISDIR(info.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      why = errorText(errno);
      return false;
    }
    return true;
  }

  void remove(int dirFd, const std::string& name, const std::filesystem::path& path, const struct stat& info) {
    std::string why;
    if (erase(dirFd, name, info, why, 0)) {
      result_.removed.push_back(path);
      return;
    }
    if (result_.refusal) return;
    // The folder reclaimed is this user's, in a folder of theirs: they may move it aside alone.
    if (why != kAcrossMount)
      why += "; `mv " + root_.string() + " " + root_.string() +
             ".aside` moves the folder holding it aside, which you may do, or `rm -r " + path.string() +
             "` as its owner or root removes it";
    result_.refusal = path.string() +
                      (isEffectiveUser(info.st_uid) ? "" : ", which belongs to user " + userName(info.st_uid) + ",") +
                      " could have been changed by another user and cannot be removed (" + why + ")";
  }

  void walk(int fd, const std::filesystem::path& folder, bool exposed, int depth) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return;
    // Closed first: from here on no one else adds, moves or removes an entry in it.
    const bool open = othersWrite(fd, info);
    if ((info.st_mode & 022) && fchmod(fd, info.st_mode & 07755) == 0) ++result_.closed;
    const bool childrenExposed = exposed || open;
    if (depth > 64) return;  // deeper than any cache is laid out
    for (const std::string& name : namesIn(fd)) {
      const std::filesystem::path path = folder / name;
      struct stat entry {};
      if (fstatat(fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (childrenExposed || !isEffectiveUser(entry.st_uid)) {
        remove(fd, name, path, entry);
        continue;
      }
      if (!S_ISDIR(entry.st_mode) && !S_ISREG(entry.st_mode)) continue;  // links and the like: never followed
      // O_NONBLOCK: a FIFO put in a file's place is not waited on (it is no regular file anyway).
      UniqueFd child(openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat opened {};
      if (!child || fstat(child.get(), &opened) != 0 || opened.st_ino != entry.st_ino || opened.st_dev != entry.st_dev)
        continue;
      if (S_ISDIR(opened.st_mode)) {
        walk(child.get(), path, false, depth + 1);
      } else if (othersWrite(child.get(), opened)) {
        // Written through a descriptor kept from when it was open, whatever its mode becomes: made again.
        child = UniqueFd();
        remove(fd, name, path, opened);
      } else if ((opened.st_mode & 022) && fchmod(child.get(), opened.st_mode & 07755) == 0) {
        ++result_.closed;
      }
    }
  }

  TreeReclaim result_;
  std::filesystem::path root_;
  std::map<gid_t, bool> groups_;
  // The folder's file system and mount: nothing is removed across a mount.
  dev_t device_ = 0;
  std::optional<std::uint64_t> mount_;
  static constexpr const char* kAcrossMount = "it is a mount point, whose files lie elsewhere too; it is left as it is";
};

}  // namespace

TreeReclaim reclaimTree(const std::filesystem::path& folder, bool exposed) { return TreeReclaimer().reclaim(folder, exposed); }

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
  return openFileAt(path, flags | O_NOFOLLOW, mode);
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
