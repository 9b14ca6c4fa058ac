// The settings file and the transcript archive against another user of the machine: a file that
// is not the user's, or that someone else may write to, is set aside and never read; the folder
// checked is the one read and written, whatever is put at its name once it was checked.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Parlet/core/TranscriptArchive.h"
#include "Parlet/core/UserSettings.h"
#include "testsupport/AccessLists.h"
#include "testsupport/Fixtures.h"
#include "testsupport/OtherUser.h"

namespace parlet {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string archiveOf(const std::string& text) {
  return R"([{"date":"2024-01-01T00:00:00Z","id":"00000000-0000-4000-8000-000000000001","text":")" + text + "\"}]";
}

// The settings or the archive: a file of each kind, what opening it reads, and a change written to it.
struct Kind {
  const char* name;  // the log's prefix
  const char* file;
  std::string ours, theirs;  // the file's text
  std::string oursRead;      // what opening it reads from `ours`
  // Opens the file at `url`, says what it read ("" for nothing), then writes "written" to it.
  std::function<std::string(const fs::path& url, const LogSink& log)> openReadAndWrite;
};

std::vector<Kind> kinds() {
  return {
      {"settings", "settings.json", R"({"TriggerKeyCode": 54})", R"({"TriggerKeyCode": 62})", "54",
       [](const fs::path& url, const LogSink& log) {
         JsonFileSettings settings(url, log);
         const auto code = settings.integer(UserSettings::triggerKeyCodeKey);
         settings.setValue("written", platform::json::Value(true));
         return code ? std::to_string(*code) : std::string();
       }},
      {"archive", "transcripts.json", archiveOf("ours"), archiveOf("theirs"), "ours",
       [](const fs::path& url, const LogSink& log) {
         TranscriptArchive archive(url, {{}, {}, log});
         std::string texts;
         for (const auto& entry : archive.entries()) texts += entry.text;
         archive.add("written");
         return texts;
       }},
  };
}

class UserDataFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(dir.path().c_str(), 0755); }  // another user passes through
  testsupport::TempDir dir;
};

// A file in the user's folder that another user renamed over theirs (the folder was open to a
// group holding them), or one of the user's that others may write to, by its mode or its access
// list: not read, set aside under the unreadable name with the log naming it and why, and the next
// write makes a file of the user's alone.
TEST_F(UserDataFilesTest, AFileThatIsNotTheUsersAloneIsSetAsideAndNeverRead) {
  testsupport::OtherUser other;
  const testsupport::AccessLists acl(dir.path());
  const auto another = testsupport::anotherUser();
  struct Case {
    const char* what;
    std::string skip;  // why the case cannot run here; empty: it runs
    std::string why;   // after the file's path in the log
    std::function<bool(const fs::path& file, const std::string& theirs)> make;
  };
  const Case cases[] = {
      {"theirs, renamed over the user's", other.available() ? "" : other.why(), "belongs to user " + other.name(),
       [&](const fs::path& file, const std::string& theirs) {
         ::chmod(file.parent_path().c_str(), 0777);  // as an older start left it open to them
         const bool renamed = other.run([&] {
           const fs::path made = file.parent_path() / "made-by-them";
           writeFile(made, theirs);
           return ::rename(made.c_str(), file.c_str()) == 0;
         });
         ::chmod(file.parent_path().c_str(), 0700);
         return renamed;
       }},
      {"the user's, open to all", "", "may be written by other users (mode 0666)",
       [](const fs::path& file, const std::string& theirs) {
         writeFile(file, theirs);
         return ::chmod(file.c_str(), 0666) == 0;
       }},
      {"the user's, an access-list entry letting another user write",
       !acl.available() ? acl.why() : another ? "" : "this system has no other user",
       "may be written by other users through its access list",
       [&](const fs::path& file, const std::string& theirs) {
         writeFile(file, theirs);
         ::chmod(file.c_str(), 0600);
         return acl.set(file, "u:" + std::to_string(another.value_or(0)) + ":rw");
       }},
  };
  for (const Kind& kind : kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.name) + ": " + c.what);
      if (!c.skip.empty()) {
        std::cout << "[ SKIPPED  ] " << kind.name << ", " << c.what << ": " << c.skip << "\n";
        continue;
      }
      const fs::path folder = dir.path() / kind.name / "Parlet", file = folder / kind.file;
      fs::create_directories(folder);
      ::chmod(folder.c_str(), 0700);
      writeFile(file, kind.ours);
      ::chmod(file.c_str(), 0600);
      ASSERT_TRUE(c.make(file, kind.theirs));
      std::vector<std::string> log;
      EXPECT_EQ(kind.openReadAndWrite(file, [&](const std::string& line) { log.push_back(line); }), "");
      const fs::path aside = file.string() + ".unreadable";
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log[0], std::string(kind.name) + ": " + file.string() + " " + c.why + "; it is not read, and is set aside as " +
                            aside.string());
      EXPECT_EQ(readFile(aside), kind.theirs);
      struct stat info {};
      ASSERT_EQ(::lstat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, ::geteuid());
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      EXPECT_THAT(readFile(file), ::testing::HasSubstr("written"));
      EXPECT_THAT(readFile(file), ::testing::Not(::testing::HasSubstr("TriggerKeyCode")));
      EXPECT_THAT(readFile(file), ::testing::Not(::testing::HasSubstr("theirs")));
      fs::remove_all(folder);
    }
  }
}

// Right after the folder is checked (and repaired, which the log says), a folder is put at its
// name, in a parent that lets that happen: by this user, which no later look can tell from the
// checked one, and by another user. The file read is the checked folder's, and the change is
// written there, never into the folder put in its place.
TEST_F(UserDataFilesTest, AFolderPutAtTheNameOnceItWasCheckedIsNeitherReadNorWritten) {
  testsupport::OtherUser other;
  std::vector<bool> swappers{false};
  if (other.available()) swappers.push_back(true);
  else std::cout << "[ SKIPPED  ] the swap by another user: " << other.why() << "\n";
  for (const Kind& kind : kinds()) {
    for (const bool byOther : swappers) {
      SCOPED_TRACE(std::string(kind.name) + (byOther ? ", swapped by another user" : ", swapped by this user"));
      const fs::path parent = dir.path() / kind.name;
      const fs::path folder = parent / "Parlet", planted = parent / "planted", aside = parent / "Parlet.aside";
      fs::remove_all(parent);
      fs::create_directories(folder);
      fs::create_directories(planted);
      ::chmod(parent.c_str(), 0777);
      ::chmod(folder.c_str(), 0775);  // closed by the check, which the log says
      writeFile(folder / kind.file, kind.ours);
      writeFile(planted / kind.file, kind.theirs);
      ::chmod((folder / kind.file).c_str(), 0600);
      ::chmod((planted / kind.file).c_str(), 0600);
      if (byOther) {
        ASSERT_TRUE(testsupport::AccessLists::run("chown -R " + other.name() + " " + planted.string()));
      }
      bool swapped = false;
      auto swap = [&] {
        return ::rename(folder.c_str(), aside.c_str()) == 0 && ::rename(planted.c_str(), folder.c_str()) == 0;
      };
      const std::string read = kind.openReadAndWrite(folder / kind.file, [&](const std::string& line) {
        if (!swapped && line.find("; set to ") != std::string::npos) swapped = byOther ? other.run(swap) : swap();
      });
      ASSERT_TRUE(swapped) << "no repair was logged, or the swap failed";
      EXPECT_EQ(read, kind.oursRead) << "the folder put in its place was read";
      EXPECT_EQ(readFile(folder / kind.file), kind.theirs) << "the folder put in its place was written";
      EXPECT_THAT(readFile(aside / kind.file), ::testing::HasSubstr("written"));
    }
  }
}

}  // namespace
}  // namespace parlet
