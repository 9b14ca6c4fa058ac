// The repository client value: where files are cached (`downloadBase`), which service is asked
// (`endpoint`), with which bearer token (`hfToken`), and whether to work offline. Construction
// reads the environment once (HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HF_TOKEN_PATH, HF_HOME and the two
// token files under the home folder; HF_ENDPOINT; XDG_CACHE_HOME) and never fails. A value never changes after
// construction; copies may be used from any number of threads at once. Request operations block
// the calling thread and throw Hub::HubClientError, platform::net::TransferError (HEAD) or
// platform::json errors (listing, whoami) as each operation says; the token is never part of an
// error text or a log line, and is never sent to another origin than the request's; nor do a
// URL's user information and query (HF_ENDPOINT=http://user:password@host) show in either.
//   HubApi api(std::nullopt, std::nullopt, server.endpoint());
//   auto names = api.getFilenames(Hub::Repo{"owner/name", Hub::RepoType::models}, "main", {"*.json"});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Hub/Config.h"
#include "Hub/Hub.h"
#include "KestrumCore/Progress.h"
#include "platform/Net/Http.h"
#include "platform/System/HeldFolder.h"
#include "platform/System/SystemLog.h"

namespace hub {

class NetworkMonitor;

// Chunked-storage data announced by a HEAD answer; recorded and handed on.
struct XetFileData {
  std::string fileHash;      // "x-xet-hash"
  std::string refreshRoute;  // where the storage access token is refreshed
  friend bool operator==(const XetFileData&, const XetFileData&) = default;
};

class HubApi {
 public:
  class EnvironmentError;
  struct Sibling {
    std::string rfilename;
  };
  struct SiblingsResponse {
    std::vector<Sibling> siblings;
  };
  struct FileMetadata {
    std::optional<std::string> commitHash;  // "X-Repo-Commit"
    std::optional<std::string> etag;        // normalised "X-Linked-Etag", else "Etag"
    std::string location;                   // redirect target (302), else the answer's URL
    std::optional<std::int64_t> size;       // "X-Linked-Size", else "Content-Length"
    std::optional<XetFileData> xetFileData;
  };
  struct LocalDownloadFileMetadata {
    std::string commitHash;
    std::string etag;
    std::string filename;  // the metadata file's name without ".metadata"
    double timestamp = 0;  // seconds since 1970-01-01 00:00:00 UTC
  };
  class HubFileDownloader;  // Hub/HubFileDownloader.h

  // How long requests may take. File transfers have no deadline: a slow one breaks and resumes.
  struct TransferLimits {
    std::chrono::milliseconds requestDeadline{std::chrono::seconds(120)};  // listing, identity, HEAD: whole request
    long minimumRate = 1024;                                               // file transfers: bytes per second...
    std::chrono::seconds rateWindow{30};                                   // ...over this long, else the transfer breaks
    // A snapshot's HEADs for the sizes of its files, all together (0: no limit); sizes not asked by
    // then stay unknown.
    std::chrono::milliseconds metadataDeadline{std::chrono::seconds(120)};
    std::size_t maxFiles = 0;  // a snapshot of more matching files fails before any request for them; 0: no cap
    // A file announced larger than this fails before its transfer (the service takes no file over
    // 50 GB); 0: no bound.
    std::int64_t maxFileSize = std::int64_t(64) << 30;
    // Before a transfer the cache's file system must have the bytes still to come free, times
    // this (2: room to pack them after), and 1 MiB more.
    double freeSpaceFactor = 1.0;
    // A transfer waits this long at most for the lock of another transfer of the same file.
    std::chrono::milliseconds lockPatience{std::chrono::minutes(30)};
  };

  static constexpr const char* kDefaultEndpoint = "https://huggingface.co";
  static constexpr const char* kSha256Pattern = "^[0-9a-f]{64}$";
  static constexpr const char* kCommitHashPattern = "^[0-9a-f]{40}$";

  // Absent arguments fall back to the environment: the token is discovered, the endpoint is
  // HF_ENDPOINT (also when empty) or kDefaultEndpoint, the cache is $XDG_CACHE_HOME/huggingface
  // (an absolute XDG_CACHE_HOME; else ~/.cache/huggingface).
  explicit HubApi(std::optional<std::filesystem::path> downloadBase = std::nullopt,
                  std::optional<std::string> hfToken = std::nullopt, std::optional<std::string> endpoint = std::nullopt,
                  bool useBackgroundSession = false, std::optional<bool> useOfflineMode = std::nullopt);

  // Built on first use, once, with every argument absent.
  static const HubApi& shared();

  const std::filesystem::path& downloadBase() const { return downloadBase_; }
  const std::optional<std::string>& hfToken() const { return hfToken_; }
  const std::string& endpoint() const { return endpoint_; }
  // An endpoint as requests and messages use it: white space around it trimmed, and a control
  // character in it (a line end in a password) percent-encoded. " http://u:p\nw@h " => "http://u:p%0Aw@h"
  static std::string endpointText(std::string_view endpoint);
  bool useBackgroundSession() const { return useBackgroundSession_; }
  std::optional<bool> useOfflineMode() const { return useOfflineMode_; }
  const std::shared_ptr<NetworkMonitor>& networkMonitor() const { return networkMonitor_; }
  const TransferLimits& transferLimits() const { return transferLimits_; }
  // A copy of this client with other limits.
  HubApi withTransferLimits(const TransferLimits& limits) const {
    HubApi copy = *this;
    copy.transferLimits_ = limits;
    return copy;
  }
  std::string_view sha256Pattern() const { return kSha256Pattern; }
  std::string_view commitHashPattern() const { return kCommitHashPattern; }

  // ---- Requests and listing ----------------------------------------------------------------
  // GET, redirects followed (the token stays with the first origin). 2xx: the answer; 3xx and
  // other statuses: httpStatusCode; 401/403: authorizationRequired; 404: fileNotFound with the
  // URL's last segment; a failed transfer: downloadError; an answer over 8 MiB: parseError.
  platform::net::HttpResponse httpGet(const std::string& url) const;
  // HEAD with "Accept-Encoding: identity"; relative redirects followed, absolute ones returned.
  // 2xx and 3xx: the answer; the same mapping otherwise; a failed transfer throws TransferError.
  platform::net::HttpResponse httpHead(const std::string& url) const;

  // The revision's file names. No globs: every name in the service's order. Globs (fnmatch(3),
  // no flags): the names matching any glob, each once, in the service's order. A name that is not
  // a safe relative path (empty, "." or ".." segments, leading "/", "\", control characters, a top-level
  // ".cache") fails with parseError. More than 100,000 names or a listing over 8 MiB: parseError.
  std::vector<std::string> getFilenames(const Hub::Repo& repo, const std::string& revision,
                                        const std::vector<std::string>& globs) const;
  std::vector<std::string> getFilenames(const std::string& repoId, const std::vector<std::string>& globs) const;
  std::vector<std::string> getFilenames(const Hub::Repo& repo, const std::string& glob) const;
  std::vector<std::string> getFilenames(const std::string& repoId, const std::string& glob) const;

  // The token owner's description. No token: authorizationRequired without a request; an answer
  // that is not a JSON object: parse.
  Config whoami() const;

  // A local JSON file as Config; a malformed one fails with jsonSerialization, whose message asks
  // to verify HF_TOKEN only for a file this client fetched without a token. A file over
  // maxConfigurationBytes (far above the largest real tokenizer.json) fails with a
  // std::filesystem::error saying so, before it is parsed; so does one whose tree would pass the
  // parser's memory bound (JSONParser::TreeTooLargeError).
  static constexpr std::uintmax_t maxConfigurationBytes = 128u << 20;
  Config configuration(const std::filesystem::path& fileURL) const;
  Config configuration(const std::string& filename, const Hub::Repo& repo) const;

  // The URL forms of the service.
  std::string listingURL(const Hub::Repo& repo, const std::string& revision) const;
  std::string whoamiURL() const;
  static std::string resolveURL(std::string_view endpoint, const Hub::Repo& repo, const std::string& revision,
                                const std::string& filename);

  // ---- File metadata ------------------------------------------------------------------------
  // From a HEAD answer; missing or malformed headers give absent fields. An entity tag that is
  // not safe file-name text fails with parseError.
  FileMetadata getFileMetadata(const std::string& url) const;
  // One record per matching file, in listing order, asked one after another.
  std::vector<FileMetadata> getFileMetadata(const Hub::Repo& repo, const std::string& revision,
                                            const std::vector<std::string>& globs) const;
  std::vector<FileMetadata> getFileMetadata(const std::string& repoId, const std::vector<std::string>& globs) const;
  std::vector<FileMetadata> getFileMetadata(const Hub::Repo& repo, const std::string& glob) const;
  std::vector<FileMetadata> getFileMetadata(const std::string& repoId, const std::string& glob) const;

  // ---- Local cache --------------------------------------------------------------------------
  // {downloadBase}/{kind}/{id}; the "/" of the id makes a sub-folder. Checks and creates nothing.
  std::filesystem::path localRepoLocation(const Hub::Repo& repo) const;
  // The cache's root and the repository's folders below it, those that exist, checked as folders
  // of ours (platform::system::inspectOwnFolderOrLink: this user's, no one else may write, by its
  // mode or its access list, no folder on the way from "/" that someone else could move, no link
  // on the way that someone else made; a link counts only when this user made it, by the folder it
  // leads to; the first folder not made yet by the way to it, inspectWayTo). A refused one is
  // logged and throws foreignFolderError naming it and why; a repaired mode is logged, and the
  // repository's folder is made this user's alone (platform::system::reclaimTree: what another user
  // could have written is removed to be made again, also all below a level that was open to them;
  // what cannot be removed throws foreignFolderError naming it).
  // `repository` is the repository folder to use: localRepoLocation with the links on the way
  // resolved as they were checked. `held` holds the repository's folder as it was checked (or, not
  // made yet, the deepest folder above it that is) for as long as the caller keeps it: meanwhile the
  // files below are read and written in that very folder (platform::system::HeldFolder), whatever
  // is put at its path or above it, so that a link or folder changed later redirects nothing.
  struct CacheFolders {
    std::filesystem::path repository;
    std::shared_ptr<const platform::system::HeldFolder> held;
  };
  CacheFolders holdCacheFolders(const Hub::Repo& repo) const;
  // Three lines: commit, etag, time of writing; written atomically. Throws fileWriteError.
  void writeDownloadMetadata(const std::string& commitHash, const std::string& etag,
                             const std::filesystem::path& metadataPath) const;
  // Nothing when the file is missing. A malformed file is logged, deleted and read as nothing;
  // only a failed deletion throws (invalidMetadataError).
  std::optional<LocalDownloadFileMetadata> readDownloadMetadata(const std::filesystem::path& metadataPath) const;
  // Whether the ICU pattern finds a match in the text; false for a pattern that does not compile.
  bool isValidHash(std::string_view hash, std::string_view pattern) const;
  // SHA-256 of the file as 64 lower-case hex digits, read 1 MiB at a time; an unopenable file
  // throws fileNotFound with its name.
  std::string computeFileHash(const std::filesystem::path& file) const;

  // ---- Snapshot -------------------------------------------------------------------------------
  // Makes the revision's files that match the globs current in the cache and returns the
  // repository folder. Online: lists them, then downloads one after another (HubFileDownloader),
  // calling the handler with the overall progress (units are bytes: each file weighs its size, from
  // its local copy or a HEAD answer; the HEADs share one deadline, and the first that runs out of
  // time ends the asking) during each transfer and once at the end. More matching files than
  // transferLimits().maxFiles: parseError before any file is asked for. Offline
  // (isOffline()): no request; every visible file of the folder must have a metadata file, and a
  // file whose etag is a SHA-256 must still have that digest; otherwise
  // EnvironmentError (offlineModeError, fileIntegrityError). Errors of the listing and the jobs
  // pass unchanged; a cancelled calling task (kestrum::currentStopToken) ends with
  // kestrum::CancellationError or the cancelled transfer's error, never with the folder. The folder
  // handed back is the one the snapshot began in: one put at its name meanwhile fails with
  // foreignFolderError. A resumed transfer names the version it holds the head of (If-Range). The
  // cache's folders are held while the snapshot runs (holdCacheFolders); a caller that reads the
  // files afterwards holds them itself from before the snapshot, so that it reads what was fetched.
  using ProgressHandler = std::function<void(const kestrum::Progress& overall)>;
  // The overall progress and its latest throughput.
  using SpeedProgressHandler = std::function<void(const kestrum::Progress& overall, std::optional<double> speed)>;
  std::filesystem::path snapshot(const Hub::Repo& repo, const std::string& revision,
                                 const std::vector<std::string>& globs, const ProgressHandler& handler = {}) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::vector<std::string>& globs, const ProgressHandler& handler = {}) const;
  std::filesystem::path snapshot(const Hub::Repo& repo, const std::string& revision, const std::string& glob,
                                 const ProgressHandler& handler = {}) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision, const std::string& glob,
                                 const ProgressHandler& handler = {}) const;
  std::filesystem::path snapshot(const Hub::Repo& repo, const std::string& revision,
                                 const std::vector<std::string>& globs, const SpeedProgressHandler& handler) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision,
                                 const std::vector<std::string>& globs, const SpeedProgressHandler& handler) const;
  std::filesystem::path snapshot(const Hub::Repo& repo, const std::string& revision, const std::string& glob,
                                 const SpeedProgressHandler& handler) const;
  std::filesystem::path snapshot(const std::string& repoId, const std::string& revision, const std::string& glob,
                                 const SpeedProgressHandler& handler) const;

  // ---- Offline --------------------------------------------------------------------------------
  // Offline when useOfflineMode says so; without a choice, when the shared network monitor
  // reports no usable path (CI_DISABLE_NETWORK_MONITOR=1 forces online), unless the endpoint is on
  // this machine (127.0.0.1, localhost, an address of its own), which needs no network path.
  bool isOffline() const;

  // ---- Log ------------------------------------------------------------------------------------
  // Where the client's log lines go: the system log, or a handler (tests) when one is set.
  using LogHandler = std::function<void(platform::system::LogType, const std::string&)>;
  static void setLogHandler(LogHandler handler);
  static void log(platform::system::LogType type, const std::string& message);

 private:
  platform::net::HttpRequest makeRequest(const std::string& method, const std::string& url) const;

  std::filesystem::path downloadBase_;
  std::optional<std::string> hfToken_;
  std::string endpoint_;
  bool useBackgroundSession_ = false;
  std::optional<bool> useOfflineMode_;
  std::shared_ptr<NetworkMonitor> networkMonitor_;
  TransferLimits transferLimits_;
};

class HubApi::EnvironmentError : public std::runtime_error {
 public:
  enum class Kind { invalidMetadataError, offlineModeError, fileIntegrityError, fileWriteError, foreignFolderError };
  static EnvironmentError invalidMetadataError(const std::string& m) {
    return {Kind::invalidMetadataError, "Invalid metadata: ", m};
  }
  static EnvironmentError offlineModeError(const std::string& m) {
    return {Kind::offlineModeError, "Offline mode error: ", m};
  }
  static EnvironmentError fileIntegrityError(const std::string& m) {
    return {Kind::fileIntegrityError, "File integrity check failed: ", m};
  }
  static EnvironmentError fileWriteError(const std::string& m) {
    return {Kind::fileWriteError, "Failed to write file: ", m};
  }
  static EnvironmentError foreignFolderError(const std::string& m) {
    return {Kind::foreignFolderError, "Cache folder not used: ", m};
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

 private:
  EnvironmentError(Kind kind, const char* prefix, const std::string& message)
      : std::runtime_error(prefix + message), kind_(kind), message_(message) {}
  Kind kind_;
  std::string message_;
};

// The regular, visible files below a folder, in enumeration order; hidden entries (names that
// begin with ".") are skipped and hidden folders not entered; symbolic links are not followed.
// An unreadable folder gives an empty list.
std::vector<std::filesystem::path> getFileUrls(const std::filesystem::path& folder);

// ---- Hub's shortcuts ------------------------------------------------------------------------

inline std::vector<std::string> Hub::getFilenames(const RepoArgument& repo, const GlobsArgument& globs) {
  return HubApi::shared().getFilenames(repo.repo, "main", globs.globs);
}
inline std::filesystem::path Hub::snapshot(const RepoArgument& repo, const GlobsArgument& globs,
                                           const std::function<void(const kestrum::Progress&)>& progressHandler) {
  return HubApi::shared().snapshot(repo.repo, "main", globs.globs, HubApi::ProgressHandler(progressHandler));
}
inline std::filesystem::path Hub::snapshot(
    const RepoArgument& repo, const GlobsArgument& globs,
    const std::function<void(const kestrum::Progress&, std::optional<double>)>& progressHandler) {
  return HubApi::shared().snapshot(repo.repo, "main", globs.globs, HubApi::SpeedProgressHandler(progressHandler));
}
inline Config Hub::whoami(const std::string& token) { return HubApi(std::nullopt, token).whoami(); }
inline auto Hub::getFileMetadata(const std::string& fileURL) { return HubApi::shared().getFileMetadata(fileURL); }
inline auto Hub::getFileMetadata(const RepoArgument& repo, const GlobsArgument& globs) {
  return HubApi::shared().getFileMetadata(repo.repo, "main", globs.globs);
}

}  // namespace hub
