#include "platform/System/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/System/Folders.h"
#include "testsupport/Fixtures.h"
#include "testsupport/LockHolder.h"
#include "testsupport/OtherUser.h"

namespace platform::system {
namespace {

namespace fs = std::filesystem;

struct stat statusOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

// A lock held by another process of this user: the wait ends after its patience, naming the
// process that holds it and its user, and says so in the log as it begins.
TEST(FileLockTest, AWaitEndsAfterItsPatienceNamingTheHolder) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "blob.bin.metadata.lock";
  { std::ofstream(file) << ""; }
  ::chmod(file.c_str(), 0600);
  testsupport::LockHolder other(file, O_RDWR);
  ASSERT_TRUE(other.holding());
  std::vector<std::string> notes;
  const auto started = std::chrono::steady_clock::now();
  try {
    FileLock waiting(file, {std::chrono::milliseconds(300), {}, [&](const std::string& n) { notes.push_back(n); }});
    ADD_FAILURE() << "the lock was taken while another held it";
  } catch (const LockWaitError& e) {
    const std::string holder = "process " + std::to_string(other.pid());
    const std::string user = " of user " + userName(geteuid());
    EXPECT_EQ(std::string(e.what()).rfind("The lock " + file.string() + " is held by " + holder + " (", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find(user + "; gave up waiting after 0.3 s"), std::string::npos) << e.what();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].rfind("Waiting for the lock " + file.string() + ", held by " + holder, 0), 0u) << notes[0];
  }
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(2)) << "a wait of 0.3 s";
  other.release();
  const FileLock taken(file, {std::chrono::milliseconds(300), {}, {}});
  EXPECT_EQ(statusOf(file).st_mode & 0777, 0600u);
}

// A lock file of ours with another name (the cache copied elsewhere with hard links) is replaced,
// not opened: whoever holds it by that name holds up nobody.
TEST(FileLockTest, ALockFileWithAnotherNameIsReplacedNotOpened) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "blob.bin.metadata.lock", copy = dir.path() / "copy.lock";
  { std::ofstream(file) << ""; }
  ::chmod(file.c_str(), 0600);
  fs::create_hard_link(file, copy);
  testsupport::LockHolder holder(copy, O_RDWR);
  ASSERT_TRUE(holder.holding());
  std::vector<std::string> notes;
  {
    const FileLock lock(file, {std::chrono::seconds(1), {}, [&](const std::string& n) { notes.push_back(n); }});
    const struct stat now = statusOf(file);
    EXPECT_NE(now.st_ino, statusOf(copy).st_ino);
    EXPECT_EQ(now.st_nlink, 1u);
    EXPECT_EQ(now.st_mode & 0777, 0600u);
  }
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes[0], "The lock file " + file.string() + " has 2 names; it was replaced");
}

// A process names itself as it likes: its name shows in the wait's note and error on one line,
// its controls, parentheses and backslashes escaped, so that it can neither break the line nor pass
// for someone else.
TEST(FileLockTest, AHoldersNameIsEscapedInTheNoteAndTheError) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "name.lock";
  const UniqueFd held(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  char own[17] = {};
  ASSERT_EQ(::prctl(PR_GET_NAME, own), 0);
  ASSERT_EQ(::prctl(PR_SET_NAME, "a\x1b[2J\r\t) \\x"), 0);  // this process holds the lock
  std::vector<std::string> said;
  try {
    FileLock waiting(file, {std::chrono::milliseconds(100), {}, [&](const std::string& n) { said.push_back(n); }});
    ADD_FAILURE() << "the lock was taken while another held it";
  } catch (const LockWaitError& e) {
    said.push_back(e.what());
  }
  ::prctl(PR_SET_NAME, own);
  ASSERT_EQ(said.size(), 2u);
  const std::string holder = "process " + std::to_string(::getpid()) + " (a\\x1b[2J\\x0d\\x09\\x29 \\x5cx) of user " +
                             userName(geteuid());
  EXPECT_EQ(said[0], "Waiting for the lock " + file.string() + ", held by " + holder);
  EXPECT_EQ(said[1], "The lock " + file.string() + " is held by " + holder + "; gave up waiting after 0.1 s");
}

// A lock file that another user could open (ours but readable, left by an older start killed
// mid-download) or that is theirs (planted while the folder was open) is replaced, not opened:
// whatever they hold on it holds up nobody, and the lock taken is a file of this user's alone.
TEST(FileLockTest, ALockFileAnotherUserCouldHoldIsReplacedNotOpened) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the other user passes through
  const fs::path file = dir.path() / "blob.bin.metadata.lock";
  struct Case {
    const char* name;
    bool theirs;
    int theirOpen;
  };
  const Case cases[] = {{"ours, mode 0644", false, O_RDONLY}, {"theirs, mode 0600", true, O_RDWR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(file) << "left"; }
    ::chmod(file.c_str(), c.theirs ? 0600 : 0644);
    if (c.theirs) {
      ASSERT_EQ(::chown(file.c_str(), other.uid(), other.gid()), 0);
    }
    const ino_t found = statusOf(file).st_ino;
    testsupport::LockHolder theirs(file, c.theirOpen, {{other.uid(), other.gid()}});
    ASSERT_TRUE(theirs.holding());
    std::vector<std::string> notes;
    {
      const FileLock lock(file, {std::chrono::seconds(5), {}, [&](const std::string& n) { notes.push_back(n); }});
      const struct stat now = statusOf(file);
      EXPECT_NE(now.st_ino, found);
      EXPECT_EQ(now.st_uid, geteuid());
      EXPECT_EQ(now.st_mode & 0777, 0600u);
    }
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes[0], "The lock file " + file.string() + " " +
                            (c.theirs ? "belongs to user " + other.name() : std::string("may be opened by other users (mode 0644)")) +
                            "; it was replaced");
  }
}

}  // namespace
}  // namespace platform::system
