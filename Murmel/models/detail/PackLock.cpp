#include "Murmel/models/detail/PackLock.h"

#include <chrono>

#include "KestrumCore/Concurrency.h"
#include "Murmel/common/EngineLogging.h"
#include "Murmel/common/WhisperError.h"
#include "Murmel/models/detail/CacheWrites.h"
#include "platform/System/FileLock.h"
#include "platform/System/Folders.h"
#include "platform/System/HeldFolder.h"

namespace murmel::detail {
namespace fs = std::filesystem;

PackLock::PackLock(const fs::path& cache, const fs::path& folder)
    : cache_(cache), path_(folder.parent_path() / ".") {
  path_ += folder.filename();
  path_ += ".lock";
  try {
    platform::system::createFolders(folder.parent_path());
  } catch (const fs::filesystem_error& e) {
    fail(e.code().value());
  }
  // Packing takes minutes at most; a lock held far longer is no packer's, and its holder is named.
  try {
    lock_.emplace(path_, platform::system::FileLockWait{
                             std::chrono::minutes(30), [] { if (kestrum::isCancelled()) throw kestrum::CancellationError(); },
                             [](const std::string& note) { Logging::info(note); }});
  } catch (const platform::system::LockWaitError& e) {
    throw WhisperError::modelsUnavailable(e.what());
  } catch (const fs::filesystem_error& e) {
    fail(e.code().value());
  }
}

PackLock::~PackLock() = default;  // the lock's file goes with it

void PackLock::fail(int error) {
  throw WhisperError::modelsUnavailable(cacheWriteProblem(cache_, "Cannot lock", path_, error));
}

}  // namespace murmel::detail
