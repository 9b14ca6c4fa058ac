// A folder checked once and held open from then on, and the file operations that go through it.
// While a HeldFolder lives, a path at or below one of its names means that very folder to the
// operations of this header, and to the helpers built on them (openRegularFile, readRegularFile,
// openNoFollow, writeFileNoFollow, createFolders, reclaimTree): they start from its descriptor
// (openat and its kin) instead of walking the path again, so a folder put at its place, or at the
// place of a folder above it, after the check is neither read nor written. Names below the held
// folder are walked inside it. A path under no held folder is used as it is. Where holds overlap,
// the one with the longest name wins, and of equal names the newest. Thread-safe; the operations
// throw std::system_error naming the path.
//   auto held = HeldFolder::hold(std::move(checked.folder), checked.target, {cacheAsConfigured});
//   auto file = openFileAt(checked.target / "model.json", O_RDONLY);  // from held->fd()
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/System/Folders.h"

namespace platform::system {

class HeldFolder {
 public:
  // Holds `folder` (a descriptor of the folder checked at `path`) for `path` and for each of
  // `alsoCalled` (the same folder as callers spell it, through a link that was followed).
  static std::shared_ptr<const HeldFolder> hold(UniqueFd folder, const std::filesystem::path& path,
                                                const std::vector<std::filesystem::path>& alsoCalled = {});
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  const std::filesystem::path& path() const { return names_.front(); }
  int fd() const { return folder_.get(); }


 private:
  HeldFolder(UniqueFd folder, std::vector<std::filesystem::path> names);

  UniqueFd folder_;
  std::vector<std::filesystem::path> names_;  // absolute, normal
};

// Where an operation on `path` starts: the held folder it lies in and the rest of the path inside
// it ("." for the folder itself), or the current directory and the path as it is. `holder` keeps
// the descriptor open while the operation runs.
struct FileAt {
  int dir = AT_FDCWD;
  std::string name;
  std::shared_ptr<const HeldFolder> holder;
};
FileAt fileAt(const std::filesystem::path& path);

// openat(2) with O_CLOEXEC added (O_NOFOLLOW is the caller's choice), retried when interrupted. Throws
// std::system_error "Cannot open <path>: <reason>".
UniqueFd openFileAt(const std::filesystem::path& path, int flags, mode_t mode = 0644);
// The same without throwing: an invalid descriptor, errno saying why.
UniqueFd tryOpenFileAt(const std::filesystem::path& path, int flags, mode_t mode = 0644);
// fstatat(2): the status of what is at `path` (a link itself unless `follow`); nothing when
// nothing is there or it cannot be reached.
std::optional<struct stat> statAt(const std::filesystem::path& path, bool follow = false);
// Whether a regular file is at `path` (a link is not followed).
bool regularFileAt(const std::filesystem::path& path);
// mkdirat(2); false when something is at `path` already. Throws for any other failure.
bool makeFolderAt(const std::filesystem::path& path, mode_t mode);
// renameat(2) from `from` to `to`, replacing a file at `to`.
void renameAt(const std::filesystem::path& from, const std::filesystem::path& to);
// unlinkat(2) of a file or link (or, with `folder`, an empty folder); false when nothing was there.
bool removeAt(const std::filesystem::path& path, bool folder = false);
// removeAt of a file of no use any more, without throwing: false when nothing was removed (a
// failure leaves the file).
bool discardAt(const std::filesystem::path& path) noexcept;
// The tree at `path` removed, links not followed (a link is removed, not what it leads to); false
// when nothing was there.
bool removeTreeAt(const std::filesystem::path& path);
// The names in the folder at `path` ("." and ".." left out), in the order the folder lists them;
// none when it cannot be listed.
std::vector<std::string> listFolderAt(const std::filesystem::path& path);

}  // namespace platform::system
