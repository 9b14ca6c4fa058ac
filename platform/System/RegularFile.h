// Reading files that must be regular files (repository files, weights, settings, records): opened
// without waiting (a FIFO in a file's place is refused, not waited on for ever) and refused unless
// regular (a FIFO, a device, a folder), optionally without following a link at the last component.
// Errors throw std::system_error naming the file: "cannot open <path>: <reason>" (the code is the
// open's: ENOENT for a missing file, ELOOP for a link refused), "not a regular file: <path>"
// (EINVAL), "larger than N MiB, far more than it ever holds: <path>" (EFBIG). Thread-safe.
//   std::string text = readRegularFile(folder / "tokenizer.json", 128 << 20);
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/System/Folders.h"

namespace platform::system {

enum class LastLink { follow, refuse };

// The open file, blocking reads restored; fstat has shown it regular.
UniqueFd openRegularFile(const std::filesystem::path& path, LastLink link = LastLink::follow);

// The whole file, of at most `limit` bytes: a larger one is refused unread, one that grows past it
// while it is read is refused then.
std::string readRegularFile(const std::filesystem::path& path, std::uintmax_t limit, LastLink link = LastLink::follow);
// The same for a file openRegularFile opened (and the caller looked at), from where it is; `path`
// names it in errors.
std::string readOpenRegularFile(const UniqueFd& file, const std::filesystem::path& path, std::uintmax_t limit);

}  // namespace platform::system
