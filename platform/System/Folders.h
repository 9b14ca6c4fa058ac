// The folders Parlet writes to, resolved from the XDG variables on each call.
// `privateTemporaryDirectory` is created when missing and checked every time: a real folder (no
// link) owned by this user with mode 0700. A folder of ours with a wider mode is repaired; a name
// taken by someone else is left alone and a fresh folder with an unpredictable name stands in for
// the rest of the process. Each repair or stand-in leaves a note for the log. Files in it are
// opened through `openNoFollow`, which refuses a symbolic link as the last path component.
// Thread-safe.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace platform::system {

// A folder that is missing and cannot be made, or exists but is unsafe to use.
class FolderError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// $HOME, else the password database entry of the real user.
std::filesystem::path homeDirectory();

// $XDG_RUNTIME_DIR/parlet when XDG_RUNTIME_DIR is an absolute path naming a usable runtime folder
// (runtimeFolderProblem), else <system temporary directory>/parlet-<uid>, claimed as
// `claimPrivateFolder` does; a runtime folder refused leaves a note saying why. A stand-in, once
// made, serves every later call for the same name while it stays usable. Throws FolderError.
std::filesystem::path privateTemporaryDirectory();

// Where the lock and socket that keep one copy per user live: $XDG_RUNTIME_DIR/parlet as above,
// else cacheDirectory()/Parlet, made 0700 (parents too) once the way to it passed inspectWayTo (no
// folder on it that someone else could move, no link someone else made), and checked as
// `inspectOwnFolderOrLink` checks it with `closedTo` 077 (a folder of ours with a wider mode is set
// to 0700, with a note). Where that folder is refused (another user made it, or could move it), the
// home folder's ".parlet", checked the same way, which only this user controls. Never a stand-in:
// every start of this user finds the same folder, whatever another user made in the system
// temporary directory. Throws FolderError saying why neither is used.
struct SingleInstanceFolder {
  std::filesystem::path path;
  // Empty, or for the user to see: why the cache's folder is not used, with the command that
  // closes its way or moves another user's folder aside, and which folder is used instead.
  std::string notice;
};
SingleInstanceFolder singleInstanceFolder();
std::filesystem::path singleInstanceDirectory();  // singleInstanceFolder().path

// The notes (one line each) of repairs, refusals and stand-ins made by `privateTemporaryDirectory`,
// `singleInstanceDirectory` and `applicationDataDirectory` since the last call, oldest first.
std::vector<std::string> takePrivateFolderNotes();

// Whether a folder's owner is this process's user (default: the effective user id).
using OwnerCheck = std::function<bool(uid_t owner)>;

// Why the runtime folder `folder` ($XDG_RUNTIME_DIR) must not hold Parlet's files, or nothing when
// it may: it must be there, be this user's own folder, reached as `inspectWayTo` allows, and be
// closed to others' writing (its mode, its group's bit while the group holds someone else, its
// access list; a sticky bit does not close it). Nothing is changed. "belongs to user bob", "is a
// folder which other users may write to (mode 0777; ...)". Throws FolderError when it cannot look.
std::optional<std::string> runtimeFolderProblem(const std::filesystem::path& folder, const OwnerCheck& isOurs = {});

struct PrivateFolder {
  std::filesystem::path path;
  std::string note;  // empty, or the repair or stand-in made, for the log
};

// The user's name in the password database, else the number: "alice", "1001".
std::string userName(uid_t uid);

// What a look at a folder that must be ours found: usable (perhaps after a repair, named in `note`),
// or refused (`note` says why: "is a symbolic link", "belongs to user alice", "is gone", ...).
struct FolderInspection {
  bool usable = false;
  std::string note;
};

// The check of a folder that must be ours: a real folder (no link) owned by this user, and closed
// to others: the mode bits in `closedTo` (077: private, 0700; 022: no one else writes) are cleared
// through the descriptor that was checked, with a note. Throws FolderError when it cannot look.
FolderInspection inspectOwnFolder(const std::filesystem::path& folder, mode_t closedTo = 077,
                                  const OwnerCheck& isOurs = {});

// A folder of ours that may be reached through a symbolic link (a cache moved to another disk):
// where to use it, or why not.
struct LinkedFolderInspection {
  bool usable = false;
  std::string note;               // the repair made, or why it is refused
  std::filesystem::path target;   // when usable: the folder itself, or where the link leads
  UniqueFd folder;                // when usable: the folder checked, open (HeldFolder holds it)
};

// Where `path` (which need not exist yet) really lies, every link on the way resolved, provided
// that no one but this user and root can move a folder on that way, and that each link on it was
// made by this user or root. Walked from "/" through descriptors, link by link: a folder on the
// way (also one that only holds a link followed) that is another user's, or that others may write
// to in the `closedTo` bits (the group's only while the group holds someone else; a named entry of
// its access list for another user or for a group holding one, through the list's mask) and is not
// sticky (as /tmp is), is refused with why and how to close it; so is a link another user made, and
// a way through a link that leads nowhere. Throws FolderError when it cannot look.
struct WayInspection {
  bool usable = false;
  std::string note;                // why it is refused
  std::filesystem::path real;      // when usable: where `path` is to be used
  std::filesystem::path existing;  // when usable: the deepest folder above `path` that exists, no link in it
  std::filesystem::path missing;   // the names from there to `path` (at least its own)
  UniqueFd folder;                 // `existing`, open (O_PATH) as it was checked
};
WayInspection inspectWayTo(const std::filesystem::path& path, mode_t closedTo = 022, const OwnerCheck& isOurs = {});

// `path` as inspectOwnFolder checks it where it really is (inspectWayTo) when it is no link. A
// link is followed only when this user or root made it and no one else could replace it (the
// folders up to the one holding it pass inspectWayTo's rule), to the folder it finally leads to,
// which must be this user's and already closed in the `closedTo` bits (its access list too), with
// no folder above it that someone else could move: a folder reached through a link is never
// changed. The link is read again after the check, and refused when it leads elsewhere by then.
// Use `folder` (or `target` under a HeldFolder of it) from then on, so that a link changed later
// redirects nothing. Throws FolderError when it cannot look.
LinkedFolderInspection inspectOwnFolderOrLink(const std::filesystem::path& path, mode_t closedTo = 022,
                                              const OwnerCheck& isOurs = {});

// A folder of the user's own data (settings, archive), which a dotfiles manager may have linked
// elsewhere: no link, it is checked as inspectOwnFolder checks it (repaired in the `closedTo` bits,
// with a note); a link is followed as inspectOwnFolderOrLink follows it with `linkClosedTo` (made
// by this user where no one else could replace it, to a folder of theirs already closed). `target`
// is the folder to use: `path` itself, or where the link leads. Throws FolderError when it cannot look.
LinkedFolderInspection inspectOwnFolderOrOwnLink(const std::filesystem::path& path, mode_t closedTo = 077,
                                                 mode_t linkClosedTo = 022);

// What is wrong with a file that should be this user's secret: a link, another owner, or a mode
// that lets others read it. None when it is fine or absent.
std::optional<std::string> foreignFileProblem(const std::filesystem::path& file);

// `preferred` made private: created with mode 0700 when missing; a folder of ours with another mode
// is set to 0700 through the descriptor that was checked; when the name is taken (another owner, not
// a folder, a link, not readable) a "<preferred>-XXXXXX" is used instead, an earlier start's where
// one of this user's is there (checked as `preferred` is), else a fresh one (mkdtemp), and the taken
// name is not touched. Throws FolderError when no folder can be had.
PrivateFolder claimPrivateFolder(const std::filesystem::path& preferred, const OwnerCheck& isOurs = {});

// Makes `folder` and every folder missing above it with `mode` (0755: no one else may write,
// whatever the umask), as std::filesystem::create_directories does otherwise (a link on the way is
// followed, an existing folder is fine). Throws std::filesystem::filesystem_error.
void createFolders(const std::filesystem::path& folder, mode_t mode = 0755);

// Whether users besides this one and root may write to the file or folder with this status by its
// mode: the others' write bit, or the group's while the group holds someone else.
bool writableByOtherUsers(const struct stat& info);
// The same for the file or folder open at `fd` (an O_PATH descriptor too), counting also each named
// entry of its access list for another user or for a group holding one, read through the list's
// mask as it is now: ask before a repair clears the mask. A list that cannot be read counts as open.
bool writableByOtherUsers(int fd, const struct stat& info);

// What reclaimTree found and did.
struct TreeReclaim {
  std::size_t closed = 0;                        // ours, open to a group of no one else: closed in place
  std::vector<std::filesystem::path> removed;    // what others could have written or still hold open
  std::optional<std::string> refusal;            // what could not be removed, and why
};

// Makes the tree at `folder` (this user's folder, held open by the caller) this user's alone again,
// trusting nothing another user could have written, or could still write through a descriptor
// opened while they could. Removed (a folder with all it holds), to be made again: what is not this
// user's; what others may write to (writableByOtherUsers, or an access-list entry for another user
// or a group holding one); and everything inside a folder others could write to, where they could
// have planted, swapped or renamed any entry (`exposed`: a folder above `folder` was such a one).
// Each folder is closed before it is listed, so nothing is planted while the walk runs. Ours and
// open only to a group that holds no one else: closed in place. Links are not followed. A hard-linked
// file of ours that no one else may write is kept (its other names cannot change what it holds).
// Nothing is removed across a mount (a bind mount's files live elsewhere too). What cannot be
// removed (another user's folder with their files in it, a mount) is named in `refusal`.
TreeReclaim reclaimTree(const std::filesystem::path& folder, bool exposed);

// $XDG_DATA_HOME, default ~/.local/share (not created).
std::filesystem::path applicationSupportDirectory();

// applicationSupportDirectory()/Parlet, created (parents too) and checked as the private temporary
// folder is: a folder of ours with a wider mode is set to 0700, with a note for the log
// (takePrivateFolderNotes). A symbolic link there (a dotfiles manager's) is followed where
// `inspectOwnFolderOrLink` allows it with `closedTo` 022, and the folder it leads to is returned. No
// stand-in, as the data must be found again at the next start: a file, another user's folder or a
// link another user could change throws FolderError saying which, and is left alone.
std::filesystem::path applicationDataDirectory();

// $XDG_CACHE_HOME, default ~/.cache (not created).
std::filesystem::path cacheDirectory();

// $XDG_CONFIG_HOME/Parlet, default ~/.config/Parlet (not created).
std::filesystem::path settingsDirectory();

// open(2) with O_NOFOLLOW | O_CLOEXEC added to `flags` (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...).
// A symbolic link at `path` is refused. Throws std::system_error naming the path on failure.
UniqueFd openNoFollow(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Writes `data` to `path` through openNoFollow, replacing (or, with `append`, extending) the file.
void writeFileNoFollow(const std::filesystem::path& path, std::string_view data, bool append = false);

}  // namespace platform::system
