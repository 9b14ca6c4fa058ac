#include "Hub/HubFileDownloader.h"

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <chrono>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Hub/Downloader.h"
#include "Hub/detail/DownloadStates.h"
#include "Hub/detail/Files.h"
#include "KestrumCore/Concurrency.h"
#include "platform/System/FileLock.h"
#include "platform/System/Folders.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/NumberText.h"

namespace hub {
namespace fs = std::filesystem;

namespace {

constexpr double kSpaceReserve = 1 << 20;  // metadata files, locks

// "3.1 GB", "12.0 MB": decimal units, as the menu counts.
std::string amount(double bytes) {
  using platform::system::fixedText;
  return bytes >= 1e9 ? fixedText(bytes / 1e9, 1) + " GB" : fixedText(bytes / 1e6, 1) + " MB";
}

// The file system of the nearest folder at or above `path` that exists.
std::optional<struct statvfs> fileSystemOf(fs::path path) {
  while (!path.empty() && !platform::system::statAt(path, true) && path.has_parent_path() && path.parent_path() != path)
    path = path.parent_path();
  const platform::system::UniqueFd folder = platform::system::tryOpenFileAt(path, O_PATH);
  struct statvfs info {};
  if (!folder || ::fstatvfs(folder.get(), &info) != 0) return std::nullopt;
  return info;
}

// The free space of the file system that holds `path`, for an unprivileged writer.
std::optional<double> freeSpace(const fs::path& path) {
  const auto info = fileSystemOf(path);
  if (!info) return std::nullopt;
  return double(info->f_bavail) * double(info->f_frsize);
}

bool readOnly(const fs::path& path) {
  const auto info = fileSystemOf(path);
  return info && (info->f_flag & ST_RDONLY);
}

// A failure of the cache's file system in plain words, naming the cache folder rather than a
// file deep inside it; nothing when the failure is of another kind. (A raw error reads
// "create_directories: Read-only file system [/home/…/.cache/huggingface/download]".)
std::optional<Hub::HubClientError> plainCacheFailure(const fs::path& cache, std::optional<int> errorNumber) {
  const std::string where = "the model cache at " + cache.string();
  if (errorNumber == EROFS || readOnly(cache))
    return Hub::HubClientError::fileSystemError(where + " is on a read-only file system; nothing can be saved there");
  if (errorNumber == ENOSPC || errorNumber == EDQUOT)
    return Hub::HubClientError::fileSystemError("the disk is full: " + where +
                                                " has no room left, and what the download wrote was removed");
  if (errorNumber == EACCES || errorNumber == EPERM)
    return Hub::HubClientError::fileSystemError(where + " cannot be written: permission denied");
  return std::nullopt;
}

}  // namespace

HubApi::HubFileDownloader::HubFileDownloader(HubApi hubApi, Hub::Repo repository, std::string revisionName,
                                             fs::path destination, std::string filename)
    : hub(std::move(hubApi)),
      repo(std::move(repository)),
      revision(std::move(revisionName)),
      repoDestination(std::move(destination)),
      repoMetadataDestination(repoDestination / ".cache" / "huggingface" / "download"),
      relativeFilename(std::move(filename)),
      hfToken(hub.hfToken()),
      endpoint(hub.endpoint()),
      backgroundSession(hub.useBackgroundSession()) {}

std::string HubApi::HubFileDownloader::source() const {
  std::string base = endpoint && !endpoint->empty() ? *endpoint : std::string(kDefaultEndpoint);
  return resolveURL(base, repo, revision, relativeFilename);
}

bool HubApi::HubFileDownloader::downloaded() const { return platform::system::statAt(destination()).has_value(); }

fs::path HubApi::HubFileDownloader::metadataDestination() const {
  fs::path path = repoMetadataDestination / relativeFilename;
  path += ".metadata";
  return path;
}

void HubApi::HubFileDownloader::prepareCacheDestination(const fs::path& file) {
  platform::system::createFolders(file.parent_path());
  if (platform::system::statAt(file)) return;
  detail::writeAtomically(file, "");
}

fs::path HubApi::HubFileDownloader::incompleteDestination(const std::string& etag) const {
  fs::path path = repoMetadataDestination / relativeFilename;
  path += "." + etag + ".incomplete";
  return path;
}

fs::path HubApi::HubFileDownloader::download(const ProgressHandler& progressHandler) const {
  try {
    return fetch(progressHandler);
  } catch (const std::system_error& e) {
    if (auto plain = plainCacheFailure(hub.downloadBase(), e.code().value())) throw *plain;
    throw;
  } catch (const EnvironmentError& e) {
    // A metadata file that could not be written: the file system says why.
    if (e.kind() != EnvironmentError::Kind::fileWriteError) throw;
    if (auto plain = plainCacheFailure(hub.downloadBase(), std::nullopt)) throw *plain;
    throw;
  }
}

fs::path HubApi::HubFileDownloader::fetch(const ProgressHandler& progressHandler) const {
  const fs::path file = destination();
  const fs::path metadataPath = metadataDestination();
  auto local = hub.readDownloadMetadata(metadataPath);
  FileMetadata remote = hub.getFileMetadata(source());

  // Only a regular file is a copy: whatever else stands at its name (a FIFO, a folder) is fetched
  // again, whatever the record says.
  auto cached = [&] { return platform::system::regularFileAt(file); };
  const std::string localCommit = local ? local->commitHash : std::string();
  const std::string remoteCommit = remote.commitHash.value_or("");
  if (hub.isValidHash(remoteCommit, hub.commitHashPattern()) && cached() && local && localCommit == remoteCommit)
    return file;

  if (!remote.commitHash || !remote.etag || !remote.size || remote.location.empty())
    throw EnvironmentError::invalidMetadataError("File metadata must have been retrieved from server");
  const auto& limits = hub.transferLimits();
  if (limits.maxFileSize > 0 && *remote.size > limits.maxFileSize)
    throw Hub::HubClientError::parseError(relativeFilename + " is announced at " + std::to_string(*remote.size) +
                                          " bytes, more than a model file has (" + std::to_string(limits.maxFileSize) +
                                          " at most)");
  const std::string& etag = *remote.etag;
  const bool etagIsDigest = hub.isValidHash(etag, hub.sha256Pattern());

  // Whatever is not a regular file at the destination is never current: the download replaces it.
  auto hashMatches = [&] {
    try {
      return hub.computeFileHash(file) == etag;
    } catch (const Hub::HubClientError&) {
      return false;
    }
  };
  auto current = [&] { return cached() && ((local && local->etag == etag) || (etagIsDigest && hashMatches())); };
  if (current()) {
    hub.writeDownloadMetadata(*remote.commitHash, etag, metadataPath);
    return file;
  }

  const fs::path incomplete = incompleteDestination(etag);
  platform::system::createFolders(incomplete.parent_path());
  fs::path lockPath = metadataPath;
  lockPath += ".lock";
  // One transfer of a file at a time, in any process of this user's; the lock is theirs alone.
  std::optional<platform::system::FileLock> lock;
  try {
    lock.emplace(lockPath, platform::system::FileLockWait{
                               limits.lockPatience, [] { if (kestrum::isCancelled()) throw kestrum::CancellationError(); },
                               [](const std::string& note) { HubApi::log(platform::system::LogType::info, note); }});
  } catch (const platform::system::LockWaitError& e) {
    // Nothing failed: another transfer of the file holds on, and is named.
    throw platform::system::LockWaitError("The download of " + relativeFilename + " waits for another: " + e.what());
  }
  // Another caller may have brought the file in while this one waited.
  local = hub.readDownloadMetadata(metadataPath);
  if (current()) {
    hub.writeDownloadMetadata(*remote.commitHash, etag, metadataPath);
    return file;
  }
  // Too little room fails now, not when the disk is full.
  const double toCome = double(*remote.size - Downloader::incompleteFileSize(incomplete));
  const double needed = std::max(toCome, 0.0) * limits.freeSpaceFactor + kSpaceReserve;
  if (const auto free = freeSpace(incomplete.parent_path()); free && needed > *free)
    throw Hub::HubClientError::fileSystemError("not enough free space: " + relativeFilename + " needs " + amount(needed) +
                                               ", the model cache at " + hub.downloadBase().string() + " has " +
                                               amount(*free));
  prepareCacheDestination(incomplete);
  Downloader::Completed done;
  Downloader downloader(file, incomplete, backgroundSession, Downloader::kDefaultChunkSize, std::chrono::seconds(1),
                        Downloader::RateFloor{limits.minimumRate, limits.rateWindow}, limits.maxFileSize);
  {
    // A resume asks for the rest of this version only: should the file have changed since, the
    // service sends it whole rather than the new version's tail after the old one's head.
    const std::map<std::string, std::string> ifRange{{"If-Range", "\"" + etag + "\""}};
    auto states = downloader.startDownload(source(), hfToken, ifRange, remote.size, std::chrono::seconds(10), 5,
                                           etagIsDigest ? std::optional<std::string>(etag) : std::nullopt);
    std::stop_callback cancelTransfer(kestrum::currentStopToken(), [&downloader] { downloader.cancel(); });
    done = detail::awaitDownload(states, progressHandler, relativeFilename);
  }
  // A file that started again on another version than the HEAD named is recorded as that
  // version, with its commit only where its answer named one.
  if (done.otherVersion) hub.writeDownloadMetadata(done.otherCommit.value_or(""), *done.otherVersion, metadataPath);
  else hub.writeDownloadMetadata(*remote.commitHash, etag, metadataPath);
  return file;
}

}  // namespace hub
