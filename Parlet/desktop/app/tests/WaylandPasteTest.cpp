// Dictated text pasted into native Wayland windows under a compositor of the test's own (headless
// mutter with Xwayland): gedit, GNOME Terminal and Firefox on their Wayland backends. Parlet runs on Xwayland,
// as it does on a Wayland desktop, and cannot name such a window: it pastes with Shift+Insert and
// offers the text as both the clipboard and the PRIMARY selection, which GTK's fields paste from the
// clipboard and the terminal from the selection. The chord goes through the compositor's remote
// desktop by key code, standing in for the kernel's virtual keyboard (there is no /dev/uinput here). The user's
// clipboard and selection, owned by a native Wayland client, are theirs again afterwards as native
// clients see them (wl-paste).
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/HotkeyManager.h"
#include "Parlet/core/Paster.h"
#include "Parlet/desktop/app/tests/PageServer.h"
#include "Parlet/desktop/app/tests/QuietProfile.h"
#include "Parlet/desktop/app/tests/WaylandPasteSupport.h"
#include "platform/Desktop/AtspiFocusedWidget.h"
#include "platform/Desktop/QtPasteboard.h"
#include "platform/Desktop/X11ClipboardRequests.h"
#include "testsupport/Fixtures.h"
#include "testsupport/RemoteKeyboard.h"
#include "testsupport/WaylandSession.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace parlet::app {
namespace waylandtest {

DesktopOptions desktopOptions() {
  return {"parlet_wayland_tests", testsupport::WaylandSession::Compositor::mutter, [] {
            auto keyboard = std::make_unique<testsupport::RemoteKeyboard>();
            if (keyboard->ready()) keyboard->press({XK_Shift_L});  // the headless seat has a keyboard from the first key on
            return keyboard;
          }};
}

}  // namespace waylandtest
namespace {

using namespace waylandtest;
namespace fs = std::filesystem;

const std::string kDictated = "echo \"Gr\xc3\xbc\xc3\x9f" "e aus Wayland\"";

// The clipboard requests Parlet hears, noted with whether the chord had gone yet.
class NotedRequests : public platform::desktop::ClipboardRequests {
 public:
  explicit NotedRequests(std::function<bool()> chordGone) : chordGone_(std::move(chordGone)) {}
  void setHandler(std::function<void(const platform::desktop::ClipboardRequest&)> handler) override {
    inner_.setHandler([this, handler](const platform::desktop::ClipboardRequest& request) {
      if (request.primary && request.fromFocusedWindow && !chordGone_()) ++focusedAskedForTheSelectionFirst;
      if (handler) handler(request);
    });
  }
  int focusedAskedForTheSelectionFirst = 0;

 private:
  platform::desktop::X11ClipboardRequests inner_;
  std::function<bool()> chordGone_;
};

// A native Wayland GTK program's environment: no accessibility bus, settings in memory.
std::vector<std::pair<std::string, std::optional<std::string>>> gtkOnWayland(const fs::path& home) {
  return {{"GDK_BACKEND", "wayland"}, {"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}, {"HOME", home.string()},
          {"XDG_CONFIG_HOME", (home / "config").string()}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"},
          {"INPUTRC", "/dev/null"}};
}

// The same with its widgets on the session's accessibility bus, as on a GNOME desktop, and GTK 4
// drawing without a GPU, which the compositor has not.
std::vector<std::pair<std::string, std::optional<std::string>>> gtkWithAccessibility(const fs::path& home) {
  auto environment = gtkOnWayland(home);
  std::erase_if(environment, [](const auto& variable) { return variable.first == "NO_AT_BRIDGE" || variable.first == "GTK_A11Y"; });
  environment.insert(environment.end(), {{"NO_AT_BRIDGE", std::nullopt}, {"GTK_A11Y", std::nullopt},
                                         {"GSK_RENDERER", "cairo"}, {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()}});
  return environment;
}

// Why the session cannot have an accessibility bus, empty when it can.
std::string noAccessibilityBus() {
  return fs::exists("/usr/libexec/at-spi-bus-launcher") ? "" : "at-spi2-core is not installed";
}

// Why Debian's Python lacks GTK `version` ("3", "4") through GObject introspection; empty when it has it.
std::string noGtkForPython(const std::string& version) {
  if (std::system(("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"" + version +
                   ".0\")' 2>/dev/null").c_str()) == 0)
    return {};
  return "GTK " + version + " for Python is not installed (python3-gi, gir1.2-gtk-" + version + ".0)";
}

// A busy machine while it lives: a spinning thread on every core.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0, n = std::max(1u, std::thread::hardware_concurrency()); i < n; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class WaylandPasteTest : public SessionPasteTest {
 protected:
  void SetUp() override {
    enterSession("Wayland", userClipboard, userSelection);
    if (IsSkipped() || HasFatalFailure()) return;
    makePaster([this](Paster::Dependencies& d) {
      d.pasteboard = std::make_shared<platform::desktop::QtPasteboard>();
      requests = std::make_shared<NotedRequests>([this] { return !keys->sent.empty(); });
      d.requests = requests;
      widget = std::make_shared<platform::desktop::AtspiFocusedWidget>();
      d.widget = widget;
      selection = std::static_pointer_cast<platform::desktop::QtPasteboard>(d.selection);
    });
  }

  // Pastes the dictation and waits until the window has fetched it. Offered as the selection too, the
  // compositor took the new selection over before the chord, however busy it was: its request counts
  // as the focused window's.
  void dictate(const std::string& text = kDictated, bool selectionToo = true) {
    std::optional<Paster::Outcome> outcome;
    paster->paste(text, [&](Paster::Outcome o, const std::string&) { outcome = o; });
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); },
                          Paster::takeOverWait + Paster::fetchWait + std::chrono::seconds(10)));
    EXPECT_EQ(outcome, Paster::Outcome::pasted) << [&] {
      std::string lines;
      for (const std::string& line : log) lines += line + "\n";
      return lines;
    }();
    if (selectionToo)
      EXPECT_GT(requests->focusedAskedForTheSelectionFirst, 0) << "the compositor's request was not heard as the window's";
    else
      EXPECT_EQ(requests->focusedAskedForTheSelectionFirst, 0) << "the selection was offered";
  }

  // Waits until the accessibility bus tells that a text field has the focus.
  bool fieldFocused(milliseconds limit) {
    return pumpUntil([&] {
      const auto role = widget->roleName();
      return role == "text box" || role == "text" || role == "entry";
    }, limit);
  }

  // A dictation into a native text field that holds a selection: it goes in place of the selection,
  // and Parlet never took the selection. With `clipboardNow`, the user's clipboard is back (a field
  // in a popup holds the keyboard, which wl-paste needs, until it closes).
  void dictateIntoField(const std::string& text, bool clipboardNow = true) {
    dictate(text, false);
    EXPECT_EQ(keys->sent.back(), PasteChord::shiftInsert);
    if (clipboardNow) expectTheClipboardBack();
    EXPECT_FALSE(selection->ownsContents()) << "Parlet holds the selection";
  }
  // The user's clipboard, as native clients read it.
  void expectTheClipboardBack() {
    pumpFor(Paster::restoreDelay);
    EXPECT_TRUE(pumpUntil([&] { return paste({}) == userClipboard; }, std::chrono::seconds(15))) << paste({});
  }

  // Parlet's menu window, shown and focused as at each start on a desktop without a tray, then left
  // behind the windows that open after it.
  std::unique_ptr<QWidget> openMenuWindow() {
    auto menu = std::make_unique<QWidget>();
    menu->setWindowTitle("Parlet");
    (new QVBoxLayout(menu.get()))->addWidget(new QComboBox(menu.get()));
    menu->show();
    menu->activateWindow();
    EXPECT_TRUE(pumpUntil([&] { return focus->frontmostApplicationId() == focus->ownApplicationId(); },
                          std::chrono::seconds(15)))
        << "Parlet's window never had the focus";
    return menu;
  }

  // gedit on an empty file, once it takes keys (a key typed into it is saved); -1 when it never does.
  pid_t openGedit() {
    std::ofstream(geditFile).close();
    const pid_t gedit = session->launch({"gedit", "--new-window", geditFile.string()}, gtkOnWayland(place.path()));
    if (!pumpUntil([&] {
          keyboard->press({XK_x});
          saveGedit();
          pumpFor(milliseconds(300));
          return readFile(geditFile).find('x') != std::string::npos;
        }, std::chrono::seconds(30)))
      return -1;
    for (char c : readFile(geditFile))
      if (c == 'x') keyboard->press({XK_BackSpace});
    return gedit;
  }
  void saveGedit() { keyboard->press({XK_Control_L, XK_s}); }
  // The dictation, and only it, in gedit's file once saved.
  void expectGeditSaved() {
    pumpFor(milliseconds(300));
    saveGedit();
    EXPECT_TRUE(pumpUntil([&] { return readFile(geditFile).rfind(kDictated, 0) == 0; }, std::chrono::seconds(15)))
        << "gedit saved \"" << readFile(geditFile) << "\"";
  }

  // GNOME Terminal running bash on a prompt that writes the line it reads to `out`, once it takes
  // keys; nothing when it never does. With `accessible`, its widgets are on the accessibility bus.
  struct Terminal {
    pid_t server = -1, window = -1;
    fs::path out;
  };
  std::optional<Terminal> openTerminal(const std::string& name, bool accessible) {
    const fs::path folder = place.path() / ("terminal-" + name);
    fs::create_directories(folder);
    // bash's readline takes Ctrl+V as "insert the next key literally": only a paste lands the line. A
    // key read first says the window has the keyboard.
    const Prompt prompt = writePrompt(folder);
    const std::string id = "org.parlet.WaylandTest" + std::to_string(::getpid()) + name;
    auto environment = accessible ? gtkWithAccessibility(folder) : gtkOnWayland(folder);
    Terminal terminal{session->launch({"/usr/libexec/gnome-terminal-server", "--app-id", id}, environment), -1, prompt.out};
    if (!pumpUntil([&] { return session->busNameTaken(id); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the terminal's server never took its name on the bus";
      return std::nullopt;
    }
    terminal.window = session->launch(
        {"gnome-terminal", "--app-id", id, "--", "bash", "--norc", "--noprofile", prompt.script.string()}, environment);
    if (!pumpUntil([&] { return fs::exists(prompt.ready); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "no prompt came up";
      return std::nullopt;
    }
    if (!typeUntil(XK_x, [&] { return fs::exists(prompt.focused); }, std::chrono::seconds(30))) {
      ADD_FAILURE() << "the terminal never took a key";
      return std::nullopt;
    }
    keyboard->press({XK_Control_L, XK_u});  // an x typed after the first one goes again
    return terminal;
  }

  // The dictation pasted from the selection into the terminal's prompt, the user's clipboard and
  // the selection as it was before (the user's, unless a field took it) back, and the line the shell
  // read; the terminal is closed.
  // `pasted` runs once the terminal has fetched the text.
  void dictateIntoTerminal(const Terminal& terminal, const std::optional<std::string>& selectionBefore = {},
                           const std::function<void()>& pasted = {}) {
    keys->sent.clear();
    requests->focusedAskedForTheSelectionFirst = 0;
    dictate();
    if (pasted) pasted();
    EXPECT_EQ(keys->sent, std::vector<PasteChord>{PasteChord::shiftInsert});
    expectTheUsersClipboardBack(selectionBefore.value_or(userSelection));
    // The line pasted, as the user would end it. With another window about, a busy compositor may hand
    // the focus back from wl-paste late: a Return that went nowhere goes again.
    EXPECT_TRUE(pumpUntil([&] {
      keyboard->press({XK_Return});
      return settled([&] { return fs::exists(terminal.out); });
    }, std::chrono::seconds(15))) << "the shell read no line";
    EXPECT_EQ(readFile(terminal.out), kDictated);
    session->stop(terminal.window);
    session->stop(terminal.server);
  }

  // Soon after the window fetched the text, whatever the load.
  void expectTheUsersClipboardBack() { expectTheUsersClipboardBack(userSelection); }
  void expectTheUsersClipboardBack(const std::string& selectionBefore) {
    pumpFor(Paster::restoreDelay);  // the soonest it comes back: each look starts a client
    EXPECT_TRUE(pumpUntil([&] { return paste({}) == userClipboard; }, std::chrono::seconds(15))) << paste({});
    EXPECT_EQ(paste({"--primary"}), selectionBefore);
  }

  const std::string userClipboard = "the user's clipboard";
  const std::string userSelection = "text the user selected";
  std::shared_ptr<NotedRequests> requests;
  std::shared_ptr<platform::desktop::AtspiFocusedWidget> widget;
  std::shared_ptr<platform::desktop::QtPasteboard> selection;
  testsupport::TempDir place;
  const fs::path geditFile = place.path() / "dictation.txt";
};

TEST_F(WaylandPasteTest, GeditOnWaylandCannotBeNamedAndTakesShiftInsertFromTheClipboard) {
  if (!installed("gedit")) GTEST_SKIP() << "gedit is not installed";
  const pid_t gedit = openGedit();
  ASSERT_NE(gedit, -1) << "gedit never took a key";
  EXPECT_EQ(focus->focusedWindowClass(), std::nullopt) << "a native Wayland window has no X11 class";
  dictate();
  EXPECT_EQ(keys->sent, std::vector<PasteChord>{PasteChord::shiftInsert});
  EXPECT_EQ(log.back(), "paste: posted Shift+Insert");
  expectGeditSaved();
  expectTheUsersClipboardBack();
  session->stop(gedit);
}

// Parlet's menu window left open behind a native window: Xwayland still calls Parlet's window the
// active one, yet the dictation goes to the native window, not into Parlet's own field.
TEST_F(WaylandPasteTest, WithParletsWindowOpenBehindANativeWindowTheDictationGoesToTheNativeWindow) {
  if (!installed("gedit")) GTEST_SKIP() << "gedit is not installed";
  QWidget menu;
  menu.setWindowTitle("Parlet");
  auto* field = new QLineEdit(&menu);
  (new QVBoxLayout(&menu))->addWidget(field);
  menu.show();
  menu.activateWindow();
  field->setFocus();
  ASSERT_TRUE(pumpUntil([&] { return focus->frontmostApplicationId() == focus->ownApplicationId(); },
                        std::chrono::seconds(15)))
      << "Parlet's window never had the focus";
  const pid_t gedit = openGedit();
  ASSERT_NE(gedit, -1) << "gedit never took a key";
  // Xwayland's focus, and so Qt's, comes back to Parlet's window while gedit keeps the keyboard, as
  // when the compositor does not move Xwayland's focus off the window it had last.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  XEvent event{};
  event.xfocus.type = FocusIn;
  event.xfocus.window = static_cast<Window>(menu.winId());
  event.xfocus.mode = NotifyNormal;
  event.xfocus.detail = NotifyNonlinear;
  XSendEvent(x, event.xfocus.window, False, FocusChangeMask, &event);
  XCloseDisplay(x);
  ASSERT_TRUE(pumpUntil([&] { return QGuiApplication::focusWindow() != nullptr; }, std::chrono::seconds(10)));
  const std::string typedEarlier = field->text().toStdString();  // keys typed before gedit's window showed
  EXPECT_NE(focus->frontmostApplicationId(), focus->ownApplicationId());
  dictate();
  EXPECT_EQ(keys->sent, std::vector<PasteChord>{PasteChord::shiftInsert});
  EXPECT_EQ(field->text().toStdString(), typedEarlier);
  expectGeditSaved();
  expectTheUsersClipboardBack();
  session->stop(gedit);
}

// GNOME Terminal pastes the selection with Shift+Insert: it gets the dictation there also where its
// widget is on the accessibility bus, which names it a terminal.
TEST_F(WaylandPasteTest, GnomeTerminalOnWaylandTakesShiftInsertFromTheSelectionAndTheShellGetsTheLine) {
  if (!fs::exists("/usr/libexec/gnome-terminal-server") || !installed("gnome-terminal"))
    GTEST_SKIP() << "gnome-terminal is not installed";
  for (const bool accessible : {false, true}) {
    SCOPED_TRACE(accessible ? "on the accessibility bus" : "without the accessibility bus");
    if (accessible && !noAccessibilityBus().empty()) {
      std::cout << noAccessibilityBus() << ": the terminal on the accessibility bus is left out\n";
      continue;
    }
    const std::optional<Terminal> terminal = openTerminal(accessible ? "accessible" : "plain", accessible);
    ASSERT_TRUE(terminal);
    if (accessible) {
      std::optional<std::string> role;
      EXPECT_TRUE(pumpUntil([&] { return (role = widget->roleName()) == "terminal"; }, std::chrono::seconds(15)))
          << "the accessibility bus names the terminal " << role.value_or("nothing");
    }
    EXPECT_EQ(focus->focusedWindowClass(), std::nullopt) << "a native Wayland window has no X11 class";
    dictateIntoTerminal(*terminal);
  }
}

// Native GTK 3 and GTK 4 windows get the masking key as a key of its own between the trigger's press
// and release, whichever trigger the menu offers, so the release reads as no lone tap of it (Alt opens
// no menu bar); the key types nothing into their field.
TEST_F(WaylandPasteTest, NativeGtkWindowsGetTheMaskingKeyWhileTheTriggerIsHeldAndNoText) {
  for (const std::string version : {"3", "4"}) {
    SCOPED_TRACE("GTK " + version);
    if (const std::string why = noGtkForPython(version); !why.empty()) {
      std::cout << why << ": left out\n";
      continue;
    }
    const fs::path out = place.path() / ("keys-gtk" + version);
    auto environment = gtkOnWayland(place.path());
    environment.emplace_back("GSK_RENDERER", "cairo");  // GTK 4 draws nothing on a GPU-less compositor else
    const pid_t recorder = session->launch({"/usr/bin/python3", PARLET_GTK_KEY_RECORDER, version, out.string()}, environment);
    ASSERT_TRUE(typeUntil(XK_x, [&] { return readFile(out).find("text:x") != std::string::npos; }, std::chrono::seconds(30)))
        << "the recorder never took a key";
    pumpFor(milliseconds(300));
    const std::size_t start = readFile(out).size();
    for (const HotkeyManager::Key& preset : HotkeyManager::presets) {
      SCOPED_TRACE(preset.title);
      const TriggerKey trigger = triggerKey(preset.title);
      const std::string& name = trigger.name;
      const std::size_t offset = readFile(out).size();
      holdTrigger(trigger.keysym, milliseconds(100));
      ASSERT_TRUE(pumpUntil([&] { return readFile(out).find("-" + name, offset) != std::string::npos; },
                            std::chrono::seconds(10))) << readFile(out).substr(offset);
      // The compositor keeps the press of the key it opens its overview with (Left Super) to itself.
      bool masked = false;
      for (const std::string& line : linesFrom(readFile(out), offset)) {
        if (line == "-" + name) break;
        if (line.size() > 1 && line[0] == '+' && line != "+" + name && line != "+none") masked = true;
      }
      EXPECT_TRUE(masked) << "no other key came between the trigger's press and release:\n" << readFile(out).substr(offset);
    }
    pumpFor(milliseconds(300));
    EXPECT_EQ(readFile(out).find("text:", start), std::string::npos) << "the masking key typed text";
    session->stop(recorder);
  }
}

// Native GTK 3 and GTK 4 fields that hold a selection, their widgets on the accessibility bus: Parlet
// knows a text field has the focus and offers the dictation as the clipboard only, so the field keeps
// its selection and the dictation replaces it; the user's clipboard comes back.
TEST_F(WaylandPasteTest, ANativeGtkFieldHoldingASelectionGetsTheDictationInItsPlace) {
  if (const std::string why = noAccessibilityBus(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(pumpUntil([&] { return widget->listening(); }, std::chrono::seconds(20)))
      << "Parlet never registered with the accessibility bus's registry";
  const std::string dictated = "Gr\xc3\xbc\xc3\x9f" "e aus Wayland";
  for (const std::string version : {"3", "4"}) {
    SCOPED_TRACE("GTK " + version);
    if (const std::string why = noGtkForPython(version); !why.empty()) {
      std::cout << why << ": left out\n";
      continue;
    }
    const fs::path out = place.path() / ("field-gtk" + version);
    const pid_t field = session->launch({"/usr/bin/python3", PARLET_GTK_SELECTED_FIELD, version, out.string(), "notes.txt"},
                                        gtkWithAccessibility(place.path()));
    ASSERT_TRUE(pumpUntil([&] { return readFile(out).find("selected") != std::string::npos; }, std::chrono::seconds(60)))
        << "the field never took the focus";
    ASSERT_TRUE(fieldFocused(std::chrono::seconds(15))) << "the accessibility bus never told of the field's focus";
    keys->sent.clear();
    holdTrigger(XK_Alt_R, milliseconds(100));
    dictateIntoField(dictated);
    const std::string expected = "text:" + dictated + ".txt";
    EXPECT_TRUE(pumpUntil([&] { return linesFrom(readFile(out), 0).back() == expected; }, std::chrono::seconds(15)))
        << readFile(out);
    pumpFor(milliseconds(300));  // a second paste would show by now
    EXPECT_EQ(linesFrom(readFile(out), 0).back(), expected);
    session->stop(field);
  }
}

// The focus goes from a field on the accessibility bus to a terminal that is not on it (as foot or
// kitty are not): the field, no longer focused, does not stand for the terminal, which gets the
// dictation from the selection.
TEST_F(WaylandPasteTest, ATerminalOffTheAccessibilityBusGetsTheSelectionAfterAFieldOnItHadTheFocus) {
  if (const std::string why = noAccessibilityBus(); !why.empty()) GTEST_SKIP() << why;
  if (const std::string why = noGtkForPython("4"); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists("/usr/libexec/gnome-terminal-server") || !installed("gnome-terminal"))
    GTEST_SKIP() << "gnome-terminal is not installed";
  ASSERT_TRUE(pumpUntil([&] { return widget->listening(); }, std::chrono::seconds(20)))
      << "Parlet never registered with the accessibility bus's registry";
  const fs::path out = place.path() / "field";
  const pid_t field = session->launch({"/usr/bin/python3", PARLET_GTK_SELECTED_FIELD, "4", out.string(), "notes.txt"},
                                      gtkWithAccessibility(place.path()));
  ASSERT_TRUE(pumpUntil([&] { return readFile(out).find("selected") != std::string::npos; }, std::chrono::seconds(60)))
      << "the field never took the focus";
  ASSERT_TRUE(fieldFocused(std::chrono::seconds(15))) << "the accessibility bus never told of the field's focus";
  const std::optional<Terminal> terminal = openTerminal("off-the-bus", false);
  ASSERT_TRUE(terminal);
  // The field's selection, or what replaced it, as Parlet sees it: a look through wl-paste would take
  // the focus for a moment, which may come back to the field.
  const std::string selectionBefore = selection->string().value_or("");
  // Then the field goes, so that the keys after the dictation can only reach the terminal.
  dictateIntoTerminal(*terminal, selectionBefore, [&] {
    pumpFor(milliseconds(300));  // a paste into the field would show by now
    EXPECT_EQ(readFile(out).find("Wayland"), std::string::npos) << "the field got the dictation";
    session->stop(field);
  });
}

// Nautilus's rename field, which holds the name's stem selected after F2, Parlet's menu window open
// behind it: with the default trigger and another, held briefly and long, each dictation takes the
// stem's place, as the name on disk shows after Enter, and the user's clipboard comes back.
TEST_F(WaylandPasteTest, NautilusRenamesAFileToTheDictation) {
  if (const std::string why = noAccessibilityBus(); !why.empty()) GTEST_SKIP() << why;
  if (!installed("nautilus")) GTEST_SKIP() << "nautilus is not installed";
  ASSERT_TRUE(pumpUntil([&] { return widget->listening(); }, std::chrono::seconds(20)))
      << "Parlet never registered with the accessibility bus's registry";
  const auto menu = openMenuWindow();
  const fs::path folder = place.path() / "files", home = place.path() / "nautilus";
  fs::create_directories(folder);
  fs::create_directories(home);
  std::ofstream(folder / "note.txt") << "kept";
  // F2 opens the rename field once the window shows the file selected; a start that shows no window
  // in time is tried once more.
  auto open = [&] {
    return pumpUntil([&] {
      keyboard->press({XK_F2});
      return fieldFocused(milliseconds(1500));
    }, std::chrono::seconds(60));
  };
  pid_t nautilus = -1;
  for (int attempt = 0; attempt < 2 && nautilus == -1; ++attempt) {
    nautilus = session->launch({"nautilus", "--new-window", "--select", (folder / "note.txt").string()},
                               gtkWithAccessibility(home));
    if (!open()) {
      session->stop(nautilus);
      nautilus = -1;
    }
  }
  ASSERT_NE(nautilus, -1) << "Nautilus never showed its rename field";
  keyboard->press({XK_Escape});
  pumpFor(milliseconds(500));

  struct Round {
    const char* trigger;
    milliseconds hold;
    std::string name;
  };
  const Round rounds[] = {
      {"Right Alt", milliseconds(100), "Gr\xc3\xbc\xc3\x9f" "e aus Wayland"},
      {"Right Alt", milliseconds(1000), "Zweiter Gru\xc3\x9f"},
      {"Right Control", milliseconds(100), "Dritter Versuch"},
  };
  std::string name = "note";
  for (const Round& round : rounds) {
    SCOPED_TRACE(std::string(round.trigger) + " held " + std::to_string(round.hold.count()) + " ms");
    ASSERT_TRUE(open()) << "no rename field for " << name;
    keys->sent.clear();
    holdTrigger(triggerKey(round.trigger).keysym, round.hold);
    dictateIntoField(round.name, false);
    pumpFor(milliseconds(300));
    keyboard->press({XK_Return});
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(folder / (round.name + ".txt")); }, std::chrono::seconds(15)));
    expectTheClipboardBack();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{round.name + ".txt"});
    EXPECT_EQ(readFile(folder / (round.name + ".txt")), "kept");
    if (!fs::exists(folder / (round.name + ".txt"))) break;
    name = round.name;
    pumpFor(milliseconds(500));
  }
  session->stop(nautilus);
}

// Firefox on its Wayland backend, Parlet's menu window open behind it: a dictation as soon as its page
// has loaded, on a busy machine, lands, or stays on the clipboard with the pill saying so, and is never
// counted as pasted when it did not land (the compositor's own copy of the clipboard, read only after
// the chord, is no paste). Then, with each trigger the menu offers, held 0.1 s and 1 s, the dictation
// lands once in the page's textarea, and so the menu bar that Alt opens alone stayed closed; then
// once in the address bar. The user's clipboard comes back.
TEST_F(WaylandPasteTest, FirefoxOnWaylandGetsEachDictationOnceWhateverTheTriggerAndOpensNoMenuBar) {
  if (!installed("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  const auto menu = openMenuWindow();
  PageServer server;
  const fs::path home = place.path() / "firefox", profile = home / "profile";
  fs::create_directories(profile);
  std::ofstream(profile / "user.js") << kQuietProfile;
  auto environment = gtkOnWayland(home);
  environment.insert(environment.end(), {{"MOZ_ENABLE_WAYLAND", "1"}, {"MOZ_CRASHREPORTER_DISABLE", "1"},
                                         {"XDG_CACHE_HOME", (home / "cache").string()}});
  std::optional<BusyCores> busy(std::in_place);
  const pid_t firefox = session->launch({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                                         server.url()}, environment);
  ASSERT_TRUE(pumpUntil([&] { return !server.notes.empty(); }, std::chrono::seconds(120))) << "the page never loaded";
  {
    SCOPED_TRACE("the first dictation, at once, on a busy machine");
    holdTrigger(XK_Alt_R, milliseconds(1000));
    std::optional<Paster::Outcome> outcome;
    paster->paste(kDictated, [&](Paster::Outcome o, const std::string&) { outcome = o; });
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); },
                          Paster::takeOverWait + Paster::fetchWait + std::chrono::seconds(10)));
    if (outcome == Paster::Outcome::pasted) {
      EXPECT_TRUE(pumpUntil([&] { return server.text() == kDictated; }, std::chrono::seconds(15)))
          << "counted as pasted, but the textarea holds \"" << server.text().value_or("nothing") << "\"";
    } else {
      EXPECT_EQ(outcome, Paster::Outcome::keptOnClipboard);
      EXPECT_EQ(paste({}), kDictated);
    }
  }
  busy.reset();
  ASSERT_TRUE(typeUntil(XK_x, [&] { return server.text().value_or("").find('x') != std::string::npos; },
                        std::chrono::seconds(60))) << "the page never took a key";
  ASSERT_TRUE(clearPage(server));

  for (const HotkeyManager::Key& preset : HotkeyManager::presets) {
    for (const milliseconds hold : {milliseconds(100), milliseconds(1000)}) {
      SCOPED_TRACE(preset.title + " held " + std::to_string(hold.count()) + " ms");
      holdTrigger(triggerKey(preset.title).keysym, hold);
      dictate();
      EXPECT_TRUE(pumpUntil([&] { return server.text() == kDictated; }, std::chrono::seconds(15)))
          << "the textarea holds \"" << server.text().value_or("nothing") << "\"";
      pumpFor(milliseconds(300));  // a second paste would show by now
      EXPECT_EQ(server.text(), kDictated);
      ASSERT_TRUE(clearPage(server)) << "the textarea kept \"" << server.text().value_or("nothing") << "\"";
    }
  }
  expectTheUsersClipboardBack();

  keyboard->press({XK_Control_L, XK_l});
  pumpFor(milliseconds(500));
  const std::string address = server.url("/landed?Gr\xc3\xbc\xc3\x9f" "e-aus-Wayland");
  holdTrigger(XK_Alt_R, milliseconds(1000));
  dictate(address);
  pumpFor(milliseconds(500));
  keyboard->press({XK_Return});
  const std::string landed = address.substr(address.find("/landed"));
  EXPECT_TRUE(pumpUntil([&] { return std::count(server.paths.begin(), server.paths.end(), landed) > 0; },
                        std::chrono::seconds(15)));
  pumpFor(milliseconds(500));
  EXPECT_EQ(std::count(server.paths.begin(), server.paths.end(), landed), 1);
  for (const std::string& path : server.paths) EXPECT_TRUE(path == "/" || path == landed || path == "/favicon.ico") << path;
  expectTheUsersClipboardBack();
  session->stop(firefox);
}

}  // namespace
}  // namespace parlet::app
