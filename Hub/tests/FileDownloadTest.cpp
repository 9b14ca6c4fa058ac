#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Hub/Downloader.h"
#include "Hub/HubApi.h"
#include "Hub/HubFileDownloader.h"
#include "Hub/detail/DownloadStates.h"
#include "KestrumCore/Concurrency.h"
#include "platform/Net/Http.h"
#include "platform/System/FileLock.h"
#include "testsupport/Fifo.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"
#include "testsupport/LockHolder.h"
#include "testsupport/OtherUser.h"
#include "testsupport/Wait.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using testsupport::HubTestServer;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The files below a folder, hidden ones included, as paths relative to it.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

class FileDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override { server.addRepository("models", "o/r"); }

  HubApi::HubFileDownloader job(const std::string& name) const {
    return HubApi::HubFileDownloader(api, repo, "main", api.localRepoLocation(repo), name);
  }
  std::size_t contentGets() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.method == "GET";
    return n;
  }

  HubTestServer server;
  testsupport::TempDir dir;
  HubApi api{dir.path(), std::nullopt, server.endpoint(), false, false};
  Hub::Repo repo{"o/r", Hub::RepoType::models};
};

TEST_F(FileDownloadTest, TransfersOnceThenTakesTheCachedCopyByCommit) {
  const std::string content(3 * 1024 * 1024 + 5, 'z');
  server.addFile("models", "o/r", "sub/weights.bin", content, true);
  std::vector<double> fractions;
  auto file = job("sub/weights.bin").download([&](double f, std::optional<double>) { fractions.push_back(f); });
  EXPECT_EQ(file, api.localRepoLocation(repo) / "sub" / "weights.bin");
  EXPECT_TRUE(readAll(file) == content);
  EXPECT_EQ(fractions, std::vector<double>{0.0});  // smaller than one piece: no report of its own
  auto record = api.readDownloadMetadata(job("sub/weights.bin").metadataDestination());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->commitHash, HubTestServer::kDefaultCommit);
  EXPECT_EQ(record->etag, HubTestServer::sha256Hex(content));
  // Only the file and its metadata remain: no partial file.
  EXPECT_EQ(tree(api.localRepoLocation(repo)),
            (std::vector<std::string>{".cache/huggingface/download/sub/weights.bin.metadata", "sub/weights.bin"}));

  server.clearRequests();
  job("sub/weights.bin").download();
  EXPECT_EQ(contentGets(), 0u);
}

// A resume names the version whose head the partial file holds (If-Range), also where the entity
// tag is a git blob hash and no digest checks the finished file.
TEST_F(FileDownloadTest, AResumeNamesTheVersionItHolds) {
  const std::string content(4000, 'c');
  server.addFile("models", "o/r", "config.bin", content);
  const std::string etag = api.getFileMetadata(job("config.bin").source()).etag.value();
  ASSERT_EQ(etag.size(), 40u);
  const fs::path partial = job("config.bin").incompleteDestination(etag);
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary) << content.substr(0, 1000);
  server.clearRequests();
  EXPECT_EQ(readAll(job("config.bin").download()), content);
  std::vector<std::optional<std::string>> validators;
  for (const auto& r : server.requests())
    if (r.method == "GET") validators.push_back(r.header("If-Range"));
  EXPECT_EQ(validators, std::vector<std::optional<std::string>>{"\"" + etag + "\""});
}

// A server that sends the rest of another version than the one resumed (its HEAD answered by a
// stale cache, its GET ignoring If-Range): where no digest checks the finished file (a git blob
// hash as entity tag), the head of one version must not be kept with the tail of the other. The
// file starts again whole.
TEST_F(FileDownloadTest, AResumeAnsweredWithAnotherVersionStartsTheFileAgainWhole) {
  const std::string old(4000, 'o'), current(4000, 'n');
  server.addFile("models", "o/r", "config.bin", current);
  const std::string oldEtag = HubTestServer::gitBlobSha1(old);
  HubTestServer::FileFaults hostile;
  hostile.headEtag = "\"" + oldEtag + "\"";
  hostile.ignoreIfRange = true;
  server.setFaults("models", "o/r", "config.bin", hostile);
  const fs::path partial = job("config.bin").incompleteDestination(oldEtag);
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary) << old.substr(0, 1000);
  server.clearRequests();
  EXPECT_EQ(readAll(job("config.bin").download()), current);
  std::vector<std::optional<std::string>> ranges;
  for (const auto& r : server.requests())
    if (r.method == "GET") ranges.push_back(r.header("Range"));
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{"bytes=1000-", std::nullopt}));
}

// A resume answered with the rest of another version (the HEAD answered by a stale cache, the GET
// ignoring If-Range) starts the file again whole on the version sent; when that transfer breaks
// too, the file is resumed, checked and recorded as the version it holds: its size and digest
// where the tag is a SHA-256, its tag (and the commit its answer named) where it is a git blob hash.
TEST_F(FileDownloadTest, AFileStartedAgainOnAnotherVersionIsCheckedAndRecordedAsThatVersion) {
  const std::string old(4000, 'o'), current(5000, 'n');
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "SHA-256 tags" : "git blob hashes as tags");
    const std::string name = large ? "weights.bin" : "config.json";
    server.addFile("models", "o/r", name, current, large);
    const std::string oldTag = large ? HubTestServer::sha256Hex(old) : HubTestServer::gitBlobSha1(old);
    const std::string currentTag = large ? HubTestServer::sha256Hex(current) : HubTestServer::gitBlobSha1(current);
    HubTestServer::FileFaults stale;
    if (large) {
      stale.linkedEtag = "\"" + oldTag + "\"";
      stale.linkedSize = std::to_string(old.size());
    } else {
      stale.headEtag = "\"" + oldTag + "\"";
    }
    stale.ignoreIfRange = true;
    stale.dropAfter = 4500;  // the whole file breaks off; the rest of 4000 bytes does not
    server.setFaults("models", "o/r", name, stale);
    const fs::path partial = job(name).incompleteDestination(oldTag);
    fs::create_directories(partial.parent_path());
    std::ofstream(partial, std::ios::binary) << old.substr(0, 1000);
    server.clearRequests();
    EXPECT_TRUE(readAll(job(name).download()) == current);
    const auto record = api.readDownloadMetadata(job(name).metadataDestination());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->etag, currentTag);
    EXPECT_EQ(record->commitHash, large ? "" : HubTestServer::kDefaultCommit);
    std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> gets;
    for (const auto& r : server.requests())
      if (r.method == "GET" && r.server == (large ? "content" : "hub")) gets.emplace_back(r.header("Range"), r.header("If-Range"));
    EXPECT_EQ(gets, (std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
                        {"bytes=1000-", "\"" + oldTag + "\""},
                        {std::nullopt, std::nullopt},
                        {"bytes=4500-", "\"" + currentTag + "\""}}));
  }
}

// A file started again on another version whose body is not what that version's SHA-256 names
// (a byte more, announced in its length) is checked against it as the caller's version would be:
// refused, and nothing of it stays to be loaded.
TEST_F(FileDownloadTest, AFileStartedAgainOnABodyItsVersionDoesNotNameIsRefused) {
  const std::string old(4000, 'o'), current(5000, 'n');
  server.addFile("models", "o/r", "weights.bin", current, true);
  const std::string oldTag = HubTestServer::sha256Hex(old);
  HubTestServer::FileFaults stale;
  stale.linkedEtag = "\"" + oldTag + "\"";
  stale.linkedSize = std::to_string(old.size());
  stale.ignoreIfRange = true;
  stale.sizeSkew = 1;
  server.setFaults("models", "o/r", "weights.bin", stale);
  const fs::path partial = job("weights.bin").incompleteDestination(oldTag);
  fs::create_directories(partial.parent_path());
  std::ofstream(partial, std::ios::binary) << old.substr(0, 1000);
  try {
    job("weights.bin").download();
    ADD_FAILURE() << "a body that its version does not name was kept";
  } catch (const HubApi::EnvironmentError& e) {
    EXPECT_EQ(e.kind(), HubApi::EnvironmentError::Kind::fileIntegrityError);
    EXPECT_STREQ(e.what(), "File integrity check failed: Hash mismatch for weights.bin");
  }
  std::vector<std::optional<std::string>> ranges;
  for (const auto& r : server.requests())
    if (r.method == "GET" && r.server == "content") ranges.push_back(r.header("Range"));
  EXPECT_EQ(ranges, (std::vector<std::optional<std::string>>{"bytes=1000-", std::nullopt})) << "it started again";
  EXPECT_EQ(tree(api.localRepoLocation(repo)), std::vector<std::string>{});
}

// A cached file whose record is current, but which is no regular file any more (a FIFO left in its
// place), is fetched again rather than handed back: whether the record's commit or only its entity
// tag matches, and for a plain file as for a large one.
TEST_F(FileDownloadTest, AFileThatIsNoRegularFileIsFetchedAgainWhateverItsRecordSays) {
  const std::string plain(3000, 'p'), large(5000, 'l');
  server.addFile("models", "o/r", "plain.json", plain);
  server.addFile("models", "o/r", "large.bin", large, true);
  for (const bool sameCommit : {true, false}) {
    for (const auto& [name, content] : {std::pair{"plain.json", plain}, std::pair{"large.bin", large}}) {
      SCOPED_TRACE(std::string(name) + (sameCommit ? ", same commit" : ", another commit"));
      ASSERT_TRUE(readAll(job(name).download()) == content);
      const fs::path file = job(name).destination();
      if (!sameCommit) {
        const auto record = api.readDownloadMetadata(job(name).metadataDestination());
        ASSERT_TRUE(record);
        api.writeDownloadMetadata(std::string(40, 'e'), record->etag, job(name).metadataDestination());
      }
      fs::remove(file);
      ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
      const auto outcome = testsupport::outcomeWithin(std::chrono::seconds(30), [&] { job(name).download(); }, {file});
      ASSERT_TRUE(outcome) << "the job waited on the FIFO";
      EXPECT_EQ(*outcome, "");
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << "the FIFO was kept";
      EXPECT_TRUE(readAll(file) == content);
    }
  }
}

// A download lock left readable by a start killed mid-download (mode 0644), which another user
// opened and locked, holds up no later transfer: the lock is replaced by one of this user's alone.
TEST_F(FileDownloadTest, ADownloadLockAnotherUserHoldsHoldsUpNoTransfer) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  const std::string content(5000, 'b');
  server.addFile("models", "o/r", "blob.bin", content, true);
  fs::path lock = job("blob.bin").metadataDestination();
  lock += ".lock";
  fs::create_directories(lock.parent_path());
  ::chmod(dir.path().c_str(), 0755);  // the other user passes through
  { std::ofstream(lock) << ""; }
  ::chmod(lock.c_str(), 0644);
  testsupport::LockHolder theirs(lock, O_RDONLY, {{other.uid(), other.gid()}});
  ASSERT_TRUE(theirs.holding());
  auto transfer = std::async(std::launch::async, [&] { return readAll(job("blob.bin").download()); });
  const bool ended = transfer.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  theirs.release();  // a transfer still waiting ends now
  EXPECT_TRUE(ended) << "the transfer waited for the other user's lock";
  EXPECT_TRUE(transfer.get() == content);
}

// Another transfer of the same file that holds on past the patience: the wait ends saying so and
// naming its holder, as the lock's own wait, never as a file system error.
TEST_F(FileDownloadTest, AWaitForAnotherTransfersLockEndsSayingWhoHoldsIt) {
  server.addFile("models", "o/r", "blob.bin", std::string(5000, 'b'), true);
  fs::path lock = job("blob.bin").metadataDestination();
  lock += ".lock";
  fs::create_directories(lock.parent_path());
  { std::ofstream(lock) << ""; }
  ::chmod(lock.c_str(), 0600);
  testsupport::LockHolder running(lock, O_RDWR);
  ASSERT_TRUE(running.holding());
  HubApi::TransferLimits patient = api.transferLimits();
  patient.lockPatience = std::chrono::milliseconds(200);
  const HubApi hurried = api.withTransferLimits(patient);
  try {
    HubApi::HubFileDownloader(hurried, repo, "main", hurried.localRepoLocation(repo), "blob.bin").download();
    FAIL() << "the lock was taken while another transfer held it";
  } catch (const platform::system::LockWaitError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("The download of blob.bin waits for another: The lock " + lock.string() +
                                              " is held by process " + std::to_string(running.pid()) + " (", 0),
              0u)
        << e.what();
    EXPECT_TRUE(std::string(e.what()).ends_with("; gave up waiting after 0.2 s")) << e.what();
  }
}

TEST_F(FileDownloadTest, LargeFileWhoseDigestDiffersFromItsEtagIsDeletedAndReported) {
  const std::string content(5000, 'q');
  server.addFile("models", "o/r", "weights.bin", content, true);
  HubTestServer::FileFaults lying;
  lying.linkedEtag = "\"" + HubTestServer::sha256Hex("something else") + "\"";
  server.setFaults("models", "o/r", "weights.bin", lying);
  try {
    job("weights.bin").download();
    FAIL() << "a file with the wrong digest was accepted";
  } catch (const HubApi::EnvironmentError& e) {
    EXPECT_EQ(e.kind(), HubApi::EnvironmentError::Kind::fileIntegrityError);
    EXPECT_STREQ(e.what(), "File integrity check failed: Hash mismatch for weights.bin");
  }
  // Neither the file, nor its metadata, nor the partial file stays in the cache.
  EXPECT_EQ(tree(api.localRepoLocation(repo)), std::vector<std::string>{});
}

TEST_F(FileDownloadTest, FailedTransferWritesNoMetadataAndTheNextJobStartsAfresh) {
  server.addFile("models", "o/r", "a.bin", std::string(4000, 'a'), true);
  HubTestServer::FileFaults broken;
  broken.sizeSkew = -1;  // the finished size is wrong
  server.setFaults("models", "o/r", "a.bin", broken);
  EXPECT_THROW(job("a.bin").download(), Downloader::DownloadError);
  EXPECT_FALSE(fs::exists(job("a.bin").metadataDestination()));
  EXPECT_FALSE(fs::exists(job("a.bin").destination()));

  server.setFaults("models", "o/r", "a.bin", {});
  EXPECT_EQ(readAll(job("a.bin").download()), std::string(4000, 'a'));
}

TEST_F(FileDownloadTest, CancellingTheCallingTaskCancelsTheTransfer) {
  server.addFile("models", "o/r", "slow.bin", std::string(1000, 's'), true);
  HubTestServer::FileFaults slow;
  slow.stall = std::chrono::milliseconds(5000);
  server.setFaults("models", "o/r", "slow.bin", slow);
  auto started = std::chrono::steady_clock::now();
  kestrum::Task task([this] { return job("slow.bin").download(); });
  EXPECT_TRUE(testsupport::waitUntil([&] { return server.requests().size() >= 3; }, std::chrono::seconds(10),
                                     std::chrono::milliseconds(5)))
      << "the job did not reach its transfer; requests: " << server.requests().size();
  task.cancel();
  try {
    task.value();
    FAIL() << "the cancelled job returned a file";
  } catch (const platform::net::TransferError& e) {
    EXPECT_EQ(e.kind, platform::net::TransferError::Kind::cancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(fs::exists(job("slow.bin").destination()));
}

// Whatever is not a regular file at the file's own path is never read to compare its digest (a
// FIFO would block the open, /dev/zero never end the read): the download replaces it.
TEST_F(FileDownloadTest, NoRegularFileAtTheDestinationIsReplacedWithoutReadingIt) {
  const std::string content(2000, 'w');
  server.addFile("models", "o/r", "w.bin", content, true);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(api.localRepoLocation(repo));
    const fs::path destination = job("w.bin").destination();
    fs::create_directories(destination.parent_path());
    c.plant(destination);
    auto done = std::async(std::launch::async, [&] { return job("w.bin").download(); });
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the download hangs on the file at its destination";
      std::abort();  // the reading thread cannot be ended
    }
    EXPECT_EQ(done.get(), destination);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(destination)));
    EXPECT_TRUE(readAll(destination) == content);
  }
}

TEST(DownloadStatesTest, StreamThatEndsWithoutAFinalStateIsAFailure) {
  std::optional<Broadcaster<Downloader::DownloadState>::Subscription> states;
  std::vector<double> seen;
  {
    Broadcaster<Downloader::DownloadState> b([] { return std::optional<Downloader::DownloadState>(Downloader::NotStarted{}); });
    states.emplace(b.subscribe());
    b.broadcast(Downloader::Downloading{0.5, 10.0});
  }
  try {
    detail::awaitDownload(*states, [&](double f, std::optional<double>) { seen.push_back(f); }, "x.bin");
    FAIL() << "an unfinished transfer counted as completed";
  } catch (const Hub::HubClientError& e) {
    EXPECT_EQ(e.kind(), Hub::HubClientError::Kind::downloadError);
    EXPECT_NE(std::string(e.what()).find("x.bin"), std::string::npos);
  }
  EXPECT_EQ(seen, std::vector<double>{0.5});
}

// 10^12 bytes used to be accepted and written until the disk was full.
TEST_F(FileDownloadTest, AnnouncedSizeBeyondAModelFilesIsRefusedBeforeTheTransfer) {
  struct Case {
    const char* name;
    std::string announced;     // X-Linked-Size
    std::int64_t maxFileSize;  // the client's bound
    const char* error;         // nullptr: downloaded
  } cases[] = {
      {"a terabyte under the default bound", "1000000000000", HubApi::TransferLimits{}.maxFileSize,
       "Parse error: w.bin is announced at 1000000000000 bytes, more than a model file has (68719476736 at most)"},
      {"one byte over a bound", "1001", 1000, "Parse error: w.bin is announced at 1001 bytes, more than a model file has (1000 at most)"},
      {"at the bound", "1000", 1000, nullptr},
  };
  server.addFile("models", "o/r", "w.bin", std::string(1000, 'w'), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubTestServer::FileFaults f;
    f.linkedSize = c.announced;
    server.setFaults("models", "o/r", "w.bin", f);
    server.clearRequests();
    HubApi::TransferLimits limits;
    limits.maxFileSize = c.maxFileSize;
    const HubApi bounded = api.withTransferLimits(limits);
    HubApi::HubFileDownloader download(bounded, repo, "main", bounded.localRepoLocation(repo), "w.bin");
    if (!c.error) {
      EXPECT_EQ(fs::file_size(download.download()), 1000u);
      continue;
    }
    try {
      download.download();
      ADD_FAILURE() << "the announced size was taken";
    } catch (const Hub::HubClientError& e) {
      EXPECT_EQ(e.kind(), Hub::HubClientError::Kind::parseError);
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(contentGets(), 0u);
  }
}

}  // namespace
}  // namespace hub
