// An exclusive advisory lock on the hidden file ".<folder>.lock" beside `folder` (this user's alone:
// platform::system::FileLock), so that callers in other processes or threads check, clear and pack
// one folder in turn. Waiting ends with CancellationError when the calling task is cancelled, and
// with modelsUnavailable naming the holder after 30 minutes.
// Errors: WhisperError::modelsUnavailable naming the lock file when it cannot be made or locked.
//   { const PackLock lock(cache, folder);  /* check, clear and pack folder */ }
#pragma once

#include <filesystem>
#include <optional>

#include "platform/System/FileLock.h"

namespace murmel::detail {

class PackLock {
 public:
  // Blocks until the lock is held; `cache` only names the cache in a failure's message.
  PackLock(const std::filesystem::path& cache, const std::filesystem::path& folder);
  ~PackLock();
  PackLock(const PackLock&) = delete;
  PackLock& operator=(const PackLock&) = delete;

 private:
  [[noreturn]] void fail(int error);
  std::filesystem::path cache_;
  std::filesystem::path path_;
  std::optional<platform::system::FileLock> lock_;
};

}  // namespace murmel::detail
