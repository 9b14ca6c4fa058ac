#include "Parlet/core/ParletLog.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>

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
    EXPECT_ANY_THROW(murmel::download("base.en", cache.path(), false, std::nullopt, std::nullopt, std::nullopt, {}, true));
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
