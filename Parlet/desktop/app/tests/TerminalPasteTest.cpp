// The whole application dictating into real terminal emulators, Emacs and Vim under an X server of
// the test's own: a shell prompt (bash's readline, where Ctrl+V means "insert the next key literally")
// reads what the terminal's paste types and writes it to a file, Emacs (also with its Vim emulation,
// evil, in insert and normal state) writes its buffer out, and afterwards the user's clipboard and
// PRIMARY selection, each owned by another client, hold their own bytes again. gvim gets no key at all:
// the text waits on the clipboard.
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/UserSettings.h"
#include "Parlet/desktop/app/DesktopApplication.h"
#include "Parlet/desktop/app/QtMainQueue.h"
#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "platform/Audio/FakeCaptureEngine.h"
#include "platform/Desktop/tests/DesktopTestSession.h"
#include "platform/Desktop/tests/ForeignClipboard.h"
#include "testsupport/Fixtures.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/keysym.h>

namespace parlet::app {
namespace {

namespace fs = std::filesystem;
using namespace endtoend;

const std::string kDictated = "git commit -m \"Gr\xc3\xbc\xc3\x9f" "e aus dem Terminal\"";


// A program that takes the dictation: a terminal emulator running the prompt below, or Emacs.
struct Target {
  std::string program;    // also the Debian package
  std::string className;  // its WM_CLASS class
  std::vector<std::string> arguments;  // before the shell's command
  bool commandAsOneString = false;     // the shell's command as one argument
  bool sessionBus = false;             // talks to its server over a D-Bus session bus of its own
  bool emacs = false;                  // Emacs itself, with a buffer in place of the shell
  const char* layout = "us";           // the keyboard's only layout meanwhile
  const char* evilState = nullptr;     // Emacs in evil-mode, in this state ("insert", "normal")
};

// The environment of a target: no accessibility bus, settings daemon or virtual file systems, nothing
// that outlives it; its temporary files in its folder.
QProcessEnvironment targetEnvironment(const fs::path& folder) {
  fs::create_directories(folder / "tmp");
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("TMPDIR", QString::fromStdString((folder / "tmp").string()));
  environment.insert("NO_AT_BRIDGE", "1");
  environment.insert("GTK_A11Y", "none");
  environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QString::fromStdString((folder / "no-bus").string()));
  environment.insert("GSETTINGS_BACKEND", "memory");
  environment.insert("GIO_USE_VFS", "local");
  environment.insert("INPUTRC", "/dev/null");
  environment.insert("LANG", "C.UTF-8");
  environment.insert("LC_ALL", "C.UTF-8");
  environment.insert("HOME", QString::fromStdString(folder.string()));
  environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
  return environment;
}

// A session bus of the target's own (gnome-terminal's window lives in a server it starts over D-Bus),
// its socket in the target's folder; stopping the bus ends that server.
class SessionBus {
 public:
  SessionBus(const QProcessEnvironment& environment, const fs::path& folder) {
    daemon_.setProcessEnvironment(environment);
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1",
                                  QString::fromStdString("--address=unix:path=" + (folder / "bus").string())});
    if (daemon_.waitForStarted(5000) && daemon_.waitForReadyRead(5000))
      address_ = daemon_.readLine().trimmed().toStdString();
  }
  ~SessionBus() {
    daemon_.kill();
    daemon_.waitForFinished(3000);
  }
  const std::string& address() const { return address_; }

 private:
  QProcess daemon_;
  std::string address_;
};

// A terminal whose shell shows a prompt, reads one line of kDictated's length with readline, then
// whatever else arrives within a second, and writes both, separated by "|", to `out`. Emacs instead
// shows an empty buffer and writes it to `out` once it has held text unchanged for a second.
class RunningTarget {
 public:
  RunningTarget(const Target& target, const fs::path& folder) : out(folder / "out"), ready(folder / "ready") {
    QProcessEnvironment environment = targetEnvironment(folder);
    if (target.sessionBus) {
      bus = std::make_unique<SessionBus>(environment, folder);
      environment.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus->address()));
    }
    QStringList arguments;
    for (const std::string& a : target.arguments) arguments << QString::fromStdString(a);
    if (target.emacs) {
      arguments << "--eval" << QString::fromStdString(emacsProgram(target.evilState));
    } else {
      const fs::path script = folder / "prompt.sh";
      std::ofstream(script) << "printf ready > '" << ready.string() << "'\n"
                            << "IFS= read -e -r -n " << kDictated.size() << " -p '$ ' line\n"
                            << "IFS= read -r -t 1 -n 200 more\n"
                            << "printf '%s|%s' \"$line\" \"$more\" > '" << out.string() << ".part'\n"
                            << "mv '" << out.string() << ".part' '" << out.string() << "'\n";
      const std::string command = "bash --norc --noprofile " + script.string();
      if (target.commandAsOneString) arguments << QString::fromStdString(command);
      else arguments << "bash" << "--norc" << "--noprofile" << QString::fromStdString(script.string());
    }
    process.setProcessEnvironment(environment);
    process.setProgram(QString::fromStdString(target.program));
    process.setArguments(arguments);
    process.start();
  }
  ~RunningTarget() {
    process.kill();
    process.waitForFinished(3000);
    bus.reset();
  }
  std::optional<std::string> read() const {
    if (!fs::exists(out)) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::unique_ptr<SessionBus> bus;
  QProcess process;
  fs::path out, ready;

 private:
  std::string emacsProgram(const char* evilState) const {
    auto quoted = [](const fs::path& path) {
      std::string text(1, '"');
      text.append(path.string()).push_back('"');
      return text;
    };
    return "(let ((coding-system-for-write 'utf-8) (seen \"\") (since 0))"
           " (switch-to-buffer (get-buffer-create \"dictation\")) (fundamental-mode)" +
           (evilState ? std::string(" (setq package-directory-list '(\"/usr/share/emacs/site-lisp/elpa\")) (package-initialize) (require 'evil) (evil-mode 1) (evil-local-mode 1) (evil-") +
                            evilState + "-state)"
                      : std::string()) +
           " (write-region \"ready\" nil " + quoted(ready) + ")"
           " (run-with-timer 0.2 0.2 (lambda () (with-current-buffer \"dictation\""
           "  (let ((now (buffer-string)))"
           "   (if (not (string= now seen)) (setq seen now since 0) (setq since (1+ since)))"
           "   (when (and (> (length now) 0) (= since 5))"
           "    (write-region now nil " + quoted(fs::path(out.string() + ".part")) + ")"
           "    (rename-file " + quoted(fs::path(out.string() + ".part")) + " " + quoted(out) + " t)))))))";
  }
};

// Debian's elpa-evil, which Emacs finds once its packages are initialised.
bool evilInstalled() {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/usr/share/emacs/site-lisp/elpa", error))
    if (entry.path().filename().string().rfind("evil-", 0) == 0) return true;
  return false;
}


class TerminalPasteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_X_SESSION();
    desk = std::make_unique<desktoptest::XTestDisplay>();
    ASSERT_TRUE(desk->usable()) << "the test's X server lacks XTEST";
    environment.set("XDG_CONFIG_HOME", (folder.path() / "config").string());
    settings.setValue(UserSettings::hasOnboardedKey, true);
    queue = std::make_unique<QtMainQueue>();
    DesktopApplication::Options options;
    auto engine = engineSaying(kDictated);
    options.engineFactory = [engine](const EngineOptions&) { return engine; };
    options.recorderFactory = captureRecorderFactory([this] {
      microphone = std::make_shared<platform::audio::FakeCaptureEngine>();
      return microphone;
    });
    options.settings = &settings;
    options.archive = &archive;
    parlet = std::make_unique<DesktopApplication>(*queue, std::move(options));
    parlet->start();
    ASSERT_TRUE(parlet->controller().hotkeyInstalled());
  }
  void TearDown() override {
    if (desktoptest::session()) desktoptest::session()->run({"setxkbmap", "us"});
    parlet.reset();
    queue.reset();
  }

  // Holds Right Alt while the microphone hears a second of tone.
  void dictate() { holdSpeaking(*desk, keyNamed("RALT"), microphone); }

  std::unique_ptr<desktoptest::XTestDisplay> desk;
  testsupport::EnvironmentGuard environment;
  testsupport::TempDir folder;
  InMemorySettings settings;
  TranscriptArchive archive{folder.path() / "transcripts.json"};
  std::unique_ptr<QtMainQueue> queue;
  std::shared_ptr<platform::audio::FakeCaptureEngine> microphone;
  std::unique_ptr<DesktopApplication> parlet;
};

TEST_F(TerminalPasteTest, DictationLandsAtTheShellPromptOrInEmacsAndTheClipboardAndSelectionComeBack) {
  const Target targets[] = {
      {"xterm", "XTerm", {"-e"}},  // pastes the PRIMARY selection with Shift+Insert
      {"lxterminal", "Lxterminal", {"--no-remote", "-e"}, true},  // VTE: Ctrl+Shift+V
      {"xfce4-terminal", "Xfce4-terminal", {"--disable-server", "-x"}},  // VTE: Ctrl+Shift+V
      // VTE in a server started over D-Bus; asks for the clipboard's targets as soon as its owner
      // changes, and ignores Ctrl+Shift+V until it has the answer.
      {"gnome-terminal", "Gnome-terminal", {"--wait", "--"}, false, true},
      {"emacs", "Emacs", {"-Q"}, false, false, true},  // yanks the clipboard with Shift+Insert
      // Its Vim emulation takes Ctrl+Y for "copy from the line above" (insert) or "scroll" (normal).
      {"emacs", "Emacs", {"-Q"}, false, false, true, "us", "insert"},
      {"emacs", "Emacs", {"-Q"}, false, false, true, "us", "normal"},
      // Keyboards without Latin letters: the chord's letter is a key bound to it for the moment.
      {"gnome-terminal", "Gnome-terminal", {"--wait", "--"}, false, true, false, "ru"},
      {"emacs", "Emacs", {"-Q"}, false, false, true, "gr"},
  };
  const std::map<std::string, std::string> clipboard = {{"UTF8_STRING", "the user's clipboard"},
                                                        {"application/x-parlet-check", std::string("\0\xff\x01 c", 5)}};
  const std::map<std::string, std::string> primary = {{"UTF8_STRING", "text the user selected"},
                                                      {"application/x-parlet-check", std::string("\x7f\0p\x80", 4)}};
  std::string missing;
  for (const Target& target : targets) {
    SCOPED_TRACE(target.program + " on the " + target.layout + " layout");
    if (!installed(target.program)) {
      if (missing.find(" " + target.program) == std::string::npos) missing += " " + target.program;
      continue;
    }
    if (target.evilState && !evilInstalled()) {
      if (missing.find(" elpa-evil") == std::string::npos) missing += " elpa-evil";
      continue;
    }
    ASSERT_EQ(desktoptest::session()->run({"setxkbmap", target.layout}), 0) << "setxkbmap (x11-xkb-utils) failed or is absent";
    desktoptest::ForeignClipboardOwner clipboardOwner(clipboard);
    desktoptest::ForeignClipboardOwner primaryOwner(primary, "PRIMARY");
    ASSERT_TRUE(clipboardOwner.owns() && primaryOwner.owns());
    testsupport::TempDir place;
    RunningTarget running(target, place.path());
    std::optional<desktoptest::XTestDisplay::WindowId> window;
    ASSERT_TRUE(pumpUntil([&] { return fs::exists(running.ready) && (window = desk->windowOfClass(target.className)); },
                          std::chrono::seconds(20)))
        << "the program never showed its prompt";
    ASSERT_TRUE(desk->focus(*window));
    pumpFor(milliseconds(200));  // the program takes the focus in
    const bool typesV = desk->typing(XK_v);

    dictate();
    std::optional<std::string> typed;
    EXPECT_TRUE(pumpUntil([&] { return (typed = running.read()).has_value(); }, std::chrono::seconds(20)))
        << "nothing reached the program";
    EXPECT_EQ(typed.value_or("(nothing)"), target.emacs ? kDictated : kDictated + "|") << "it read something else";
    EXPECT_EQ(desk->typing(XK_v), typesV) << "the key bound to \"v\" for the chord is still bound";

    pumpFor(milliseconds(700));  // the restore, 0.6 s after the paste
    for (const auto& [selection, offered] : {std::pair{"CLIPBOARD", clipboard}, std::pair{"PRIMARY", primary}})
      for (const auto& [target, bytes] : offered) {
        SCOPED_TRACE(std::string(selection) + " " + target);
        EXPECT_EQ(readClipboardWhilePumping(target, selection), bytes);
      }
  }
  if (!missing.empty()) GTEST_SKIP() << "not installed (Debian packages of the same names):" << missing;
}

// gvim has no chord that pastes in every mode: none goes. Vim stays in its mode with its buffer as it
// was, the text waits on the clipboard (not put back 0.6 s later), and the pill says how to paste it.
TEST_F(TerminalPasteTest, GvimGetsNoKeyAndTheTextWaitsOnTheClipboardWithHowToPasteIt) {
  if (!installed("gvim")) GTEST_SKIP() << "gvim is not installed (Debian package vim-gtk3)";
  const std::map<std::string, std::string> clipboard = {{"UTF8_STRING", "the user's clipboard"}};
  const std::map<std::string, std::string> primary = {{"UTF8_STRING", "text the user selected"}};
  for (bool insertMode : {true, false}) {
    SCOPED_TRACE(insertMode ? "insert mode" : "normal mode");
    desktoptest::ForeignClipboardOwner clipboardOwner(clipboard);
    desktoptest::ForeignClipboardOwner primaryOwner(primary, "PRIMARY");
    ASSERT_TRUE(clipboardOwner.owns() && primaryOwner.owns());
    testsupport::TempDir place;
    // Vim writes its mode and first line every 0.1 s, to a scratch file renamed into place so that a
    // read never meets a half-written file.
    const fs::path state = place.path() / "vim-state";
    const fs::path scratch = place.path() / "vim-state.new";
    QStringList arguments{"-f", "-u", "NONE", "-U", "NONE", "-N", "-i", "NONE", "--noplugin", "-c",
                          QString::fromStdString("call timer_start(100, {-> writefile([mode(1), getline(1)], '" +
                                                 scratch.string() + "') + rename('" + scratch.string() + "', '" +
                                                 state.string() + "')}, {'repeat': -1})")};
    if (insertMode) arguments << "-c" << "startinsert";
    QProcess vim;
    vim.setProcessEnvironment(targetEnvironment(place.path()));
    vim.start("gvim", arguments);
    auto readState = [&] {
      std::ifstream in(state);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::optional<desktoptest::XTestDisplay::WindowId> window;
    ASSERT_TRUE(pumpUntil([&] { return !readState().empty() && (window = desk->windowOfClass("Gvim")); },
                          std::chrono::seconds(20)))
        << "gvim never showed its window";
    ASSERT_TRUE(desk->focus(*window));
    pumpFor(milliseconds(300));
    const std::string before = readState();
    ASSERT_EQ(before, insertMode ? "i\n\n" : "n\n\n");

    dictate();
    const OverlayModel& pill = parlet->controller().overlay().model();
    EXPECT_TRUE(pumpUntil([&] { return pill.notice() == "On the clipboard: paste it in Vim with \"+p"; },
                          std::chrono::seconds(15)))
        << "the pill says " << pill.notice().value_or("nothing");
    pumpFor(milliseconds(800));  // past any restore
    EXPECT_EQ(readState(), before) << "Vim left its mode, or its buffer changed";
    EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING", "CLIPBOARD"), kDictated);
    EXPECT_EQ(readClipboardWhilePumping("UTF8_STRING", "PRIMARY"), primary.at("UTF8_STRING"));
    vim.kill();
    vim.waitForFinished(3000);
  }
}

}  // namespace
}  // namespace parlet::app
