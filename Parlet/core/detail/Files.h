// Small file helpers of the dictation core. Paths go through held folders (platform::system::
// HeldFolder). Thread-safe (no shared state); errors throw std::system_error naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/System/Folders.h"

namespace parlet::detail {

// A file of the user's own data that is not theirs alone: what() says why, after its path
// ("belongs to user bob", "may be written by other users (mode 0664)").
class ForeignFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole of `path`, at most `limit` bytes, as platform::system::readRegularFile reads it without
// following a link, provided that the file opened is this user's and that no one else may write to
// it (its mode, its access list); else ForeignFileError, and nothing of it is read.
std::string readOwnFile(const std::filesystem::path& path, std::uintmax_t limit);

// Writes `data` to a new private (0600) file "<path>.tmp-XXXXXX" beside `path`, then renames it over
// `path`, so that a reader sees the old contents or the new, never a mix. A link at `path` is
// replaced, not followed; a file the user made read-only (no write bit for its owner) is left as
// it is, and the write fails (EACCES) saying so.
void writeFileAtomically(const std::filesystem::path& path, std::string_view data);

// The same inside the open folder `folder` (the folder of `path`, which names the file in messages).
// Returns the new file, open for reading and appending.
platform::system::UniqueFd writeFileAtomicallyAt(int folder, const std::filesystem::path& path,
                                                 std::string_view data);

// Removes the temporaries that a write above leaves beside `path` when the process dies before its
// rename: regular files (not links) named "<path>.tmp-XXXXXX" and owned by this user. Returns how
// many were removed; never throws.
std::size_t removeStaleTemporaries(const std::filesystem::path& path);

// Renames `path` to the first free name of "<path>.unreadable", "<path>.unreadable-2" … "-999",
// never replacing an existing one. Nothing when `path` does not exist (any more).
// Throws when no name is free or the rename fails.
std::optional<std::filesystem::path> setAsideUnreadable(const std::filesystem::path& path);

// What a reader of the user's data does with a ForeignFileError for `path`: sets the file aside and
// returns the log line ("<what>: <error>; it is not read, and is set aside as …"). Where it cannot be
// set aside yet, the line says why and `unreadable` turns true.
std::string setAsideForeign(const std::filesystem::path& path, const std::string& what, const ForeignFileError& error,
                            bool& unreadable);

}  // namespace parlet::detail
