#include "Parlet/core/ParletLog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "KestrumCore/Logging.h"
#include "Murmel/models/ModelDownload.h"
#include "platform/System/Folders.h"
#include "testsupport/Fixtures.h"

namespace parlet {
namespace {

using namespace std::chrono;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ParletLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (savedTz_)
      setenv("TZ", savedTz_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

  LogFile::Options options() {
    return {[this] { return now; }, [this](std::string_view text) { standardError += text; }};
  }

  // 2026-03-05 14:03:07.412 UTC
  system_clock::time_point now = sys_days{year{2026} / 3 / 5} + hours(14) + minutes(3) + seconds(7) + milliseconds(412);
  std::string standardError;
  testsupport::TempDir dir;
  std::filesystem::path url = dir.path() / "parlet.log";

 private:
  std::optional<std::string> savedTz_;
};

TEST_F(ParletLogTest, FirstLineOfARunWritesTheHeaderThenTheLine) {
  {
    LogFile log(url, options());
    log.write("transcribe begin");
    now += milliseconds(1005);
    log.write("pasting 5 chars");
    log.flush();
    EXPECT_EQ(standardError, "[14:03:07.412] transcribe begin\n[14:03:08.417] pasting 5 chars\n");
  }
  EXPECT_EQ(readFile(url),
            "===== Parlet launched 2026-03-05 14:03:07 +0000 =====\n"
            "[14:03:07.412] transcribe begin\n"
            "[14:03:08.417] pasting 5 chars\n");
}

TEST_F(ParletLogTest, EachRunStartsTheFileAfresh) {
  {
    LogFile first(url, options());
    first.write("old run");
  }
  now += hours(1);
  LogFile second(url, options());
  second.write("new run");
  second.flush();
  EXPECT_EQ(readFile(url), "===== Parlet launched 2026-03-05 15:03:07 +0000 =====\n[15:03:07.412] new run\n");
}

TEST_F(ParletLogTest, ADeletedFileIsRecreatedWithTheNextLineAlone) {
  LogFile log(url, options());
  log.write("one");
  log.flush();
  std::filesystem::remove(url);
  log.write("two");
  log.write("three\nspans two lines");
  log.flush();
  EXPECT_EQ(readFile(url), "[14:03:07.412] two\n[14:03:07.412] three\nspans two lines\n");
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A long session: the file keeps the header and its first lines, one line saying how many were left
// out, and the latest lines in order, within its bound however many lines come; standard error gets
// every line. Below the bound, and without one, the file holds every line.
TEST_F(ParletLogTest, ALongSessionKeepsTheStartAndTheLatestLinesAndSaysHowManyWereLeftOut) {
  struct Case {
    const char* name;
    std::uint64_t keepStart, keepEnd;  // 0, 0: the defaults
    int lines;
    std::size_t padding;  // characters after the number in each line
    bool cut;
  };
  const Case cases[] = {
      {"below the bound", 1000, 2000, 40, 0, false},
      {"cut again and again", 200, 300, 500, 0, true},
      {"no bound", 0, 300, 500, 0, false},
      {"the defaults, a flood", 0, 0, 60000, 80, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile::Options bounded = options();
    if (c.keepEnd != 0) {
      bounded.keepStart = c.keepStart;
      bounded.keepEnd = c.keepEnd;
    }
    const std::uint64_t keepEnd = bounded.keepEnd;
    const std::size_t lineBytes = std::string("[14:03:07.412] line 00001\n").size() + c.padding;
    std::uint64_t largest = 0;
    standardError.clear();
    {
      LogFile log(url, bounded);
      for (int i = 1; i <= c.lines; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%05d", i);
        log.write("line " + std::string(number) + std::string(c.padding, '.'));
        if (i % 97 == 0 || i == c.lines) {
          log.flush();
          largest = std::max<std::uint64_t>(largest, std::filesystem::file_size(url));
        }
      }
    }
    EXPECT_EQ(standardError.size(), c.lines * lineBytes);
    const std::vector<std::string> lines = linesOf(readFile(url));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "===== Parlet launched 2026-03-05 14:03:07 +0000 =====");
    // Each line's number, 0 for the one on what was left out.
    std::vector<int> numbers;
    std::optional<std::size_t> note;
    for (std::size_t i = 1; i < lines.size(); ++i) {
      int number = 0, lost = 0;
      double megabytes = 0;
      if (std::sscanf(lines[i].c_str(), "[14:03:07.412] line %d", &number) == 1) {
        numbers.push_back(number);
      } else if (std::sscanf(lines[i].c_str(), "===== %d lines (%lf MB) left out here =====", &lost, &megabytes) == 2) {
        EXPECT_FALSE(note) << "a second note: " << lines[i];
        note = numbers.size();
        numbers.push_back(0);
        EXPECT_NEAR(megabytes, lost * lineBytes / 1e6, 0.051) << lines[i];
        numbers.insert(numbers.end(), static_cast<std::size_t>(lost) - 1, 0);  // stands for them
      } else {
        ADD_FAILURE() << "line " << i << ": " << lines[i];
      }
    }
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(c.lines));
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (numbers[i] != 0) {
        EXPECT_EQ(numbers[i], static_cast<int>(i) + 1);
      }
    }
    ASSERT_EQ(note.has_value(), c.cut);
    if (!c.cut) continue;
    const std::uint64_t keepStart = bounded.keepStart;
    EXPECT_GE(*note * lineBytes + lines[0].size() + 1, keepStart) << "the start is cut short";
    EXPECT_GE((lines.size() - 2 - *note) * lineBytes, keepEnd) << "too few of the latest lines";
    EXPECT_LE(largest, keepStart + keepEnd + keepEnd / 2 + 3 * lineBytes + 64) << "the file outgrew its bound";
  }
}

// A line longer than the room for the latest lines stays whole while it is the newest, and is left out
// (and counted) once a newer line follows: the file keeps to its bound, with the lines after it.
TEST_F(ParletLogTest, ALineLongerThanTheLatestPartGoesOnceANewerLineFollows) {
  LogFile::Options bounded = options();
  bounded.keepStart = 100;
  bounded.keepEnd = 100;
  const std::string longLine = "stack: " + std::string(1000, '#');
  LogFile log(url, bounded);
  for (int i = 0; i < 20; ++i) log.write("before");
  log.write(longLine);
  log.flush();
  ASSERT_TRUE(readFile(url).ends_with(longLine + "\n")) << "the newest line, however long, stays whole";
  const int after = 3;  // fewer bytes than the room for the latest lines
  for (int i = 1; i <= after; ++i) log.write("after " + std::to_string(i));
  log.flush();

  const std::string file = readFile(url);
  EXPECT_EQ(file.find(longLine), std::string::npos) << file;
  EXPECT_LE(file.size(), 400u) << "the file outgrew its bound (start, note and latest part, in whole lines)";
  const std::vector<std::string> lines = linesOf(file);
  ASSERT_GE(lines.size(), static_cast<std::size_t>(after) + 2);
  for (int i = 1; i <= after; ++i) EXPECT_EQ(lines[lines.size() - after - 1 + i], "[14:03:07.412] after " + std::to_string(i));
  // Every line written is in the file or counted as left out.
  std::size_t noted = 0, kept = 0;
  for (const std::string& line : lines) {
    int lost = 0;
    double megabytes = 0;
    if (std::sscanf(line.c_str(), "===== %d lines (%lf MB) left out here =====", &lost, &megabytes) == 2)
      noted = static_cast<std::size_t>(lost);
    else if (line.starts_with("[14:03:07.412] "))
      ++kept;
  }
  EXPECT_EQ(kept + noted, 20u + 1 + after) << file;
}

// A long line at the head of the latest part, from half as long as the room for the latest lines to
// longer than it: line after line the file keeps to its bound, and the long line goes once
// the latest lines no longer need it.
TEST_F(ParletLogTest, ALongLineAtTheHeadOfTheLatestPartNeverHoldsTheFileOverItsBound) {
  for (std::size_t length : {40, 60, 80, 140}) {
    SCOPED_TRACE(std::to_string(length) + " bytes");
    std::filesystem::remove(url);
    LogFile::Options bounded = options();
    bounded.keepStart = 100;
    bounded.keepEnd = 100;
    const std::string longLine = std::string(length, '#');
    LogFile log(url, bounded);
    for (int i = 0; i < 12; ++i) log.write("before");
    log.write(longLine);
    bool gone = false;
    for (int i = 0; i < 40; ++i) {
      log.write("after");
      log.flush();
      const std::string file = readFile(url);
      // Start, the note, and 1.5 × keepEnd of latest lines, each part in whole lines.
      ASSERT_LE(file.size(), 100u + 60 + 150 + longLine.size() + 16) << "after line " << i << ":\n" << file;
      gone = file.find(longLine) == std::string::npos;
    }
    EXPECT_TRUE(gone);
  }
}

// The file deleted after lines were left out: the new file holds the next lines alone, and what is
// left out of it later is counted afresh.
TEST_F(ParletLogTest, AFileDeletedAfterACutStartsItsCountAfresh) {
  LogFile::Options bounded = options();
  bounded.keepStart = 100;
  bounded.keepEnd = 100;
  LogFile log(url, bounded);
  for (int i = 0; i < 40; ++i) log.write("before");
  log.flush();
  ASSERT_NE(readFile(url).find("left out here"), std::string::npos);
  std::filesystem::remove(url);
  for (int i = 0; i < 20; ++i) log.write("after");
  log.flush();
  const std::vector<std::string> lines = linesOf(readFile(url));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[14:03:07.412] after");
  const std::size_t kept = lines.size() - 1;  // five lines of 21 bytes make the start
  EXPECT_EQ(lines[5], "===== " + std::to_string(20 - kept) + " lines (0.0 MB) left out here =====");
}

TEST_F(ParletLogTest, UrlsInLinesLoseTheirUserInformationAndQuery) {
  {
    LogFile log(url, options());
    log.write("Speech model unavailable: GET http://user:secret@127.0.0.1:8/?token=x failed");
  }
  const std::string shown = "[14:03:07.412] Speech model unavailable: GET http://127.0.0.1:8/ failed\n";
  EXPECT_EQ(standardError, shown);
  const std::string file = readFile(url);
  EXPECT_TRUE(file.ends_with(shown)) << file;
  EXPECT_EQ(file.find("secret"), std::string::npos) << file;
}

TEST_F(ParletLogTest, UsesTheLocalTimeZoneForLines) {
  setenv("TZ", "CET-1", 1);  // UTC+1, no daylight saving
  tzset();
  EXPECT_EQ(LogFile::line(now, "x"), "[15:03:07.412] x\n");
  EXPECT_EQ(LogFile::header(now), "===== Parlet launched 2026-03-05 14:03:07 +0000 =====\n");
}

TEST_F(ParletLogTest, ALinkInPlaceOfTheFileIsNotFollowed) {
  std::filesystem::path target = dir.path() / "elsewhere.txt";
  {
    std::ofstream(target) << "precious";
  }
  {
    LogFile log(url, options());
    log.write("first");  // replaces whatever sits at the log's name
    log.flush();
    std::filesystem::remove(url);
    std::filesystem::create_symlink(target, url);
    log.write("second");
  }
  EXPECT_EQ(readFile(target), "precious");
  EXPECT_EQ(standardError, "[14:03:07.412] first\n[14:03:07.412] second\n");
}

TEST_F(ParletLogTest, WithoutAFileLinesStillGoToStandardError) {
  LogFile log({}, options());
  log.write("no file");
  log.flush();
  EXPECT_EQ(standardError, "[14:03:07.412] no file\n");
}

TEST_F(ParletLogTest, LinesNeverGoIntoAFileSomeoneElsePutInPlace) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder, const std::filesystem::path& file)> replace;
    bool fileHoldsTheLine;  // else the planted file stays as planted
  };
  auto plant = [](const std::filesystem::path& at) {
    std::ofstream(at) << "planted\n";
    chmod(at.c_str(), 0666);
  };
  const std::vector<Case> cases = {
      {"folder re-made open to everyone, with a 0666 log in it",
       [&](const std::filesystem::path& folder, const std::filesystem::path& file) {
         std::filesystem::remove_all(folder);
         std::filesystem::create_directory(folder);
         chmod(folder.c_str(), 0777);
         plant(file);
       },
       false},
      {"folder re-made private",
       [&](const std::filesystem::path& folder, const std::filesystem::path&) {
         std::filesystem::remove_all(folder);
         std::filesystem::create_directory(folder);
         chmod(folder.c_str(), 0700);
       },
       true},
      {"a 0666 file moved over the log",
       [&](const std::filesystem::path& folder, const std::filesystem::path& file) {
         plant(folder / "planted.log");
         std::filesystem::rename(folder / "planted.log", file);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path folder = dir.path() / "run";
    std::filesystem::path file = folder / "parlet.log";
    std::filesystem::create_directory(folder);
    chmod(folder.c_str(), 0700);
    {
      LogFile log(file, options());
      log.write("before");
      log.flush();
      c.replace(folder, file);
      log.write("dictated words");
    }
    if (c.fileHoldsTheLine) {
      EXPECT_EQ(readFile(file), "[14:03:07.412] dictated words\n");
      struct stat info {};
      ASSERT_EQ(stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(readFile(file), "planted\n");
    }
    std::filesystem::remove_all(folder);
  }
}

TEST_F(ParletLogTest, TheProcessLogSaysWhenThePrivateFolderWasRepairedOrReplaced) {
  testsupport::TempDir temp;
  std::filesystem::path taken = temp.path() / ("parlet-" + std::to_string(geteuid()));
  std::ofstream(taken) << "not a folder";
  std::optional<std::string> runtime, tmpdir;
  if (const char* value = std::getenv("XDG_RUNTIME_DIR")) runtime = value;
  if (const char* value = std::getenv("TMPDIR")) tmpdir = value;
  unsetenv("XDG_RUNTIME_DIR");
  setenv("TMPDIR", temp.path().c_str(), 1);
  platform::system::takePrivateFolderNotes();
  std::filesystem::path standIn = platform::system::privateTemporaryDirectory();  // as the recorder asks
  if (runtime) setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
  if (tmpdir) setenv("TMPDIR", tmpdir->c_str(), 1);
  else unsetenv("TMPDIR");

  ParletLog::shared();  // made before the capture, so that its own start-up says nothing in it
  ::testing::internal::CaptureStderr();
  ParletLog::write("next line");
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(taken.string() + " is not a folder; using " + standIn.string()), std::string::npos) << said;
  EXPECT_LT(said.find("is not a folder"), said.find("next line"));
  std::filesystem::remove(standIn);
}

// Puts the library logger's level and callback back when the test ends.
class LibraryLoggerRestore {
 public:
  ~LibraryLoggerRestore() {
    kestrum::Logging::shared().setLoggingCallback(callback_);
    kestrum::Logging::shared().setLogLevel(level_);
  }

 private:
  kestrum::Logging::LogLevel level_ = kestrum::Logging::shared().logLevel();
  kestrum::Logging::Callback callback_ = kestrum::Logging::shared().loggingCallback();
};

TEST_F(ParletLogTest, EngineLinesAtTheChosenLevelReachTheApplicationLog) {
  LibraryLoggerRestore restore;
  testsupport::TempDir cache;
  // The engine's offline look-up of a model says where it looks (info) before it gives up.
  auto lookUp = [&] {
    EXPECT_ANY_THROW(murmel::download("base.en", {.downloadBase = cache.path(), .useOfflineMode = true}));
  };
  {
    LogFile log(url, options());
    ParletLog::adoptLibraryLines(kestrum::Logging::LogLevel::info, [&log](const std::string& line) { log.write(line); });
    lookUp();
    kestrum::Logging::debug("below the chosen level");
    ParletLog::adoptLibraryLines(kestrum::Logging::LogLevel::none, [&log](const std::string& line) { log.write(line); });
    lookUp();
    kestrum::Logging::shared().setLoggingCallback({});  // before the log file goes
  }
  const std::string line = "[14:03:07.412] engine: offline, looking for model base.en of openai/whisper-base.en";
  const std::string file = readFile(url);
  EXPECT_NE(file.find(line), std::string::npos) << file;
  EXPECT_NE(standardError.find(line), std::string::npos) << standardError;
  EXPECT_EQ(file.find(line), file.rfind(line)) << "a line at level none: " << file;
  EXPECT_EQ(file.find("below the chosen level"), std::string::npos) << file;
}

}  // namespace
}  // namespace parlet
