#include "platform/System/Folders.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/AccessLists.h"
#include "testsupport/Fixtures.h"
#include "testsupport/OtherUser.h"
#include "testsupport/RunProgram.h"

namespace platform::system {
namespace {

namespace fs = std::filesystem;

using testsupport::EnvironmentGuard;

mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FoldersTest, PrivateTemporaryDirectoryUnderRuntimeDirIsCreatedWithMode0700) {
  testsupport::TempDir temp;
  EnvironmentGuard env;
  env.set("XDG_RUNTIME_DIR", temp.path().string());
  fs::path folder = privateTemporaryDirectory();
  EXPECT_EQ(folder, temp.path() / "parlet");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(permissions(folder), 0700u);
  EXPECT_EQ(privateTemporaryDirectory(), folder);  // a second call accepts the existing folder
}

TEST(FoldersTest, PrivateTemporaryDirectoryFallsBackToAPerUserFolderInTmp) {
  testsupport::TempDir temp;
  EnvironmentGuard env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", temp.path().string());
  fs::path folder = privateTemporaryDirectory();
  EXPECT_EQ(folder, temp.path() / ("parlet-" + std::to_string(geteuid())));
  EXPECT_EQ(permissions(folder), 0700u);
}

// A runtime folder that is not this user's own and closed to others (a folder another user made,
// one open to all, one others could move away) holds nothing of Parlet's: the log and recordings go
// to the per-user folder in the temporary directory and the lock beside the cache, and the log says
// once why. Nothing is made in the refused folder.
TEST(FoldersTest, ARuntimeFolderThatIsNotOursAndClosedIsNotUsed) {
  testsupport::OtherUser other;
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& scratch)> make;  // returns $XDG_RUNTIME_DIR
    std::function<std::string(const fs::path& runtime)> why;  // empty: the folder is used
  };
  auto folderWithMode = [](mode_t mode) {
    return [mode](const fs::path& scratch) {
      fs::create_directories(scratch / "run");
      chmod((scratch / "run").c_str(), mode);
      return scratch / "run";
    };
  };
  auto openTo = [](const char* mode, const char* command) {
    return [=](const fs::path& runtime) {
      return "is a folder which other users may write to (mode " + std::string(mode) + "; `chmod " + command + " " +
             runtime.string() + "` closes it)";
    };
  };
  const Case cases[] = {
      {"ours, 0700", folderWithMode(0700), {}},
      {"ours, 0755", folderWithMode(0755), {}},
      {"a link of ours to a folder of ours",
       [](const fs::path& scratch) {
         fs::create_directories(scratch / "real");
         chmod((scratch / "real").c_str(), 0700);
         fs::create_directory_symlink(scratch / "real", scratch / "run");
         return scratch / "run";
       },
       {}},
      {"ours, 0777", folderWithMode(0777), openTo("0777", "go-w")},
      {"ours, sticky 1777", folderWithMode(01777), openTo("0777", "go-w")},
      {"a file",
       [](const fs::path& scratch) {
         std::ofstream(scratch / "run") << "planted";
         return scratch / "run";
       },
       [](const fs::path&) { return std::string("is not a folder"); }},
      {"missing", [](const fs::path& scratch) { return scratch / "run"; },
       [](const fs::path&) { return std::string("does not exist"); }},
      {"ours, in a folder open to all",
       [](const fs::path& scratch) {
         fs::create_directories(scratch / "open" / "run");
         chmod((scratch / "open").c_str(), 0777);
         chmod((scratch / "open" / "run").c_str(), 0700);
         return scratch / "open" / "run";
       },
       [](const fs::path& runtime) {
         const fs::path open = runtime.parent_path();
         return "lies in " + open.string() + ", which other users may write to (mode 0777; `chmod go-w " + open.string() +
                "` closes it)";
       }},
      {"another user's, 0777",
       [&](const fs::path& scratch) {
         chmod(scratch.c_str(), 01777);  // as /tmp is: the other user makes its folder there
         EXPECT_TRUE(other.run([&] { return mkdir((scratch / "run").c_str(), 0777) == 0 && chmod((scratch / "run").c_str(), 0777) == 0; }));
         return scratch / "run";
       },
       [&](const fs::path&) { return "belongs to user " + other.name(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case: the others have run by now.
    if (std::string(c.what).starts_with("another user's") && !other.available())
      GTEST_SKIP() << "another user's folder: " << other.why();
    testsupport::TempDir temp;
    EnvironmentGuard env;
    const fs::path runtime = c.make(temp.path());
    env.set("XDG_RUNTIME_DIR", runtime.string());
    env.set("TMPDIR", (temp.path() / "tmp").string());
    env.set("XDG_CACHE_HOME", (temp.path() / "cache").string());
    fs::create_directories(temp.path() / "tmp");
    std::error_code missing;
    const std::size_t entriesBefore = fs::is_directory(runtime, missing)
                                          ? std::distance(fs::directory_iterator(runtime), fs::directory_iterator())
                                          : 0;
    takePrivateFolderNotes();

    const fs::path folder = privateTemporaryDirectory();
    const fs::path lockFolder = singleInstanceDirectory();
    auto notes = takePrivateFolderNotes();
    if (!c.why) {
      EXPECT_EQ(folder, runtime / "parlet");
      EXPECT_EQ(fs::canonical(lockFolder), fs::canonical(runtime / "parlet"));
      EXPECT_TRUE(notes.empty()) << notes.front();
      continue;
    }
    EXPECT_EQ(folder, temp.path() / "tmp" / ("parlet-" + std::to_string(geteuid())));
    EXPECT_EQ(lockFolder, temp.path() / "cache" / "Parlet");
    EXPECT_EQ(permissions(lockFolder), 0700u);
    ASSERT_EQ(notes.size(), 1u) << "said once, though asked twice";
    EXPECT_EQ(notes[0], "runtime folder " + runtime.string() + " (XDG_RUNTIME_DIR) " + c.why(runtime) + "; it is not used");
    if (fs::is_directory(runtime, missing)) {
      EXPECT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), std::ptrdiff_t(entriesBefore))
          << "something was made in the refused folder";
    }
    EXPECT_EQ(privateTemporaryDirectory(), folder);
    EXPECT_TRUE(takePrivateFolderNotes().empty());
  }
}

// A runtime folder of ours whose access list lets another user write to it is refused as one open
// by its mode would be, naming the entry and the command that closes it.
TEST(FoldersTest, ARuntimeFolderWhoseAccessListLetsAnotherUserWriteIsNotUsed) {
  testsupport::TempDir temp;
  const testsupport::AccessLists acl(temp.path());
  if (!acl.available()) GTEST_SKIP() << acl.why();
  const auto other = testsupport::anotherUser();
  if (!other) GTEST_SKIP() << "this system has no other user";
  const fs::path runtime = temp.path() / "run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_TRUE(acl.set(runtime, "u:" + userName(*other) + ":rwx"));
  EnvironmentGuard env;
  env.set("XDG_RUNTIME_DIR", runtime.string());
  env.set("TMPDIR", temp.path().string());
  takePrivateFolderNotes();
  EXPECT_EQ(privateTemporaryDirectory(), temp.path() / ("parlet-" + std::to_string(geteuid())));
  const auto notes = takePrivateFolderNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "runtime folder " + runtime.string() + " (XDG_RUNTIME_DIR) is a folder which user " +
                          userName(*other) + " may write to through its access list (`setfacl -x u:" + userName(*other) +
                          " " + runtime.string() + "` closes it); it is not used");
  EXPECT_TRUE(fs::is_empty(runtime));
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// With no runtime folder, the lock that keeps one copy per user lives in the cache's "Parlet" only
// where no other user could have it. XDG_CACHE_HOME in the temporary folder that a second real user
// made first, a ~/.cache that a group holding them may write to, or their folder left at
// ~/.cache/Parlet once that was closed: the lock lives in ~/.parlet, the user's alone, the same at
// every start, and what was passed over is said with the command that mends it.
TEST(FoldersTest, TheLockLivesOnlyWhereNoOtherUserCouldHaveIt) {
  testsupport::OtherUser other;
  struct Case {
    const char* what;
    std::function<fs::path(const fs::path& home, const fs::path& tmp)> make;  // XDG_CACHE_HOME
    std::function<std::string(const fs::path& cache)> passedOver;  // why, after "the lock folder <cache>/Parlet "; none: used
    bool byOther = true;  // the other user acts
  };
  const Case cases[] = {
      {"the user's own ~/.cache", [](const fs::path& home, const fs::path&) { return home / ".cache"; }, nullptr, false},
      {"~/.cache open to all",
       [](const fs::path& home, const fs::path&) {
         fs::create_directories(home / ".cache");
         chmod((home / ".cache").c_str(), 0777);
         return home / ".cache";
       },
       [](const fs::path& cache) {
         return "lies in " + cache.string() + ", which other users may write to (mode 0777; `chmod go-w " + cache.string() +
                "` closes it)";
       },
       false},
      {"XDG_CACHE_HOME in the temporary folder, made first by them",
       [&](const fs::path&, const fs::path& tmp) {
         EXPECT_TRUE(other.run([&] { return mkdir((tmp / "cache").c_str(), 0777) == 0 && chmod((tmp / "cache").c_str(), 0777) == 0; }));
         return tmp / "cache";
       },
       [&](const fs::path& cache) { return "lies in " + cache.string() + ", which belongs to user " + other.name(); }},
      {"~/.cache open to a group holding them, their Parlet in it",
       [&](const fs::path& home, const fs::path&) {
         fs::create_directories(home / ".cache");
         EXPECT_EQ(chown((home / ".cache").c_str(), geteuid(), other.gid()), 0);
         chmod((home / ".cache").c_str(), 0775);
         EXPECT_TRUE(other.run([&] { return mkdir((home / ".cache" / "Parlet").c_str(), 0700) == 0; }));
         return home / ".cache";
       },
       [](const fs::path& cache) {
         return "lies in " + cache.string() + ", which other users may write to (mode 0775; `chmod g-w " + cache.string() +
                "` closes it)";
       }},
      {"that ~/.cache closed, their Parlet left in it",
       [&](const fs::path& home, const fs::path&) {
         fs::create_directories(home / ".cache");
         chmod((home / ".cache").c_str(), 0777);
         EXPECT_TRUE(other.run([&] { return mkdir((home / ".cache" / "Parlet").c_str(), 0700) == 0; }));
         chmod((home / ".cache").c_str(), 0755);
         return home / ".cache";
       },
       [&](const fs::path& cache) {
         const std::string theirs = (cache / "Parlet").string();
         return "belongs to user " + other.name() + " (`mv " + theirs + " " + theirs + ".aside` moves it aside)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.byOther && !other.available()) {
      std::cout << "[ SKIPPED  ] " << c.what << ": " << other.why() << "\n";
      continue;
    }
    testsupport::TempDir temp;
    chmod(temp.path().c_str(), 0755);  // the other user passes through
    const fs::path home = temp.path() / "home", tmp = temp.path() / "tmp";
    fs::create_directories(home);
    fs::create_directories(tmp);
    chmod(home.c_str(), 0755);
    chmod(tmp.c_str(), 01777);  // as /tmp is
    EnvironmentGuard env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("HOME", home.string());
    const fs::path cache = c.make(home, tmp);
    env.set("XDG_CACHE_HOME", cache.string());
    takePrivateFolderNotes();

    const SingleInstanceFolder first = singleInstanceFolder();
    const SingleInstanceFolder again = singleInstanceFolder();
    EXPECT_EQ(again.path, first.path) << "two starts would not find each other";
    struct stat info {};
    ASSERT_EQ(lstat(first.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const auto notes = takePrivateFolderNotes();
    if (!c.passedOver) {
      EXPECT_EQ(first.path, cache / "Parlet");
      EXPECT_EQ(first.notice, "");
      continue;
    }
    EXPECT_EQ(first.path, home / ".parlet");
    EXPECT_EQ(first.notice, "One copy per user is kept with " + (home / ".parlet").string() + ": the lock folder " +
                                (cache / "Parlet").string() + " " + c.passedOver(cache));
    EXPECT_EQ(again.notice, first.notice);
    EXPECT_EQ(notes, std::vector<std::string>{first.notice}) << "said once, though asked twice";
  }
}

// The other user makes the folder XDG_CACHE_HOME names in the temporary folder at some moment of
// a start, from before it looks to after it made the folder itself: every start ends guarded, with
// the lock in a folder of the user's (the cache's, made by the start, or ~/.parlet), and a later
// start finds the same one.
TEST(FoldersTest, AnotherUserRacingForTheLocksWayLeavesEveryStartGuarded) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  int used = 0, passedOver = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testsupport::TempDir temp;
    chmod(temp.path().c_str(), 0755);
    const fs::path home = temp.path() / "home", tmp = temp.path() / "tmp", cache = tmp / "cache";
    fs::create_directories(home);
    fs::create_directories(tmp);
    chmod(tmp.c_str(), 01777);
    EnvironmentGuard env;
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    env.set("HOME", home.string());
    env.set("XDG_CACHE_HOME", cache.string());
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t racer = fork();
    if (racer == 0) {
      char byte = 'y';
      if (setgroups(0, nullptr) != 0 || setgid(other.gid()) != 0 || setuid(other.uid()) != 0 ||
          write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1)
        _exit(1);
      _exit(mkdir(cache.c_str(), 0777) == 0 && chmod(cache.c_str(), 0777) == 0 ? 0 : 1);
    }
    char byte = 'n';
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    (void)!write(go[1], "g", 1);
    for (int spin = 0; spin < round * 40; ++spin) getppid();  // a later start each round
    const SingleInstanceFolder first = singleInstanceFolder();
    waitpid(racer, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
    const SingleInstanceFolder later = singleInstanceFolder();
    EXPECT_EQ(later.path, first.path) << "two starts would not find each other";
    EXPECT_TRUE(first.path == cache / "Parlet" || first.path == home / ".parlet") << first.path;
    struct stat info {};
    ASSERT_EQ(lstat(first.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    ASSERT_EQ(lstat(first.path.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid()) << "the lock lies in a folder another user could move";
    takePrivateFolderNotes();
    ++(first.path == home / ".parlet" ? passedOver : used);
  }
  std::cout << "[          ] the start made the folder first " << used << " times, the other user " << passedOver
            << " times\n";
}

// A folder another user left in one of the user's, with their file in it, cannot be removed by
// the user; the refusal says how the user moves it aside alone (with the folder holding it, theirs),
// and that command works. The user here is a second real user, the folder's owner a third.
TEST(FoldersTest, AFolderThatCannotBeRemovedIsNamedWithTheMoveTheUserMayMake) {
  testsupport::OtherUser user, third("parlet-third");
  if (!user.available() || !third.available()) GTEST_SKIP() << user.why() << third.why();
  testsupport::TempDir temp;
  chmod(temp.path().c_str(), 0777);  // the user moves their folder aside here
  const fs::path folder = temp.path() / "repository", theirs = folder / "tok";
  fs::create_directories(theirs);
  std::ofstream(theirs / "vocab.txt") << "planted";
  ASSERT_TRUE(testsupport::AccessLists::run("chown " + third.name() + " " + theirs.string() + " " + (theirs / "vocab.txt").string() +
                                            " && chown " + user.name() + " " + folder.string()));
  const fs::path said = folder / "refusal.txt";
  EXPECT_TRUE(user.run([&] {
    std::ofstream(said) << reclaimTree(folder, false).refusal.value_or("none");
    return true;
  }));
  std::ifstream in(said);
  const std::string refusal((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(refusal, theirs.string() + ", which belongs to user " + third.name() +
                         ", could have been changed by another user and cannot be removed (Permission denied; `mv " +
                         folder.string() + " " + folder.string() + ".aside` moves the folder holding it aside, which you "
                         "may do, or `rm -r " + theirs.string() + "` as its owner or root removes it)");
  EXPECT_TRUE(user.run([&] { return rename(folder.c_str(), (folder.string() + ".aside").c_str()) == 0; }))
      << "the move said is not one the user may make";
}

TEST(FoldersTest, ClaimingAPrivateFolderRepairsOursAndStandsInForATakenName) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& elsewhere)> make;
    bool ownedByOthers;        // the owner check says no
    bool standsIn;             // a fresh folder is used instead
    std::string noteContains;  // empty: no note
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&, const fs::path&) {}, false, false, ""},
      {"ours, 0700", [](const fs::path& name, const fs::path&) { mkdir(name.c_str(), 0700); }, false, false, ""},
      {"ours, 0755",
       [](const fs::path& name, const fs::path&) {
         mkdir(name.c_str(), 0700);
         chmod(name.c_str(), 0755);
       },
       false, false, "had mode 0755; set to 0700"},
      {"ours, 0777 with the sticky bit",
       [](const fs::path& name, const fs::path&) {
         mkdir(name.c_str(), 0700);
         chmod(name.c_str(), 01777);
       },
       false, false, "had mode 0777; set to 0700"},
      {"a file", [](const fs::path& name, const fs::path&) { std::ofstream(name) << "planted"; }, false, true,
       "is not a folder"},
      {"a link to a private folder",
       [](const fs::path& name, const fs::path& elsewhere) {
         mkdir(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, name);
       },
       false, true, "is a symbolic link"},
      {"a dangling link",
       [](const fs::path& name, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, name); }, false,
       true, "is a symbolic link"},
      {"someone else's folder, 0777",
       [](const fs::path& name, const fs::path&) {
         mkdir(name.c_str(), 0700);
         chmod(name.c_str(), 0777);
       },
       true, true, "belongs to user " + userName(geteuid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir temp;
    fs::path name = temp.path() / "parlet-1000";
    fs::path elsewhere = temp.path() / "elsewhere";
    c.make(name, elsewhere);
    struct stat before {};
    lstat(name.c_str(), &before);
    OwnerCheck othersOwn = [](uid_t) { return false; };
    PrivateFolder claimed = claimPrivateFolder(name, c.ownedByOthers ? othersOwn : OwnerCheck());

    if (c.noteContains.empty()) {
      EXPECT_EQ(claimed.note, "");
    } else {
      EXPECT_NE(claimed.note.find(name.string() + " " + c.noteContains), std::string::npos) << claimed.note;
    }
    if (!c.standsIn) {
      EXPECT_EQ(claimed.path, name);
      EXPECT_EQ(permissions(name), 0700u);
      continue;
    }
    // A fresh private folder "<name>-XXXXXX"; the taken name is left as it was.
    EXPECT_EQ(claimed.path.parent_path(), temp.path());
    EXPECT_EQ(claimed.path.filename().string().size(), name.filename().string().size() + 7);
    EXPECT_EQ(claimed.path.string().rfind(name.string() + "-", 0), 0u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(claimed.path)));
    EXPECT_EQ(permissions(claimed.path), 0700u);
    EXPECT_NE(claimed.note.find("using " + claimed.path.string()), std::string::npos) << claimed.note;
    struct stat after {};
    lstat(name.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (fs::exists(elsewhere)) {
      EXPECT_EQ(permissions(elsewhere), 0700u);
    }
    // A later start's claim finds the stand-in again, where it is the user's, instead of leaving one
    // more behind at each start.
    const PrivateFolder again = claimPrivateFolder(name, c.ownedByOthers ? othersOwn : OwnerCheck());
    if (c.ownedByOthers) {
      EXPECT_NE(again.path, claimed.path) << "a folder the owner check refuses was used";
    } else {
      EXPECT_EQ(again.path, claimed.path);
      EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), fs::exists(elsewhere) ? 3 : 2);
    }
  }
}

TEST(FoldersTest, AFolderOfAnotherUserIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root; the owner check is tested above";
  testsupport::TempDir temp;
  fs::path name = temp.path() / "parlet-1000";
  ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
  ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
  PrivateFolder claimed = claimPrivateFolder(name);
  EXPECT_NE(claimed.path, name);
  EXPECT_NE(claimed.note.find("belongs to user " + userName(65534)), std::string::npos) << claimed.note;
  EXPECT_EQ(permissions(name), 0755u);
}

TEST(FoldersTest, ClaimingUnderAMissingFolderFails) {
  testsupport::TempDir temp;
  EXPECT_THROW(claimPrivateFolder(temp.path() / "missing" / "parlet"), FolderError);
}

// A tree of ours made this user's alone again, each rule on its own: a file others may write is
// made again, not closed in place (a descriptor they kept would go on writing into it); everything
// in a folder others could write to goes (a file of ours renamed there over another of the same
// size looks untouched), as everything does below such a folder higher up; the rest stays.
TEST(FoldersTest, ReclaimingATreeRemovesWhatOthersCouldHaveWrittenAndKeepsTheRest) {
  struct Case {
    const char* what;
    bool exposed;
    mode_t folder, file;  // of tok/ and tok/vocab.txt; tok/sub/merges.txt is 0644 in a 0755 folder
    std::vector<std::string> removed;
    std::size_t closed;
  };
  const Case cases[] = {
      {"closed to others", false, 0755, 0644, {}, 0},
      {"a file others may write", false, 0755, 0666, {"tok/vocab.txt"}, 0},
      {"a folder others may write to", false, 0777, 0644, {"tok/sub", "tok/vocab.txt"}, 1},
      {"below a folder that was open to others", true, 0755, 0644, {"tok"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir temp;
    const fs::path tree = temp.path() / "repo", tok = tree / "tok";
    fs::create_directories(tok / "sub");
    std::ofstream(tok / "vocab.txt") << "a\nb\n";
    std::ofstream(tok / "sub" / "merges.txt") << "a b\n";
    ASSERT_EQ(chmod(tree.c_str(), 0700), 0);
    ASSERT_EQ(chmod((tok / "sub").c_str(), 0755), 0);
    ASSERT_EQ(chmod((tok / "sub" / "merges.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(tok.c_str(), c.folder), 0);
    ASSERT_EQ(chmod((tok / "vocab.txt").c_str(), c.file), 0);

    const TreeReclaim reclaimed = reclaimTree(tree, c.exposed);
    std::vector<std::string> removed;
    for (const fs::path& path : reclaimed.removed) removed.push_back(fs::relative(path, tree).string());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(reclaimed.closed, c.closed);
    EXPECT_FALSE(reclaimed.refusal) << *reclaimed.refusal;
    for (const char* name : {"tok", "tok/vocab.txt", "tok/sub/merges.txt"}) {
      const bool gone = std::any_of(removed.begin(), removed.end(), [&](const std::string& r) {
        return name == r || std::string(name).starts_with(r + "/");
      });
      EXPECT_EQ(fs::exists(tree / name), !gone) << name;
    }
    if (fs::exists(tok)) {
      EXPECT_EQ(permissions(tok), c.folder & 0755);
    }
  }
}

TEST(FoldersTest, PrivateTemporaryDirectoryKeepsItsStandInAndLeavesNotesForTheLog) {
  testsupport::TempDir temp;
  EnvironmentGuard env;
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  env.set("TMPDIR", temp.path().string());
  fs::path name = temp.path() / ("parlet-" + std::to_string(geteuid()));
  std::ofstream(name) << "planted";
  takePrivateFolderNotes();

  fs::path standIn = privateTemporaryDirectory();
  EXPECT_NE(standIn, name);
  auto notes = takePrivateFolderNotes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(name.string() + " is not a folder; using " + standIn.string()), std::string::npos);
  EXPECT_EQ(privateTemporaryDirectory(), standIn);  // the same folder for the rest of the process
  EXPECT_TRUE(takePrivateFolderNotes().empty());

  chmod(standIn.c_str(), 0711);
  EXPECT_EQ(privateTemporaryDirectory(), standIn);
  EXPECT_EQ(permissions(standIn), 0700u);
  EXPECT_EQ(takePrivateFolderNotes().size(), 1u);

  fs::remove(standIn);  // removed by a cleaner: another stand-in follows
  fs::path next = privateTemporaryDirectory();
  EXPECT_NE(next, standIn);
  EXPECT_NE(next, name);
  EXPECT_EQ(readText(name), "planted");
  EXPECT_EQ(takePrivateFolderNotes().size(), 2u);  // the old stand-in is gone; the new one stands in
}

TEST(FoldersTest, OpenNoFollowCreatesFilesAndRefusesSymlinks) {
  testsupport::TempDir temp;
  fs::path file = temp.path() / "log.txt";
  writeFileNoFollow(file, "one\n");
  writeFileNoFollow(file, "two\n", /*append=*/true);
  EXPECT_EQ(permissions(file), 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one\ntwo\n");

  fs::path target = temp.path() / "target.txt";
  writeFileNoFollow(target, "secret");
  fs::path link = temp.path() / "link.txt";
  fs::create_symlink(target, link);
  try {
    openNoFollow(link, O_WRONLY | O_TRUNC);
    FAIL() << "a symbolic link was followed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ELOOP);
    EXPECT_NE(std::string(error.what()).find(link.string()), std::string::npos);
  }
  EXPECT_THROW(writeFileNoFollow(link, "x"), std::system_error);
  EXPECT_EQ(fs::file_size(target), 6u);  // the link's target is untouched
}

// The data folder gets the private folder's check: ours and too open is repaired (a note for
// the log), a link of ours to a folder of ours that no one else may write (a dotfiles manager's) is
// followed and its folder left as it is, anything else at its name is refused, named in the error
// and left as it was.
TEST(FoldersTest, DataFolderIsOursAndPrivateOrRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& name, const fs::path& elsewhere)> make;
    std::string refusal;  // empty: used; "@" stands for the folder elsewhere
    bool note;
  };
  auto linkTo = [](mode_t mode, bool givenAway) {
    return [=](const fs::path& name, const fs::path& elsewhere) {
      fs::create_directories(elsewhere);
      chmod(elsewhere.c_str(), mode);
      if (givenAway) {
        ASSERT_EQ(chown(elsewhere.c_str(), 65534, 65534), 0);
      }
      fs::create_directories(name.parent_path());
      fs::create_directory_symlink(elsewhere, name);
    };
  };
  const std::vector<Case> cases = {
      {"missing, with its parent", [](const fs::path&, const fs::path&) {}, "", false},
      {"ours, 0700", [](const fs::path& name, const fs::path&) { fs::create_directories(name); chmod(name.c_str(), 0700); },
       "", false},
      {"ours, 0755", [](const fs::path& name, const fs::path&) { fs::create_directories(name); chmod(name.c_str(), 0755); },
       "", true},
      {"a link of ours to a folder of ours, 0755", linkTo(0755, false), "", false},
      {"a link of ours to a folder of ours, 0777", linkTo(0777, false),
       "is a symbolic link to @, which other users may write to (mode 0777; `chmod go-w @` closes it)", false},
      {"a dangling link",
       [](const fs::path& name, const fs::path& elsewhere) {
         fs::create_directories(name.parent_path());
         fs::create_directory_symlink(elsewhere, name);
       },
       "is a symbolic link to a folder that is not there", false},
      {"a file",
       [](const fs::path& name, const fs::path&) {
         fs::create_directories(name.parent_path());
         std::ofstream(name) << "planted";
       },
       "is not a folder", false},
      {"someone else's", [](const fs::path& name, const fs::path&) {
         fs::create_directories(name);
         chmod(name.c_str(), 0755);
         if (geteuid() == 0) {
           ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
         }
       },
       "belongs to user nobody", false},
      {"someone else's, through a link of ours", linkTo(0755, true), "is a symbolic link to @, which belongs to user nobody",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what).starts_with("someone else's") && geteuid() != 0) continue;  // giving a folder away needs root
    testsupport::TempDir temp;
    EnvironmentGuard env;
    env.set("XDG_DATA_HOME", (temp.path() / "data").string());
    const fs::path name = temp.path() / "data" / "Parlet";
    const fs::path elsewhere = temp.path() / "dotfiles" / "Parlet";
    c.make(name, elsewhere);
    const bool linked = fs::is_symlink(name);
    struct stat before {};
    const bool existed = lstat(linked ? elsewhere.c_str() : name.c_str(), &before) == 0;
    takePrivateFolderNotes();
    if (c.refusal.empty()) {
      EXPECT_EQ(applicationDataDirectory(), linked ? elsewhere : name);
      if (linked) {
        EXPECT_EQ(permissions(elsewhere), before.st_mode & 07777) << "a folder reached through a link is never changed";
      } else {
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(name)));
        EXPECT_EQ(permissions(name), 0700u);
      }
      auto notes = takePrivateFolderNotes();
      ASSERT_EQ(notes.size(), c.note ? 1u : 0u);
      if (c.note) {
        EXPECT_NE(notes[0].find(name.string() + " had mode 0755; set to 0700"), std::string::npos) << notes[0];
      }
      continue;
    }
    std::string refusal = c.refusal;
    for (std::size_t at; (at = refusal.find('@')) != std::string::npos;) refusal.replace(at, 1, elsewhere.string());
    try {
      applicationDataDirectory();
      FAIL() << "the folder was used";
    } catch (const FolderError& e) {
      EXPECT_EQ(std::string(e.what()), "Data folder " + name.string() + " " + refusal + "; it is not used");
    }
    struct stat after {};
    if (!existed) continue;  // a link to nothing: nothing was made there
    ASSERT_EQ(lstat(linked ? elsewhere.c_str() : name.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

TEST(FoldersTest, XdgFoldersUseTheirVariablesOrHomeDefaults) {
  struct Case {
    std::optional<std::string> dataHome, configHome, cacheHome;
    fs::path support, settings, cache;
  };
  const Case cases[] = {
      {"/data", "/config", "/cache", "/data", "/config/Parlet", "/cache"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u/.local/share", "/home/u/.config/Parlet", "/home/u/.cache"},
      {"relative", "", "relative", "/home/u/.local/share", "/home/u/.config/Parlet", "/home/u/.cache"},  // not absolute: ignored
  };
  for (const auto& c : cases) {
    EnvironmentGuard env;
    env.set("HOME", "/home/u");
    env.set("XDG_DATA_HOME", c.dataHome);
    env.set("XDG_CONFIG_HOME", c.configHome);
    env.set("XDG_CACHE_HOME", c.cacheHome);
    EXPECT_EQ(applicationSupportDirectory(), c.support);
    EXPECT_EQ(settingsDirectory(), c.settings);
    EXPECT_EQ(cacheDirectory(), c.cache);
  }
}

// The check shared by the data, settings and model cache folders: a folder closed to others'
// writing keeps its mode, an open one of ours is closed (with a note), a link or another user's is
// refused and left as it was.
TEST(FoldersTest, InspectingAFolderOfOursClosesItOrRefusesIt) {
  struct Case {
    const char* what;
    mode_t closedTo;
    std::function<void(const fs::path& name, const fs::path& elsewhere)> make;
    bool usable;
    const char* note;  // part of the note; none: no note
    mode_t after;      // the folder's mode afterwards (the link's target's for a link)
  };
  auto folderWithMode = [](mode_t mode) {
    return [mode](const fs::path& name, const fs::path&) {
      fs::create_directories(name);
      chmod(name.c_str(), mode);
    };
  };
  const Case cases[] = {
      {"ours, 0755, closed to writing", 022, folderWithMode(0755), true, nullptr, 0755},
      {"ours, 0777, closed to writing", 022, folderWithMode(0777), true, "had mode 0777; set to 0755", 0755},
      {"ours, 0775, private", 077, folderWithMode(0775), true, "had mode 0775; set to 0700", 0700},
      {"a link to a folder of ours, open to all", 022,
       [](const fs::path& name, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         chmod(elsewhere.c_str(), 0777);
         fs::create_directory_symlink(elsewhere, name);
       },
       false, "is a symbolic link", 0777},
      {"someone else's, open to all", 022,
       [](const fs::path& name, const fs::path&) {
         fs::create_directories(name);
         chmod(name.c_str(), 0777);
         ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
       },
       false, "belongs to user nobody", 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what).starts_with("someone else's") && geteuid() != 0) continue;  // giving a folder away needs root
    testsupport::TempDir temp;
    const fs::path name = temp.path() / "folder";
    c.make(name, temp.path() / "elsewhere");
    const FolderInspection found = inspectOwnFolder(name, c.closedTo);
    EXPECT_EQ(found.usable, c.usable);
    if (c.note) {
      EXPECT_NE(found.note.find(c.note), std::string::npos) << found.note;
    } else {
      EXPECT_EQ(found.note, "");
    }
    const fs::path target = fs::is_symlink(name) ? temp.path() / "elsewhere" : name;
    EXPECT_EQ(permissions(target), c.after);
  }
}

// A folder moved elsewhere and linked back (a cache on a bigger disk): a link counts by the folder
// it finally leads to, which must be ours and closed to others' writing already (a folder reached
// through a link is never changed); a link turned elsewhere while it is checked is refused.
TEST(FoldersTest, ALinkIsJudgedByTheFolderItLeadsTo) {
  struct Case {
    const char* what;
    // Makes the link at `name`; returns the folder or file it leads to.
    std::function<fs::path(const fs::path& name, const fs::path& elsewhere)> make;
    const char* refusal;  // part of the note; none: usable, with the target as the folder to use
    mode_t after;         // the target's mode afterwards; 0: not looked at
  };
  auto linkTo = [](mode_t mode) {
    return [mode](const fs::path& name, const fs::path& elsewhere) {
      fs::create_directories(elsewhere);
      chmod(elsewhere.c_str(), mode);
      fs::create_directory_symlink(elsewhere, name);
      return elsewhere;
    };
  };
  const std::string someoneElse = userName(geteuid() == 0 ? 65534 : 0);
  const Case cases[] = {
      {"a link to a folder of ours, 0755", linkTo(0755), nullptr, 0755},
      {"a link to a private folder of ours", linkTo(0700), nullptr, 0700},
      {"a link to a link to a folder of ours",
       [](const fs::path& name, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         chmod(elsewhere.c_str(), 0755);
         fs::create_directory_symlink(elsewhere, elsewhere.parent_path() / "hop");
         fs::create_directory_symlink(elsewhere.parent_path() / "hop", name);
         return elsewhere;
       },
       nullptr, 0755},
      {"a link to a folder open to all", linkTo(0777), "which other users may write to (mode 0777; `chmod go-w", 0777},
      {"a link to a folder only its private group may write to", linkTo(0775), nullptr, 0775},
      // Root's folder for an ordinary user, another user's for root.
      {"a link to someone else's folder",
       [](const fs::path& name, const fs::path& elsewhere) {
         fs::path target = "/";
         if (geteuid() == 0) {
           fs::create_directories(elsewhere);
           chmod(elsewhere.c_str(), 0755);
           EXPECT_EQ(chown(elsewhere.c_str(), 65534, 65534), 0);
           target = elsewhere;
         }
         fs::create_directory_symlink(target, name);
         return target;
       },
       "which belongs to user", 0},
      {"a dangling link",
       [](const fs::path& name, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, name);
         return elsewhere;
       },
       "is a symbolic link to a folder that is not there", 0},
      {"a link to a file",
       [](const fs::path& name, const fs::path& elsewhere) {
         std::ofstream(elsewhere) << "planted";
         chmod(elsewhere.c_str(), 0644);
         fs::create_symlink(elsewhere, name);
         return elsewhere;
       },
       "which is not a folder", 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir temp;
    const fs::path name = temp.path() / "huggingface";
    const fs::path target = c.make(name, temp.path() / "bigdisk");
    const LinkedFolderInspection found = inspectOwnFolderOrLink(name, 022);
    if (!c.refusal) {
      EXPECT_TRUE(found.usable) << found.note;
      EXPECT_EQ(found.note, "");
      EXPECT_EQ(found.target, fs::canonical(target));
      struct stat held {}, there {};
      ASSERT_EQ(fstat(found.folder.get(), &held), 0) << "the folder checked is handed over open";
      ASSERT_EQ(stat(target.c_str(), &there), 0);
      EXPECT_EQ(held.st_ino, there.st_ino);
    } else {
      EXPECT_FALSE(found.usable);
      EXPECT_NE(found.note.find(c.refusal), std::string::npos) << found.note;
      if (std::string(c.what) == "a link to someone else's folder") {
        EXPECT_NE(found.note.find("which belongs to user " + someoneElse), std::string::npos) << found.note;
      }
      EXPECT_EQ(found.target, fs::path());
      EXPECT_FALSE(found.folder);
    }
    if (c.after) {
      EXPECT_EQ(permissions(target), c.after);
    }
    EXPECT_TRUE(fs::is_symlink(name)) << "the link is left as it was";
  }
}

// Whoever may move a folder on the way to where a link leads can put a folder of theirs in the
// place just checked: a link into a folder that others may write to (unless it is sticky, as /tmp
// is) or that belongs to another user is refused; so is a folder reached through such a link
// further up (~/.cache moved), also one that is not made yet.
TEST(FoldersTest, ALinkIsRefusedWhereSomeoneElseCouldMoveTheFolderItLeadsTo) {
  struct Holder {
    mode_t mode;            // of the folder that holds the moved cache
    bool othersOwnIt;       // it belongs to another user (giving it away needs root)
    const char* refusal;    // after "<holder>, which ": none: the moved cache is used
  };
  const Holder holders[] = {
      {0755, false, nullptr},
      {01777, false, nullptr},
      {0777, false, "other users may write to (mode 0777; `chmod go-w"},
      {0775, false, nullptr},  // its group holds this user alone
      {0755, true, "belongs to user nobody"},
  };
  enum class Way { linkToTheCache, linkAbove, linkAboveNotMadeYet };
  for (const Holder& h : holders) {
    if (h.othersOwnIt && geteuid() != 0) continue;
    for (const Way way : {Way::linkToTheCache, Way::linkAbove, Way::linkAboveNotMadeYet}) {
      SCOPED_TRACE(std::to_string(h.mode) + (h.othersOwnIt ? " of another user, way " : ", way ") +
                   std::to_string(static_cast<int>(way)));
      testsupport::TempDir temp;
      const fs::path holder = temp.path() / "bigdisk";
      fs::create_directories(holder / "cache");
      chmod((holder / "cache").c_str(), 0755);
      fs::create_directories(temp.path() / "home");
      fs::path name;
      if (way == Way::linkToTheCache) {
        name = temp.path() / "home" / "huggingface";
        fs::create_directory_symlink(holder / "cache", name);
      } else {
        fs::create_directory_symlink(holder, temp.path() / "home" / ".cache");
        name = temp.path() / "home" / ".cache" / (way == Way::linkAbove ? "cache" : "huggingface");
      }
      chmod(holder.c_str(), h.mode);
      if (h.othersOwnIt) {
        ASSERT_EQ(chown(holder.c_str(), 65534, 65534), 0);
      }
      const fs::path real = fs::canonical(holder) / name.filename();
      bool usable;
      std::string note;
      fs::path usedAt;
      if (way == Way::linkAboveNotMadeYet) {
        const WayInspection found = inspectWayTo(name);
        usable = found.usable, note = found.note, usedAt = found.real;
      } else {
        const LinkedFolderInspection found = inspectOwnFolderOrLink(name);
        usable = found.usable, note = found.note, usedAt = found.target;
      }
      if (!h.refusal) {
        EXPECT_TRUE(usable) << note;
        EXPECT_EQ(usedAt, way == Way::linkToTheCache ? fs::canonical(holder / "cache") : real);
      } else {
        EXPECT_FALSE(usable);
        EXPECT_NE(note.find(fs::canonical(holder).string() + ", which " + h.refusal), std::string::npos) << note;
        EXPECT_EQ(usedAt, fs::path());
      }
      EXPECT_EQ(permissions(holder), h.mode) << "a folder on the way is never changed";
    }
  }
}

// Without a link too, a folder that someone else could move on the way to where the cache is to be
// made is refused (a squatted /scratch/$USER); a sticky one is not.
TEST(FoldersTest, AWayWithoutLinksIsCheckedFromTheRoot) {
  struct Case {
    mode_t mode;
    const char* refusal;  // none: the way is taken as it is
  };
  const Case cases[] = {{0755, nullptr},
                        {01777, nullptr},
                        {0775, nullptr},  // its group holds this user alone
                        {0777, "which other users may write to (mode 0777; `chmod go-w "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    testsupport::TempDir temp;
    const fs::path shared = temp.path() / "shared";
    fs::create_directories(shared);
    chmod(shared.c_str(), c.mode);
    const WayInspection found = inspectWayTo(shared / "not-made" / "cache");
    if (!c.refusal) {
      EXPECT_TRUE(found.usable) << found.note;
      EXPECT_EQ(found.real, shared / "not-made" / "cache");
      continue;
    }
    EXPECT_FALSE(found.usable);
    EXPECT_EQ(found.note, "lies in " + shared.string() + ", " + c.refusal + shared.string() + "` closes it)");
    fs::create_directories(shared / "cache");
    EXPECT_FALSE(inspectOwnFolderOrLink(shared / "cache").usable) << "the same for a folder that exists";
  }
}

// Real second users: a folder above the cache that belongs to one, or that the group shared with
// one may write to (umask 002 with a shared primary group), is refused with how to close it; a
// link one of them made is not followed, wherever it leads.
TEST(FoldersTest, AnotherUsersFolderGroupOrLinkOnTheWayIsRefused) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  testsupport::TempDir temp;
  chmod(temp.path().c_str(), 0755);  // the other user passes through
  const fs::path scratch = temp.path() / "scratch";
  fs::create_directories(scratch);

  ASSERT_EQ(chown(scratch.c_str(), other.uid(), other.gid()), 0);
  chmod(scratch.c_str(), 0755);
  WayInspection found = inspectWayTo(scratch / "huggingface");
  EXPECT_FALSE(found.usable);
  EXPECT_EQ(found.note, "lies in " + scratch.string() + ", which belongs to user " + other.name());

  ASSERT_EQ(chown(scratch.c_str(), 0, other.gid()), 0);
  chmod(scratch.c_str(), 0775);
  found = inspectWayTo(scratch / "huggingface");
  EXPECT_FALSE(found.usable);
  EXPECT_EQ(found.note, "lies in " + scratch.string() + ", which other users may write to (mode 0775; `chmod g-w " +
                            scratch.string() + "` closes it)");

  // A link to this user's own folder, made by the other user in a sticky folder, or by this user in
  // a folder others may write to: either could lead anywhere this user may write.
  chmod(scratch.c_str(), 01777);
  const fs::path home = temp.path() / "home";
  fs::create_directories(home);
  ASSERT_TRUE(other.run([&] { return symlink(home.c_str(), (scratch / "huggingface").c_str()) == 0; }));
  LinkedFolderInspection linked = inspectOwnFolderOrLink(scratch / "huggingface");
  EXPECT_FALSE(linked.usable);
  EXPECT_EQ(linked.note, "is a symbolic link made by user " + other.name());
  fs::remove(scratch / "huggingface");
  chmod(scratch.c_str(), 0777);
  fs::create_directory_symlink(home, scratch / "huggingface");
  linked = inspectOwnFolderOrLink(scratch / "huggingface");
  EXPECT_FALSE(linked.usable);
  EXPECT_EQ(linked.note, "is a symbolic link in " + scratch.string() + ", which other users may write to (mode 0777; `chmod go-w " +
                             scratch.string() + "` closes it)");
}

// An access list can let another user write where the mode does not show it (the group bits show
// the list's mask): a named entry for another user, or for a group that holds one, that the mask
// lets write is refused like a mode open to others, on any folder above the cache and on the folder
// a link leads to, with the command that closes it, which does. An entry the mask takes write from,
// a read-only entry, a group of this user alone and a sticky folder are no way in. The cache itself,
// being ours, is closed instead.
TEST(FoldersTest, AnAccessListThatLetsAnotherUserWriteIsRefusedWhereTheModeWouldBe) {
  testsupport::TempDir temp;
  const testsupport::AccessLists acl(temp.path());
  if (!acl.available()) GTEST_SKIP() << acl.why();
  const auto other = testsupport::anotherUser();
  const auto shared = testsupport::groupHoldingAnotherUser();
  if (!other || !shared) GTEST_SKIP() << "this system has no other user, or no group that holds one";
  struct group* sharedEntry = getgrgid(*shared);
  ASSERT_NE(sharedEntry, nullptr);
  const std::string sharedName = sharedEntry->gr_name;
  const std::string otherName = userName(*other);

  enum class At { home, holder, stickyHolder, linkTarget, aboveLinkTarget };
  struct Case {
    At at;
    std::string entry;
    const char* refusal;  // "user" or "group": refused, naming that entry; none: used
  };
  const std::string u = "u:" + otherName, g = "g:" + sharedName;
  const Case cases[] = {
      {At::home, u + ":rwx", "user"},
      {At::holder, u + ":rwx", "user"},
      {At::holder, g + ":rwx", "group"},
      {At::linkTarget, u + ":rwx", "user"},
      {At::linkTarget, g + ":rwx", "group"},
      {At::aboveLinkTarget, g + ":rwx", "group"},
      {At::home, u + ":rwx,m::r-x", nullptr},  // the mask takes the write
      {At::holder, u + ":r-x", nullptr},
      {At::linkTarget, "g:" + std::to_string(getegid()) + ":rwx", nullptr},  // this user's own group
      {At::stickyHolder, u + ":rwx", nullptr},
  };
  for (const Case& c : cases) {
    for (const bool made : {true, false}) {
      const bool linked = c.at == At::linkTarget || c.at == At::aboveLinkTarget;
      if (linked && !made) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(c.at)) + " " + c.entry + (made ? "" : ", cache not made yet"));
      testsupport::TempDir root;
      const fs::path home = root.path() / "home", holder = home / ".cache", cache = holder / "huggingface";
      const fs::path bigdisk = root.path() / "bigdisk", moved = bigdisk / "hf";
      fs::create_directories(holder);
      fs::create_directories(moved);
      for (const fs::path& folder : {home, holder, bigdisk, moved}) chmod(folder.c_str(), 0755);
      if (linked) {
        fs::create_directory_symlink(moved, cache);
      } else if (made) {
        fs::create_directories(cache);
      }
      if (c.at == At::stickyHolder) chmod(holder.c_str(), 01777);
      const fs::path listed = c.at == At::home ? home
                            : c.at == At::linkTarget ? moved
                            : c.at == At::aboveLinkTarget ? bigdisk
                                                          : holder;
      ASSERT_TRUE(acl.set(listed, c.entry));
      auto look = [&] {
        if (made) {
          LinkedFolderInspection found = inspectOwnFolderOrLink(cache);
          return WayInspection{found.usable, found.note, found.target, {}, {}, {}};
        }
        return inspectWayTo(cache);
      };
      const WayInspection found = look();
      if (!c.refusal) {
        EXPECT_TRUE(found.usable) << found.note;
        continue;
      }
      const std::string name = std::string(c.refusal) == "user" ? otherName : sharedName;
      const std::string who = std::string(c.refusal) == "user" ? "user " + name : "the group " + name + ", which holds other users,";
      const std::string advice = std::string("setfacl -x ") + (std::string(c.refusal) == "user" ? "u:" : "g:") + name + " " +
                                 fs::canonical(listed).string();
      EXPECT_FALSE(found.usable);
      EXPECT_NE(found.note.find(fs::canonical(listed).string() + ", which " + who +
                                " may write to through its access list (`" + advice + "` closes it)"),
                std::string::npos)
          << found.note;
      ASSERT_TRUE(testsupport::AccessLists::run(advice));
      EXPECT_TRUE(look().usable) << "the command the note names closes the folder";
    }
  }

  // The cache itself is ours: what its list lets others write is closed through the mask.
  const fs::path cache = temp.path() / "huggingface";
  fs::create_directories(cache);
  chmod(cache.c_str(), 0755);
  ASSERT_TRUE(acl.set(cache, "u:" + otherName + ":rwx"));
  const LinkedFolderInspection found = inspectOwnFolderOrLink(cache);
  EXPECT_TRUE(found.usable) << found.note;
  EXPECT_NE(found.note.find("had mode 0775; set to 0755"), std::string::npos) << found.note;
  const auto listed = testsupport::runProgram({"/usr/bin/getfacl", "-cp", cache.string()});
  EXPECT_NE(listed.out.find("user:" + otherName + ":rwx\t#effective:r-x"), std::string::npos) << listed.out;
}

// A link on the way to the cache must be one this user (or root) made: another user's link, in a
// folder open to them (a sticky one such as /tmp, where they may add a name but not move ours),
// may lead anywhere this user can write, and is not followed, whichever folder of the way it
// stands for (the home folder itself, or a folder inside it) and whether the cache is made yet.
TEST(FoldersTest, ALinkAnotherUserPlantedOnTheWayIsRefused) {
  testsupport::OtherUser other;
  if (!other.available()) GTEST_SKIP() << other.why();
  testsupport::TempDir temp;
  chmod(temp.path().c_str(), 0755);  // the other user passes through
  const fs::path sticky = temp.path() / "tmp", home = temp.path() / "home";
  fs::create_directories(sticky);
  fs::create_directories(home / ".cache" / "huggingface");
  chmod(sticky.c_str(), 01777);
  chmod(home.c_str(), 0755);
  ASSERT_TRUE(other.run([&] {
    return symlink(home.c_str(), (sticky / "home").c_str()) == 0 &&
           symlink((home / ".cache").c_str(), (sticky / "cache").c_str()) == 0;
  }));
  ASSERT_EQ(symlink(home.c_str(), (sticky / "mine").c_str()), 0);
  const std::string planted = " a symbolic link made by user " + other.name();
  struct Case {
    fs::path cache;
    std::string note;  // empty: used
  };
  const Case cases[] = {
      {sticky / "home" / ".cache" / "huggingface", "is reached through " + (sticky / "home").string() + "," + planted},
      {sticky / "home" / ".cache" / "not-made", "is reached through " + (sticky / "home").string() + "," + planted},
      {sticky / "cache" / "huggingface", "is reached through " + (sticky / "cache").string() + "," + planted},
      {sticky / "mine" / ".cache" / "huggingface", ""},
      {sticky / "mine" / ".cache" / "not-made", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache);
    const bool made = c.cache.filename() != "not-made";
    const std::string note = made ? inspectOwnFolderOrLink(c.cache).note : inspectWayTo(c.cache).note;
    EXPECT_EQ(note, c.note);
  }
}

// The check of the folders above the cache, wherever the folder at fault stands: directly above
// the cache, further up, or above the folder a link leads to; for a cache that is there and one
// not made yet. A folder whose mode lets others write is refused with how to close it; a sticky
// one, and one only its private group may write to, are not.
TEST(FoldersTest, EveryFolderAboveTheCacheIsChecked) {
  enum class At { parent, grandparent, aboveLinkTarget };
  struct Case {
    mode_t mode;
    const char* refusal;  // after "<folder>, which ": none: used
  };
  const Case modes[] = {
      {0777, "other users may write to (mode 0777; `chmod go-w "},
      {0757, "other users may write to (mode 0757; `chmod go-w "},
      {01777, nullptr},
      {0775, nullptr},  // its group holds this user alone
  };
  for (const At at : {At::parent, At::grandparent, At::aboveLinkTarget}) {
    for (const Case& c : modes) {
      for (const bool made : {true, false}) {
        if (at == At::aboveLinkTarget && !made) continue;
        SCOPED_TRACE(std::to_string(static_cast<int>(at)) + ", mode " + std::to_string(c.mode) + (made ? "" : ", not made"));
        testsupport::TempDir temp;
        const fs::path grandparent = temp.path() / "home", parent = grandparent / ".cache", cache = parent / "huggingface";
        const fs::path moved = temp.path() / "disk" / "hf";
        fs::create_directories(parent);
        fs::create_directories(moved);
        for (const fs::path& folder : {grandparent, parent, moved.parent_path(), moved}) chmod(folder.c_str(), 0755);
        if (at == At::aboveLinkTarget) fs::create_directory_symlink(moved, cache);
        else if (made) fs::create_directories(cache);
        const fs::path open = at == At::parent ? parent : at == At::grandparent ? grandparent : moved.parent_path();
        chmod(open.c_str(), c.mode);
        const std::string note = made ? inspectOwnFolderOrLink(cache).note : inspectWayTo(cache).note;
        const bool usable = made ? inspectOwnFolderOrLink(cache).usable : inspectWayTo(cache).usable;
        if (!c.refusal) {
          EXPECT_TRUE(usable) << note;
          continue;
        }
        EXPECT_FALSE(usable);
        EXPECT_NE(note.find(open.string() + ", which " + c.refusal + open.string() + "` closes it)"), std::string::npos)
            << note;
        EXPECT_EQ(permissions(open), c.mode) << "a folder on the way is never changed";
      }
    }
  }
}

// A folder moved to a disk that is not mounted leaves a link to nothing above the cache: said as
// such, not as a failure to make folders.
TEST(FoldersTest, AWayThroughALinkToNothingSaysSo) {
  testsupport::TempDir temp;
  fs::create_directory_symlink(temp.path() / "unmounted" / "cache", temp.path() / ".cache");
  const WayInspection found = inspectWayTo(temp.path() / ".cache" / "huggingface");
  EXPECT_FALSE(found.usable);
  EXPECT_EQ(found.note, "lies in " + (temp.path() / ".cache").string() +
                            ", which is a symbolic link to a folder that is not there");
}

TEST(FoldersTest, AFolderThatIsNoLinkIsCheckedAsAFolderOfOurs) {
  testsupport::TempDir temp;
  const fs::path name = temp.path() / "huggingface";
  fs::create_directories(name);
  chmod(name.c_str(), 0777);
  const LinkedFolderInspection found = inspectOwnFolderOrLink(name, 022);
  EXPECT_TRUE(found.usable);
  EXPECT_NE(found.note.find("had mode 0777; set to 0755"), std::string::npos) << found.note;
  EXPECT_EQ(found.target, name);
  EXPECT_EQ(permissions(name), 0755u);
}

// A link turned elsewhere while it is checked (by someone racing the check) never hands over the
// folder it was turned to: whenever the turn comes, between any two looks of the check, the result
// is the folder first linked (which was checked), or a refusal. The folder it is turned to is open
// to all, so that following it unchecked would be accepted nowhere else.
TEST(FoldersTest, ALinkTurnedElsewhereWhileItIsCheckedIsRefused) {
  bool refusedAsChanged = false;
  for (int turnAt = 1;; ++turnAt) {
    SCOPED_TRACE("turned at look " + std::to_string(turnAt));
    testsupport::TempDir temp;
    const fs::path name = temp.path() / "huggingface";
    const fs::path ours = temp.path() / "bigdisk";
    const fs::path planted = temp.path() / "planted";
    fs::create_directories(ours);
    fs::create_directories(planted);
    chmod(ours.c_str(), 0755);
    chmod(planted.c_str(), 0777);
    fs::create_directory_symlink(ours, name);
    int looks = 0;
    const OwnerCheck turnDuringTheCheck = [&](uid_t owner) {
      if (++looks == turnAt) {
        fs::remove(name);
        fs::create_directory_symlink(planted, name);
      }
      return owner == geteuid();
    };
    const LinkedFolderInspection found = inspectOwnFolderOrLink(name, 022, turnDuringTheCheck);
    if (found.usable) {
      EXPECT_EQ(found.target, fs::canonical(ours));
      struct stat held {}, checked {};
      ASSERT_EQ(fstat(found.folder.get(), &held), 0);
      ASSERT_EQ(stat(ours.c_str(), &checked), 0);
      EXPECT_EQ(held.st_ino, checked.st_ino);
    } else {
      EXPECT_EQ(found.target, fs::path());
      refusedAsChanged |= found.note == "is a symbolic link that changed while it was checked";
      EXPECT_TRUE(found.note == "is a symbolic link that changed while it was checked" ||
                  found.note.find("which other users may write to") != std::string::npos)
          << found.note;
    }
    if (looks < turnAt) break;  // the check ended before the turn: every moment was tried
  }
  EXPECT_TRUE(refusedAsChanged) << "a turn after the folder was checked goes unnoticed";
}

// A token file is this user's secret: a link, another owner or a mode others can read is named.
TEST(FoldersTest, AForeignOrReadableSecretFileIsNamed) {
  testsupport::TempDir temp;
  const fs::path file = temp.path() / "token";
  EXPECT_EQ(foreignFileProblem(file), std::nullopt) << "absent";
  std::ofstream(file) << "hf_secret";
  chmod(file.c_str(), 0600);
  EXPECT_EQ(foreignFileProblem(file), std::nullopt);
  chmod(file.c_str(), 0644);
  EXPECT_EQ(foreignFileProblem(file), "can be read by other users (mode 0644)");
  fs::create_symlink(file, temp.path() / "link");
  EXPECT_EQ(foreignFileProblem(temp.path() / "link"), "is a symbolic link");
  if (geteuid() == 0) {
    chmod(file.c_str(), 0600);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(foreignFileProblem(file), "belongs to user " + userName(65534));
  }
}

}  // namespace
}  // namespace platform::system
