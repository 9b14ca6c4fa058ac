// Quitting Parlet while it holds the clipboard: with the desktop's clipboard manager running (Xfce's
// settings daemon, which takes the CLIPBOARD_MANAGER selection and answers SAVE_TARGETS) the copied
// text stays on the clipboard after Parlet has gone; without one it leaves with Parlet, as the README
// says. Parlet runs as a program of its own (the quit probe), since the hand-over happens as its
// application ends. Each session (bus, settings daemon, Parlet) leaves no process, mount or folder.
#include <signal.h>
#include <unistd.h>

#include <QProcess>
#include <QProcessEnvironment>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/ForeignClipboard.h"
#include "testsupport/Fixtures.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xlib.h>

namespace parlet::app {
namespace {

namespace fs = std::filesystem;
using desktoptest::pumpUntil;

bool installed(const std::string& program) {
  return QProcess::execute("sh", {"-c", QString::fromStdString("command -v " + program + " >/dev/null")}) == 0;
}

bool selectionOwned(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const bool owned = XGetSelectionOwner(d, XInternAtom(d, name, False)) != None;
  XCloseDisplay(d);
  return owned;
}

// A program of the test's, ended by its pid when the test ends; with `group`, it leads a process
// group of its own, and what it started (a bus's services) ends with it.
class Child {
 public:
  Child(const std::string& program, const QStringList& arguments, const QProcessEnvironment& environment,
        bool group = false)
      : group_(group) {
    process.setProcessEnvironment(environment);
    process.setProgram(QString::fromStdString(program));
    process.setArguments(arguments);
    if (group) process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start();
  }
  ~Child() {
    if (process.state() == QProcess::NotRunning) return;
    const auto pid = static_cast<pid_t>(process.processId());
    if (!group_) {
      process.kill();
      process.waitForFinished(3000);
      return;
    }
    // Each member ends as asked (a settings store saves into the test's folder as it goes), then
    // the group is gone before that folder is.
    ::kill(-pid, SIGTERM);
    process.waitForFinished(3000);
    for (int i = 0; i < 300 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(-pid, SIGKILL);
  }
  QProcess process;

 private:
  bool group_;
};

// A session bus at `bus` that starts none of the desktop's services (the virtual file systems,
// their FUSE mounts, the document portal) but Xfce's settings store, which the settings daemon
// needs: its configuration, written into `folder`.
fs::path sessionBusConfiguration(const fs::path& folder, const std::string& bus) {
  const fs::path services = folder / "services";
  fs::create_directories(services);
  std::error_code missing;  // xfsettingsd's own package brings it; the test skips without that
  fs::copy_file("/usr/share/dbus-1/services/org.xfce.Xfconf.service", services / "org.xfce.Xfconf.service", missing);
  const fs::path file = folder / "bus.conf";
  std::ofstream(file) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig>\n  <type>session</type>\n  <listen>" << bus << "</listen>\n"
                         "  <servicedir>" << services.string() << "</servicedir>\n"
                         "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  return file;
}

// What one quit left on the clipboard, and whether the clipboard manager answered Parlet's hand-over.
struct QuitOutcome {
  std::optional<std::string> clipboard;
  bool managerAnswered = true;
};

// What a session in `folder`, gone, left behind: the folder, a mount below it, or a process that
// names it (a virtual file system's FUSE program, a settings store); empty when nothing.
std::string leftBehind(const fs::path& folder) {
  std::string left;
  if (fs::exists(folder)) left += "the folder " + folder.string() + "\n";
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);)
    if (line.find(folder.string() + "/") != std::string::npos) left += "a mount: " + line + "\n";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(folder.string()) != std::string::npos) left += "a process: " + command + "\n";
  }
  return left;
}

// Starts a session bus, xfsettingsd when `manager` is set, and Parlet holding `text` on the clipboard;
// quits Parlet and reads the clipboard back. Fatal failures come back as a test failure and nullopt.
// The session's folder goes into `used`.
std::optional<QuitOutcome> quitWithClipboard(bool manager, const std::string& text, fs::path& used) {
  testsupport::TempDir folder;
  used = folder.path();
  fs::create_directories(folder.path() / "run");
  fs::permissions(folder.path() / "run", fs::perms::owner_all);
  // A session bus of the test's own, which the settings daemon needs; Parlet uses it too, so that
  // neither starts one that would outlive the test. Nothing of theirs reaches for GVfs.
  const std::string bus = "unix:path=" + (folder.path() / "bus").string();
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus));
  environment.insert("NO_AT_BRIDGE", "1");
  environment.insert("GSETTINGS_BACKEND", "memory");
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder.path() / "config").string()));
  environment.insert("XDG_DATA_HOME", QString::fromStdString((folder.path() / "data").string()));
  environment.insert("XDG_RUNTIME_DIR", QString::fromStdString((folder.path() / "run").string()));
  environment.insert("GIO_USE_VFS", "local");
  const fs::path busConfiguration = sessionBusConfiguration(folder.path(), bus);
  Child busDaemon("dbus-daemon", {"--nofork", "--nopidfile", QString::fromStdString("--config-file=" + busConfiguration.string())},
                  environment, true);
  if (!pumpUntil([&] { return fs::exists(folder.path() / "bus"); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the session bus did not start";
    return std::nullopt;
  }
  std::optional<Child> managerProcess;
  if (manager) {
    managerProcess.emplace("xfsettingsd", QStringList{"--no-daemon", "--disable-wm-check"}, environment);
    if (!pumpUntil([] { return selectionOwned("CLIPBOARD_MANAGER"); }, std::chrono::seconds(20))) {
      ADD_FAILURE() << "xfsettingsd did not take the CLIPBOARD_MANAGER selection";
      return std::nullopt;
    }
  } else if (selectionOwned("CLIPBOARD_MANAGER")) {
    ADD_FAILURE() << "a clipboard manager is running where none was started";
    return std::nullopt;
  }

  Child parlet(PARLET_QUIT_PROBE, {QString::fromStdString((folder.path() / "transcripts.json").string()),
                                   QString::fromStdString(text)}, environment);
  if (!parlet.process.waitForReadyRead(20000) || parlet.process.readLine().trimmed().toStdString() != "copied") {
    ADD_FAILURE() << "Parlet did not start and copy: " << parlet.process.readAllStandardError().toStdString();
    return std::nullopt;
  }
  EXPECT_EQ(desktoptest::readClipboard("UTF8_STRING"), text) << "Parlet does not hold the clipboard";

  parlet.process.write("quit\n");
  if (!parlet.process.waitForFinished(20000)) {
    ADD_FAILURE() << "Parlet did not quit";
    return std::nullopt;
  }
  EXPECT_EQ(parlet.process.exitCode(), 0);
  const std::string errors = parlet.process.readAllStandardError().toStdString();
  if (!errors.empty()) std::cerr << errors;
  QuitOutcome outcome;
  // Qt's words when the manager never answers the hand-over (SAVE_TARGETS) within its time.
  outcome.managerAnswered = errors.find("Unable to receive an event from the clipboard manager") == std::string::npos;
  // The manager takes the selection over once Parlet's window is gone, a moment after its exit on a
  // busy machine.
  if (manager) pumpUntil([&] { return desktoptest::readClipboard("UTF8_STRING") == text; }, std::chrono::seconds(10));
  outcome.clipboard = desktoptest::readClipboard("UTF8_STRING");
  desktoptest::dropClipboardOwner();
  return outcome;
}

TEST(ClipboardManagerTest, AfterQuitTheClipboardManagerKeepsWhatParletHeldAndWithoutOneItLeavesWithParlet) {
  REQUIRE_X_SESSION();
  for (const char* program : {"dbus-daemon", "xfsettingsd"})
    if (!installed(program))
      GTEST_SKIP() << program << " is not installed (Debian packages dbus-daemon and xfce4-settings)";
  const std::string text = "the transcript Parlet copied, \xe2\x80\x9cquoted\xe2\x80\x9d";

  {
    SCOPED_TRACE("with a clipboard manager");
    // xfsettingsd 4.20 now and then leaves a hand-over unanswered (a GTK program's store waits out its
    // 10 s the same way), so an attempt it never answered is made again with a fresh manager; one
    // that it answered must keep the text.
    std::optional<QuitOutcome> outcome;
    for (int attempt = 0; attempt < 3; ++attempt) {
      fs::path folder;
      outcome = quitWithClipboard(true, text, folder);
      EXPECT_EQ(leftBehind(folder), "");
      if (!outcome || outcome->managerAnswered) break;
      std::cerr << "the clipboard manager did not answer Parlet's hand-over; again with a fresh one\n";
    }
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->managerAnswered) << "the clipboard manager answered none of three hand-overs";
    EXPECT_EQ(outcome->clipboard, text);
  }
  {
    SCOPED_TRACE("without one");
    fs::path folder;
    const std::optional<QuitOutcome> outcome = quitWithClipboard(false, text, folder);
    EXPECT_EQ(leftBehind(folder), "");
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->clipboard, std::nullopt);
  }
}

}  // namespace
}  // namespace parlet::app
