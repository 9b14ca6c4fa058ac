// The whole application dictating into LibreOffice Writer and Calc under an X server of the test's
// own with a window manager. LibreOffice fetches the clipboard on an X connection that made none of
// its windows: that fetch is the window's, so the user's clipboard is back well within a second and
// the pill says nothing. The document is read back by copying it.
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/ForeignClipboard.h"
#include "testsupport/Fixtures.h"

namespace parlet::app {
namespace {

namespace fs = std::filesystem;
using namespace endtoend;
using Clock = std::chrono::steady_clock;

const std::string kDictated = "Gr\xc3\xbc\xc3\x9f" "e aus dem B\xc3\xbc" "ro";
const char* kOffice = "/usr/lib/libreoffice/program/soffice.bin";

// The named Unix sockets process `pid` holds open: its descriptors' inodes looked up in the kernel's
// table of sockets.
std::vector<fs::path> socketsOf(qint64 pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = fs::read_symlink(fd.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<fs::path> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    if (fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path && inodes.contains(inode) &&
        path.starts_with("/"))
      paths.emplace_back(path);
  }
  return paths;
}

// A profile that opens no first-start dialog or tip.
void writeProfile(const fs::path& profile) {
  fs::create_directories(profile / "user");
  std::ofstream(profile / "user" / "registrymodifications.xcu")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"ShowTipOfTheDay\" oor:op=\"fuse\">"
         "<value>false</value></prop></item>\n"
         "<item oor:path=\"/org.openoffice.Office.Common/Misc\"><prop oor:name=\"FirstRun\" oor:op=\"fuse\">"
         "<value>false</value></prop></item>\n"
         "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupInstCompleted\" oor:op=\"fuse\">"
         "<value>true</value></prop></item>\n"
         "</oor:items>\n";
}

// Types a chord of the left Control and the key at `place` ("AC01": A on a US layout).
void control(desktoptest::XTestDisplay& keyboard, const char* place) {
  const unsigned ctrl = keyNamed("LCTL"), key = keyNamed(place);
  for (auto [code, down] : {std::pair{ctrl, true}, {key, true}, {key, false}, {ctrl, false}}) {
    keyboard.key(code, down);
    pumpFor(milliseconds(30));
  }
}

TEST(OfficePasteTest, DictationLandsInWriterAndCalcAndTheClipboardIsBackWithinASecond) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  if (!fs::exists(kOffice)) GTEST_SKIP() << "LibreOffice is not installed (Debian packages libreoffice-writer, libreoffice-calc)";
  std::string whyNot;
  if (!desktoptest::session()->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
  struct StopWindowManager {
    ~StopWindowManager() { desktoptest::session()->stopWindowManager(); }
  } stopWindowManager;
  desktoptest::XTestDisplay keyboard;
  ASSERT_TRUE(keyboard.usable()) << "the test's X server lacks XTEST";
  LocalParlet parlet(engineSaying(kDictated), true);
  parlet.start();
  ASSERT_TRUE(parlet.controller().hotkeyInstalled());
  const std::map<std::string, std::string> own = {{"UTF8_STRING", "the user's clipboard"},
                                                  {"application/x-parlet-check", std::string("\0\xff\x01 c", 5)}};

  struct Case {
    const char* module;     // soffice's option
    const char* className;  // its window's WM_CLASS class
    const char* selectAll;  // the key that selects the document with Control, before the copy
  } cases[] = {
      {"--writer", "libreoffice-writer", "AC01"},
      {"--calc", "libreoffice-calc", nullptr},  // the cell the text went into stays selected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    testsupport::TempDir place;
    writeProfile(place.path() / "profile");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(place.path().string()));
    std::filesystem::create_directory(place.path() / "tmp");  // its temporary files go with the folder
    environment.insert("TMPDIR", QString::fromStdString((place.path() / "tmp").string()));
    environment.insert("SAL_USE_VCLPLUGIN", "gen");
    environment.insert("LANG", "C.UTF-8");
    // The program itself, not its launcher, so that ending it ends LibreOffice; it asks to be started
    // again (81) once it has made a new profile, as the launcher would.
    QProcess office;
    office.setProcessEnvironment(environment);
    auto start = [&] {
      office.start(kOffice, {c.module, "--norestore", "--nologo", "--nolockcheck",
                             QString::fromStdString("-env:UserInstallation=file://" + (place.path() / "profile").string())});
    };
    start();
    // Ended, and the pipe it made in /tmp for a second start to find removed: it leaves it.
    struct Stop {
      QProcess& process;
      std::vector<fs::path> pipes;
      ~Stop() {
        process.kill();
        process.waitForFinished(5000);
        std::error_code ignored;
        for (const fs::path& pipe : pipes) fs::remove(pipe, ignored);
      }
    } stop{office, {}};
    std::optional<desktoptest::XTestDisplay::WindowId> window;
    ASSERT_TRUE(pumpUntil([&] {
      if (office.state() == QProcess::NotRunning && office.exitCode() == 81) start();
      return (window = keyboard.windowOfClass(c.className)).has_value();
    }, std::chrono::seconds(90)))
        << "LibreOffice never showed its window: " << office.readAllStandardError().toStdString();
    for (const fs::path& socket : socketsOf(office.processId()))
      if (socket.parent_path() == "/tmp" && socket.filename().string().starts_with("OSL_PIPE_")) stop.pipes.push_back(socket);
    pumpFor(milliseconds(1500));  // its document takes the keyboard
    ASSERT_TRUE(keyboard.focus(*window));
    pumpFor(milliseconds(500));

    desktoptest::ForeignClipboardOwner owner(own);
    ASSERT_TRUE(owner.owns());
    pumpFor(milliseconds(100));
    // When Parlet put the dictation on the clipboard, just before the chord, and the user's back.
    std::optional<Clock::time_point> offered, restored;
    const QMetaObject::Connection watch =
        QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, [&](QClipboard::Mode mode) {
          if (mode != QClipboard::Clipboard || !QGuiApplication::clipboard()->ownsClipboard()) return;
          const std::string text = QGuiApplication::clipboard()->text().toStdString();
          if (text == kDictated && !offered) offered = Clock::now();
          if (text == own.at("UTF8_STRING") && offered && !restored) restored = Clock::now();
        });
    const std::uintmax_t logStart = logSize();
    holdSpeaking(keyboard, keyNamed("RALT"), parlet.microphone);
    EXPECT_TRUE(pumpUntil([&] { return restored.has_value(); }, std::chrono::seconds(30))) << logFrom(logStart);
    QObject::disconnect(watch);
    ASSERT_TRUE(offered && restored) << "the dictation never went on the clipboard, or the user's never came back";
    const auto back = std::chrono::duration_cast<milliseconds>(*restored - *offered);
    EXPECT_LT(back.count(), 1000) << "the user's clipboard came back " << back.count() << " ms after the dictation\n"
                                  << logFrom(logStart);
    EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING"), own.at("UTF8_STRING"));
    EXPECT_EQ(readClipboardWhilePumping("application/x-parlet-check"), own.at("application/x-parlet-check"));
    EXPECT_EQ(parlet.controller().overlay().model().notice(), std::nullopt);
    EXPECT_EQ(logFrom(logStart).find("not taken"), std::string::npos) << logFrom(logStart);

    // What the document holds, copied by LibreOffice.
    if (c.selectAll) control(keyboard, c.selectAll);
    control(keyboard, "AB03");
    std::optional<std::string> copied;
    EXPECT_TRUE(pumpUntil([&] {
      copied = readClipboardWhilePumping("UTF8_STRING");
      return copied && *copied != own.at("UTF8_STRING");
    }, std::chrono::seconds(10)));
    std::string text = copied.value_or("(nothing)");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    EXPECT_EQ(text, kDictated);
  }
}

}  // namespace
}  // namespace parlet::app
