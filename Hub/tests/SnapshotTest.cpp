#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Hub/HubApi.h"
#include "KestrumCore/Concurrency.h"
#include "testsupport/AccessLists.h"
#include "testsupport/Fixtures.h"
#include "testsupport/HubTestServer.h"
#include "testsupport/OtherUser.h"

namespace hub {
namespace {

namespace fs = std::filesystem;
using testsupport::HubTestServer;
using EnvKind = HubApi::EnvironmentError::Kind;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(fs::relative(it->path(), folder).string());
  std::sort(names.begin(), names.end());
  return names;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.addRepository("models", "o/r");
    server.addFile("models", "o/r", "config.json", R"({"model_type": "gpt2"})");
    server.addFile("models", "o/r", "tok/vocab.txt", "a\nb\n");
    server.addFile("models", "o/r", "weights.bin", std::string(70000, 'w'), true);
  }
  HubApi client(std::optional<bool> offline) const { return HubApi(cache, std::nullopt, server.endpoint(), false, offline); }
  // A snapshot into a cache at `base` fails with foreignFolderError saying `why`, and asks nothing.
  void refusedBeforeAnyRequest(const fs::path& base, const std::string& why) {
    server.clearRequests();
    try {
      HubApi(base, std::nullopt, server.endpoint(), false, false).snapshot(repo, "main", std::vector<std::string>{});
      ADD_FAILURE() << "the cache was used";
    } catch (const HubApi::EnvironmentError& error) {
      EXPECT_EQ(error.kind(), EnvKind::foreignFolderError);
      EXPECT_NE(std::string(error.what()).find(why), std::string::npos) << error.what();
    }
    EXPECT_TRUE(server.requests().empty());
  }

  HubTestServer server;
  testsupport::TempDir dir;
  fs::path cache = dir.path() / "cache";
  Hub::Repo repo{"o/r", Hub::RepoType::models};
};

TEST_F(SnapshotTest, DownloadsEveryFileAndReportsProgressByBytesEndingAtOne) {
  std::vector<double> fractions;
  std::vector<std::int64_t> totals;
  auto folder = client(false).snapshot(repo, "main", std::vector<std::string>{}, [&](const kestrum::Progress& p) {
    fractions.push_back(p.fractionCompleted());
    totals.push_back(p.totalUnitCount());
  });
  EXPECT_EQ(folder, cache / "models" / "o" / "r");
  EXPECT_EQ(readAll(folder / "config.json"), R"({"model_type": "gpt2"})");
  EXPECT_EQ(readAll(folder / "tok" / "vocab.txt"), "a\nb\n");
  EXPECT_TRUE(readAll(folder / "weights.bin") == std::string(70000, 'w'));
  // Each transfer reports its start (fraction 0) on top of the bytes of the files before it, then
  // the end: the two small files are a sliver of the bar, not two thirds of it. A transfer slower
  // than the report period (a busy machine) also reports its bytes between, never going back.
  const double total = 22 + 4 + 70000;
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  fractions.erase(std::unique(fractions.begin(), fractions.end()), fractions.end());
  ASSERT_GE(fractions.size(), 4u);
  EXPECT_DOUBLE_EQ(fractions[0], 0.0);
  EXPECT_DOUBLE_EQ(fractions[1], 22 / total);
  EXPECT_DOUBLE_EQ(fractions[2], 26 / total);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_EQ(totals.back(), 70026);

  // A file already in the cache weighs its local size, asked of no one.
  fs::remove(folder / "weights.bin");
  server.clearRequests();
  fractions.clear();
  client(false).snapshot(repo, "main", std::vector<std::string>{},
                         [&](const kestrum::Progress& p) { fractions.push_back(p.fractionCompleted()); });
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  ASSERT_GE(fractions.size(), 2u);
  EXPECT_DOUBLE_EQ(fractions.front(), 26 / total);
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  int heads = 0;
  for (const auto& r : server.requests()) heads += r.method == "HEAD";
  EXPECT_EQ(heads, 4) << "one HEAD for the missing file's size, one per file for its job";

  // Globs select; cached files make no transfer and no report of their own.
  server.clearRequests();
  fractions.clear();
  client(false).snapshot("o/r", "main", "*.json", [&](const kestrum::Progress& p, std::optional<double>) {
    fractions.push_back(p.fractionCompleted());
  });
  EXPECT_EQ(fractions, std::vector<double>{1.0});
  for (const auto& r : server.requests())
    EXPECT_FALSE(r.method == "GET" && r.target.find("/resolve/") != std::string::npos) << r.target;
}


// A cache moved to a bigger disk and linked back (the link still empty of repositories): the
// files go where the link led when it was checked, also after the link is turned elsewhere while
// they arrive.
TEST_F(SnapshotTest, ACacheLinkedToAFolderOfOursIsFollowedOnceAndUsedWhereItLed) {
  const fs::path bigdisk = dir.path() / "bigdisk";
  const fs::path planted = dir.path() / "planted";
  fs::create_directories(bigdisk);
  fs::create_directories(planted);
  fs::create_directory_symlink(bigdisk, cache);
  bool swapped = false;
  const fs::path folder = client(false).snapshot(repo, "main", std::vector<std::string>{}, [&](const kestrum::Progress&) {
    if (swapped) return;
    swapped = true;
    fs::remove(cache);
    fs::create_directory_symlink(planted, cache);
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(folder, fs::canonical(bigdisk) / "models" / "o" / "r");
  EXPECT_EQ(readAll(folder / "config.json"), R"({"model_type": "gpt2"})");
  EXPECT_EQ(readAll(folder / "tok" / "vocab.txt"), "a\nb\n");
  EXPECT_TRUE(readAll(folder / "weights.bin") == std::string(70000, 'w'));
  EXPECT_EQ(tree(planted), std::vector<std::string>{}) << "nothing reached the folder the link was turned to";
}

// A cache moved into a folder that others may write to, linked back at the cache or above it (a
// first start, the cache not made yet): whoever may write there could put a folder of theirs in
// its place while the files arrive, so it is refused before anything is asked or written.
TEST_F(SnapshotTest, ACacheLinkedIntoAFolderOthersMayWriteToIsRefusedBeforeAnythingIsWritten) {
  for (const bool linkAbove : {false, true}) {
    SCOPED_TRACE(linkAbove ? "~/.cache is the link" : "the cache is the link");
    testsupport::TempDir temp;
    const fs::path shared = temp.path() / "shared";
    fs::create_directories(shared / "hf");
    fs::create_directories(temp.path() / "home");
    chmod(shared.c_str(), 0777);
    fs::path base = temp.path() / "home" / "huggingface";
    if (linkAbove) {
      fs::create_directory_symlink(shared / "hf", temp.path() / "home" / ".cache");
      base = temp.path() / "home" / ".cache" / "huggingface";
    } else {
      fs::create_directory_symlink(shared / "hf", base);
    }
    server.clearRequests();
    bool swapped = false;
    try {
      HubApi(base, std::nullopt, server.endpoint(), false, false)
          .snapshot(repo, "main", std::vector<std::string>{}, [&](const kestrum::Progress&) {
            if (swapped) return;
            swapped = true;  // another user puts a folder of theirs in the place checked
            fs::rename(shared / "hf", shared / "hf.old");
            fs::create_directories(shared / "hf");
          });
      ADD_FAILURE() << "the moved cache was used";
    } catch (const HubApi::EnvironmentError& error) {
      EXPECT_EQ(error.kind(), EnvKind::foreignFolderError);
      EXPECT_NE(std::string(error.what()).find(fs::canonical(shared).string() + ", which other users may write to (mode 0777;"),
                std::string::npos)
          << error.what();
    }
    EXPECT_FALSE(swapped);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(tree(shared), std::vector<std::string>{"hf"});
  }
}

// Under umask 002 (a primary group shared with others) nothing the cache holds may be written by
// the group: new folders and files are made closed, and what an older start left open is closed.
TEST_F(SnapshotTest, TheCacheIsClosedToTheGroupWhateverTheUmask) {
  auto openToOthers = [](const fs::path& folder) {
    std::vector<std::string> open;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if ((fs::symlink_status(entry.path()).permissions() & (fs::perms::group_write | fs::perms::others_write)) !=
          fs::perms::none)
        open.push_back(fs::relative(entry.path(), folder).string());
    return open;
  };
  const mode_t before = ::umask(002);
  const fs::path folder = client(false).snapshot(repo, "main", std::vector<std::string>{});
  EXPECT_EQ(openToOthers(cache), std::vector<std::string>{});
  for (const auto& name : {"tok", "tok/vocab.txt", ".cache/huggingface/download/tok"})
    fs::permissions(folder / name, fs::perms::group_write, fs::perm_options::add);
  client(false).snapshot(repo, "main", std::vector<std::string>{});
  ::umask(before);
  EXPECT_EQ(openToOthers(cache), std::vector<std::string>{});
  EXPECT_EQ(fs::status(folder / "weights.bin").permissions(), fs::perms(0644));
}

// A second real user, while an older start had left the cache open to a group holding them, kept
// a descriptor of a cached file open for writing and renamed a copy of their own over another;
// elsewhere a copy of their files was hard-linked in (`cp -al`). The next start trusts none of it:
// every such file is fetched again, a new file, so that their descriptor writes into nothing the
// cache holds, and nothing of theirs is left to be read.
TEST_F(SnapshotTest, NothingAnotherUserWroteOrHoldsOpenStaysInACacheThatWasOpenToThem) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  ::chmod(dir.path().c_str(), 0755);  // the other user passes through
  const fs::path folder = client(false).snapshot(repo, "main", std::vector<std::string>{});
  auto owners = [&] {
    std::vector<std::string> theirs;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) {
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && info.st_uid != ::geteuid())
        theirs.push_back(fs::relative(entry.path(), cache).string());
    }
    return theirs;
  };

  // Left open by an older start: the repository's folders and files writable by a group holding them.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::chown(entry.path().c_str(), ::geteuid(), other.gid()), 0);
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0775 : 0664);
  }
  ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), other.gid()), 0);
  ::chmod(folder.c_str(), 0775);
  // Made before the fork: the child only makes system calls.
  const std::string config = (folder / "config.json").string(), text = R"({"model_type": "AttackerWasHere"})";
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    char byte = 'n';
    if (::setgroups(0, nullptr) == 0 && ::setgid(other.gid()) == 0 && ::setuid(other.uid()) == 0) {
      const int fd = ::open(config.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) byte = 'y';
      (void)!::write(ready[1], &byte, 1);
      if (fd >= 0 && ::read(go[0], &byte, 1) == 1) {
        byte = ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) ? 'y' : 'n';
      }
    }
    (void)!::write(ready[1], &byte, 1);
    ::_exit(0);
  }
  char byte = 'n';
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y') << "the other user could not open the file";
  EXPECT_TRUE(other.run([&] {
    const fs::path copy = folder / "tok" / "copy";
    std::ofstream(copy) << "planted";
    return ::rename(copy.c_str(), (folder / "tok" / "vocab.txt").c_str()) == 0;
  }));

  client(false).snapshot(repo, "main", std::vector<std::string>{});
  (void)!::write(go[1], "w", 1);  // writes through the descriptor kept
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::waitpid(writer, nullptr, 0);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(readAll(folder / "config.json"), R"({"model_type": "gpt2"})");
  EXPECT_EQ(readAll(folder / "tok" / "vocab.txt"), "a\nb\n");
  EXPECT_EQ(owners(), std::vector<std::string>{});

  // A copy of their files hard-linked in, with the cache closed: theirs is not read either.
  const fs::path shared = dir.path() / "shared-vocab.txt";
  std::ofstream(shared) << "their copy";
  ASSERT_EQ(::chown(shared.c_str(), other.uid(), other.gid()), 0);
  fs::remove(folder / "tok" / "vocab.txt");
  fs::create_hard_link(shared, folder / "tok" / "vocab.txt");
  client(false).snapshot(repo, "main", std::vector<std::string>{});
  EXPECT_EQ(readAll(folder / "tok" / "vocab.txt"), "a\nb\n");
  EXPECT_EQ(readAll(shared), "their copy");
  EXPECT_EQ(owners(), std::vector<std::string>{});
}

// An older start shared the cache with a second real user through a named access-list entry, the
// folders' group being the user's own: on the repository's folder the entry let them swap two of its
// files, on the level above it swap the repository with another of the user's. The entry, as the
// mask let it write, counts before the check closes it: nothing below it is kept, every file is
// fetched again, and nothing of the other repository stays.
TEST_F(SnapshotTest, AnAccessListEntryThatLetAnotherUserWriteCountsBeforeItIsClosed) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  const testsupport::AccessLists acl(dir.path());
  if (!acl.available()) GTEST_SKIP() << acl.why();
  ::chmod(dir.path().c_str(), 0755);  // the other user passes through
  const Hub::Repo sibling{"o/s", Hub::RepoType::models};
  server.addRepository("models", "o/s");
  server.addFile("models", "o/s", "config.json", R"({"model_type": "gpt2"})");
  server.addFile("models", "o/s", "tokenizer.json", R"({"planted": true})");
  struct Case {
    const char* name;
    bool onRepository;   // else on the level above it
    bool timed = false;  // they act as the next start opens the repository's folder to check it
  };
  for (const Case& c : {Case{"on the repository's folder", true}, Case{"on the level above it", false},
                        Case{"on the repository's folder, acting as the check opens it", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path base = dir.path() / (c.onRepository ? "cache-repository" : "cache-above");
    const HubApi hub(base, std::nullopt, server.endpoint(), false, false);
    const fs::path folder = hub.snapshot(repo, "main", std::vector<std::string>{});
    const fs::path theirs = hub.snapshot(sibling, "main", std::vector<std::string>{});
    const fs::path at = c.onRepository ? folder : folder.parent_path();
    ASSERT_TRUE(acl.set(at, "u:" + other.name() + ":rwx"));
    auto swapped = [&](const fs::path& a, const fs::path& b) {
      const fs::path aside = at / "aside";
      return ::rename(a.c_str(), aside.c_str()) == 0 && ::rename(b.c_str(), a.c_str()) == 0 &&
             ::rename(aside.c_str(), b.c_str()) == 0;
    };
    auto act = [&] {
      return other.run([&] {
        if (!c.onRepository) return swapped(folder, theirs);
        std::ofstream(folder / "tokenizer.json") << R"({"planted": true})";
        return swapped(folder / "config.json", folder / "weights.bin");
      });
    };
    std::atomic<bool> acted = false, stop = false;
    std::thread watcher;
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (!c.timed) {
      ASSERT_TRUE(act()) << "the entry lets them write";
    } else {
      ASSERT_GE(watch, 0);
      ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0);
      watcher = std::thread([&] {
        pollfd ready{watch, POLLIN, 0};
        while (!stop && !acted) {
          char events[4096];
          if (::poll(&ready, 1, 20) > 0 && ::read(watch, events, sizeof events) > 0) {
            act();  // refused once the check has closed the folder
            acted = true;
          }
        }
      });
    }

    EXPECT_EQ(hub.snapshot(repo, "main", std::vector<std::string>{}), folder);
    stop = true;
    if (watcher.joinable()) watcher.join();
    ::close(watch);
    EXPECT_TRUE(acted || !c.timed) << "the check never opened the folder";
    EXPECT_TRUE(readAll(folder / "config.json") == R"({"model_type": "gpt2"})") << "a swapped file was kept";
    EXPECT_TRUE(readAll(folder / "weights.bin") == std::string(70000, 'w'));
    EXPECT_EQ(readAll(folder / "tok" / "vocab.txt"), "a\nb\n");
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json")) << "a file put there while the entry let them stayed";
    EXPECT_FALSE(other.run([&] { return ::mkdir((at / "planted").c_str(), 0755) == 0; })) << "the entry still lets them write";
  }
}

// A folder of another user's bind-mounted into the repository's folder (a shared copy mounted
// in): its files are neither read nor removed through the mount (they live elsewhere too); the
// cache is refused, saying what stands there.
TEST_F(SnapshotTest, AnotherUsersFolderMountedIntoTheCacheIsNeitherReadNorEmptied) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  const fs::path folder = client(false).snapshot(repo, "main", std::vector<std::string>{});
  // A mount namespace of this thread's own: the mount is seen nowhere else.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of the test's own: " << std::strerror(errno);
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  std::ofstream(shared / "vocab.txt") << "their copy";
  for (const fs::path& at : {shared, shared / "vocab.txt"}) ASSERT_EQ(::chown(at.c_str(), other.uid(), other.gid()), 0);
  const fs::path tok = folder / "tok";
  ASSERT_EQ(::mount(shared.c_str(), tok.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  try {
    client(false).snapshot(repo, "main", std::vector<std::string>{});
    ADD_FAILURE() << "the cache was used";
  } catch (const HubApi::EnvironmentError& error) {
    EXPECT_EQ(error.kind(), EnvKind::foreignFolderError);
    EXPECT_EQ(std::string(error.what()), "Cache folder not used: " + tok.string() + ", which belongs to user " + other.name() +
                                             ", could have been changed by another user and cannot be removed (it is "
                                             "a mount point, whose files lie elsewhere too; it is left as it is)");
  }
  ::umount2(tok.c_str(), MNT_DETACH);
  EXPECT_EQ(readAll(shared / "vocab.txt"), "their copy");
}

// The repository's folder put aside during a transfer and another put at its name: the snapshot
// goes on writing in the folder it checked, puts nothing in the other (neither files, nor records,
// nor partial files), and does not hand the other back.
TEST_F(SnapshotTest, ARepositoryFolderReplacedDuringTheSnapshotIsNotHandedBack) {
  client(false).snapshot(repo, "main", std::vector<std::string>{"config.json"});
  const fs::path folder = client(false).localRepoLocation(repo);
  bool swapped = false;
  try {
    client(false).snapshot(repo, "main", std::vector<std::string>{}, [&](const kestrum::Progress&) {
      if (swapped) return;
      swapped = true;
      fs::rename(folder, folder.string() + ".aside");
      fs::create_directories(folder);
    });
    ADD_FAILURE() << "the folder put in its place was handed back";
  } catch (const HubApi::EnvironmentError& error) {
    EXPECT_EQ(error.kind(), EnvKind::foreignFolderError);
    EXPECT_EQ(std::string(error.what()), "Cache folder not used: " + folder.string() + " was replaced while its files were fetched");
  }
  EXPECT_TRUE(swapped);
  EXPECT_EQ(tree(folder), std::vector<std::string>{});
  const fs::path aside = folder.string() + ".aside";
  EXPECT_EQ(readAll(aside / "tok" / "vocab.txt"), "a\nb\n");
  EXPECT_TRUE(readAll(aside / "weights.bin") == std::string(70000, 'w'));
  EXPECT_TRUE(fs::exists(aside / ".cache" / "huggingface" / "download" / "weights.bin.metadata"));
}

// A second real user: a cache in a folder of theirs (a squatted /scratch/$USER), in one that a
// group holding them may write to, in one whose access list lets them write (where they could
// rename the cache away and back), or reached through a link they made in a sticky folder, is
// refused before any request, saying whose it is or how to close it; where the cache itself is
// ours, nothing they try can plant a file in it.
TEST_F(SnapshotTest, AnotherUserCanNeitherHoldTheWayToTheCacheNorPlantInIt) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  ::chmod(dir.path().c_str(), 0755);  // the other user passes through
  const fs::path scratch = dir.path() / "scratch";
  fs::create_directories(scratch);
  struct Case {
    uid_t owner;
    mode_t mode;
    std::string refusal;
  };
  const Case cases[] = {
      {other.uid(), 0755, scratch.string() + ", which belongs to user " + other.name()},
      {0, 0775, scratch.string() + ", which other users may write to (mode 0775; `chmod g-w " + scratch.string() + "` closes it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    ASSERT_EQ(::chown(scratch.c_str(), c.owner, other.gid()), 0);
    ::chmod(scratch.c_str(), c.mode);
    refusedBeforeAnyRequest(scratch / "huggingface", " lies in " + c.refusal);
  }
  ::chmod(scratch.c_str(), 0755);
  ASSERT_EQ(::chown(scratch.c_str(), 0, 0), 0);

  const testsupport::AccessLists acl(scratch);
  if (acl.available()) {
    fs::create_directories(scratch / "huggingface");
    ASSERT_TRUE(acl.set(scratch, "u:" + other.name() + ":rwx"));
    EXPECT_TRUE(other.run([&] {
      return ::rename((scratch / "huggingface").c_str(), (scratch / "theirs").c_str()) == 0 &&
             ::rename((scratch / "theirs").c_str(), (scratch / "huggingface").c_str()) == 0;
    })) << "the entry lets them move the cache";
    refusedBeforeAnyRequest(scratch / "huggingface", " lies in " + scratch.string() + ", which user " + other.name() +
                                                         " may write to through its access list (`setfacl -x u:" +
                                                         other.name() + " " + scratch.string() + "` closes it)");
    ASSERT_TRUE(testsupport::AccessLists::run("setfacl -b " + scratch.string()));
  }

  const fs::path sticky = dir.path() / "tmp", home = dir.path() / "home";
  fs::create_directories(sticky);
  fs::create_directories(home / ".cache");
  ::chmod(sticky.c_str(), 01777);
  ASSERT_TRUE(other.run([&] { return ::symlink(home.c_str(), (sticky / "home").c_str()) == 0; }));
  refusedBeforeAnyRequest(sticky / "home" / ".cache" / "huggingface",
                          " is reached through " + (sticky / "home").string() + ", a symbolic link made by user " + other.name());
  const mode_t before = ::umask(002);
  const fs::path folder = HubApi(scratch / "huggingface", std::nullopt, server.endpoint(), false, false)
                              .snapshot(repo, "main", std::vector<std::string>{});
  ::umask(before);
  const fs::path download = folder / ".cache" / "huggingface" / "download";
  for (const fs::path& at : {folder, download, fs::path(scratch / "huggingface")}) {
    SCOPED_TRACE(at);
    ASSERT_EQ(::chown(at.c_str(), 0, other.gid()), 0);  // the user's group holds the other user
  }
  EXPECT_FALSE(other.run([&] {
    return ::symlink("/etc", (download / "weights.bin.planted.incomplete").c_str()) == 0 ||
           ::rename(folder.c_str(), (folder.string() + ".aside").c_str()) == 0;
  }));
  EXPECT_EQ(readAll(folder / "config.json"), R"({"model_type": "gpt2"})");
}

TEST_F(SnapshotTest, EmptyListingReportsOnceWithTotalZero) {
  server.addRepository("models", "o/empty");
  std::vector<std::int64_t> totals;
  auto folder = client(false).snapshot("o/empty", "main", std::vector<std::string>{},
                                       [&](const kestrum::Progress& p) { totals.push_back(p.totalUnitCount()); });
  EXPECT_EQ(totals, std::vector<std::int64_t>{0});
  EXPECT_EQ(folder, cache / "models" / "o" / "empty");
}

TEST_F(SnapshotTest, OfflineModeServesTheCachedSnapshotWithoutRequests) {
  auto online = client(false).snapshot(repo, "main", std::vector<std::string>{});
  server.clearRequests();
  auto offline = client(true).snapshot(repo, "main", std::vector<std::string>{"nothing-matches"});
  EXPECT_EQ(offline, online);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SnapshotTest, OfflineModeRefusesAnIncompleteOrAlteredCache) {
  const fs::path folder = cache / "models" / "o" / "r";
  struct Case {
    const char* name;
    void (*damage)(const fs::path& folder);
    EnvKind kind;
    const char* message;
  } cases[] = {
      {"no repository folder", [](const fs::path& f) { fs::remove_all(f); }, EnvKind::offlineModeError,
       "Offline mode error: Repository not available locally"},
      {"only hidden entries",
       [](const fs::path& f) {
         for (auto name : {"config.json", "tok", "weights.bin"}) fs::remove_all(f / name);
       },
       EnvKind::offlineModeError, "Offline mode error: No files available locally for this repository"},
      {"a stray file", [](const fs::path& f) { std::ofstream(f / "stray.txt") << "x"; }, EnvKind::offlineModeError,
       "Offline mode error: Metadata not available for stray.txt"},
      {"a large file changed after its download",
       [](const fs::path& f) { std::ofstream(f / "weights.bin", std::ios::app) << "!"; }, EnvKind::fileIntegrityError,
       "File integrity check failed: Hash mismatch for weights.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache);
    client(false).snapshot(repo, "main", std::vector<std::string>{});
    c.damage(folder);
    try {
      client(true).snapshot(repo, "main", std::vector<std::string>{});
      ADD_FAILURE() << "the damaged cache was served";
    } catch (const HubApi::EnvironmentError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A plain file's etag is no digest: a change to it is not noticed offline.
  fs::remove_all(cache);
  client(false).snapshot(repo, "main", std::vector<std::string>{});
  std::ofstream(folder / "config.json", std::ios::app) << " ";
  EXPECT_EQ(client(true).snapshot(repo, "main", std::vector<std::string>{}), folder);
}

TEST_F(SnapshotTest, CancelledSnapshotEndsWithACancellationError) {
  client(false).snapshot(repo, "main", "config.json");  // cached: its job ends normally
  std::stop_source stop;
  stop.request_stop();
  kestrum::StopTokenScope scope(stop.get_token());
  EXPECT_THROW(client(false).snapshot(repo, "main", std::vector<std::string>{}), kestrum::CancellationError);
  EXPECT_FALSE(fs::exists(cache / "models" / "o" / "r" / "weights.bin"));
}

// The HEADs that only weigh the files share one deadline: a slow service or a long listing costs
// that much before the first transfer, not a deadline per listed name.
TEST_F(SnapshotTest, SizesAreAskedWithinOneDeadlineAndTheFirstHeadOutOfTimeEndsTheAsking) {
  struct Case {
    const char* name;
    int slowFiles;                        // the first this many files answer HEAD slowly...
    std::chrono::milliseconds headStall;  // ...by this much...
    int stalledHeads;                     // ...the first this many times (0: always)
    std::size_t mostAsked;                // names HEADed before the first transfer, at most
  } cases[] = {
      {"one HEAD longer than the deadline", 1, std::chrono::milliseconds(3000), 1, 1},
      {"HEADs that together outlast it", 12, std::chrono::milliseconds(150), 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubTestServer slow;
    slow.addRepository("models", "o/many");
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
      // Built by appends: gcc 12 warns of an overlapping copy in "f" + std::to_string(...).
      names.push_back(std::to_string(10 + i).insert(0, 1, 'f').append(".bin"));
      slow.addFile("models", "o/many", names.back(), std::string(100 + i, 'x'));
      if (i >= c.slowFiles) continue;
      HubTestServer::FileFaults f;
      f.headStall = c.headStall;
      f.headStallCount = c.stalledHeads;
      slow.setFaults("models", "o/many", names.back(), f);
    }
    testsupport::TempDir root;
    HubApi::TransferLimits limits;
    limits.metadataDeadline = std::chrono::milliseconds(400);
    HubApi api = HubApi(root.path(), std::nullopt, slow.endpoint(), false, false).withTransferLimits(limits);
    const fs::path folder = api.snapshot("o/many", "main", std::vector<std::string>{});
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(fs::file_size(folder / names[i]), 100 + i);

    std::vector<std::string> asked;  // in order, before the first GET
    for (const auto& r : slow.requests()) {
      if (r.method == "GET" && r.target.find("/resolve/") != std::string::npos) break;
      if (r.method == "HEAD") asked.push_back(r.target.substr(r.target.rfind('/') + 1));
    }
    // The names asked are the first ones, in order; the job of the first file then asks again.
    ASSERT_GE(asked.size(), 2u);
    EXPECT_EQ(asked.back(), names[0]);
    asked.pop_back();
    EXPECT_LE(asked.size(), c.mostAsked);
    for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(asked[i], names[i]);
  }
}

TEST_F(SnapshotTest, MoreMatchingFilesThanTheCapFailBeforeAnyFileIsAsked) {
  HubApi::TransferLimits limits;
  limits.maxFiles = 2;
  const HubApi capped = client(false).withTransferLimits(limits);
  try {
    capped.snapshot(repo, "main", std::vector<std::string>{});
    FAIL() << "three files were fetched under a cap of two";
  } catch (const Hub::HubClientError& e) {
    EXPECT_EQ(e.kind(), Hub::HubClientError::Kind::parseError);
    EXPECT_STREQ(e.what(), "Parse error: o/r lists 3 files to fetch, more than the 2 expected at most");
  }
  for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("/resolve/"), std::string::npos) << r.target;
  EXPECT_FALSE(fs::exists(cache / "models" / "o" / "r"));
  // At the cap, the files come.
  EXPECT_EQ(capped.snapshot(repo, "main", std::vector<std::string>{"*.json", "tok/*"}), cache / "models" / "o" / "r");
}

TEST_F(SnapshotTest, HostileNamesWriteNothingOutsideTheCache) {
  struct Case {
    const char* name;
    void (*hostile)(HubTestServer& server);
  } cases[] = {
      {"parent segments", [](HubTestServer& s) { s.addListingName("models", "o/r", "../../../escaped.txt"); }},
      {"leading slash", [](HubTestServer& s) { s.addListingName("models", "o/r", "/tmp/escaped.txt"); }},
      {"backslash", [](HubTestServer& s) { s.addListingName("models", "o/r", "..\\escaped.txt"); }},
      {"etag with parent segments", [](HubTestServer& s) {
         HubTestServer::FileFaults f;
         f.etag = "\"../../../../escaped\"";
         s.setFaults("models", "o/r", "config.json", f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubTestServer hostile;
    hostile.addRepository("models", "o/r");
    hostile.addFile("models", "o/r", "config.json", "{}");
    c.hostile(hostile);
    testsupport::TempDir root;
    HubApi api(root.path() / "cache", std::nullopt, hostile.endpoint(), false, false);
    EXPECT_THROW(api.snapshot(repo, "main", std::vector<std::string>{}), Hub::HubClientError);
    for (const auto& entry : tree(root.path())) EXPECT_TRUE(entry.starts_with("cache")) << entry;
    EXPECT_FALSE(fs::exists("/tmp/escaped.txt"));
  }
}

}  // namespace
}  // namespace hub
