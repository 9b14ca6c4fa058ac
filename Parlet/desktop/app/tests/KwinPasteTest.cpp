// Dictated text pasted into native Wayland windows under KDE's compositor (headless KWin with
// Xwayland, as Plasma runs it): Konsole, Kate, Dolphin's rename field, Firefox, a Qt and a GTK field.
// Parlet runs on Xwayland and cannot name such a window: it pastes with Shift+Insert what KWin took
// over from Xwayland, which is the clipboard and never the selection. Keys go through KWin's fake
// input by key code, standing in for the kernel's virtual keyboard. The user's clipboard and
// selection, owned by a native Wayland client, are theirs again afterwards byte for byte, as native
// clients see them (wl-paste). One KWin serves the whole suite.
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/HotkeyManager.h"
#include "Parlet/core/Paster.h"
#include "Parlet/desktop/app/tests/PageServer.h"
#include "Parlet/desktop/app/tests/QuietProfile.h"
#include "Parlet/desktop/app/tests/WaylandPasteSupport.h"
#include "platform/Desktop/AtspiFocusedWidget.h"
#include "platform/Desktop/QtPasteboard.h"
#include "platform/Desktop/WaylandClipboard.h"
#include "platform/Desktop/X11ClipboardRequests.h"
#include "testsupport/FakeInputKeyboard.h"
#include "testsupport/Fixtures.h"
#include "testsupport/WaylandSession.h"

#include <X11/keysym.h>

namespace parlet::app {
namespace waylandtest {

DesktopOptions desktopOptions() {
  return {"parlet_kwin_tests", testsupport::WaylandSession::Compositor::kwin,
          [] { return std::make_unique<testsupport::FakeInputKeyboard>(); }};
}

}  // namespace waylandtest
namespace {

using namespace waylandtest;
namespace fs = std::filesystem;

const std::string kDictated = "echo \"Gr\xc3\xbc\xc3\x9f" "e aus Plasma\"";
// The user's clipboard and selection: bytes that are not text in a tidy order would be lost by a
// careless round trip.
const std::string userClipboard = "the user's clipboard \xe2\x82\xac\n\ttab";
const std::string userSelection = "the user's selection \xc3\xa9";

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// A native Wayland program's environment: Qt's and GTK's Wayland backends, settings in a home of its own.
Environment nativeWayland(const fs::path& home) {
  return {{"QT_QPA_PLATFORM", "wayland"}, {"GDK_BACKEND", "wayland"}, {"MOZ_ENABLE_WAYLAND", "1"},
          {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / "config").string()},
          {"XDG_DATA_HOME", (home / "data").string()}, {"XDG_CACHE_HOME", (home / "cache").string()},
          {"LANG", "C.UTF-8"}, {"LC_ALL", "C.UTF-8"}, {"INPUTRC", "/dev/null"}, {"NO_AT_BRIDGE", "1"},
          {"GSK_RENDERER", "cairo"}};
}

class KwinPasteTest : public SessionPasteTest {
 protected:
  void SetUp() override {
    enterSession("KWin", userClipboard, userSelection);
    if (IsSkipped() || HasFatalFailure()) return;
    makePaster([](Paster::Dependencies& d) {
      // As the application does on a Wayland session: the user's clipboard through KWin's data control.
      std::string why;
      auto wayland = platform::desktop::WaylandClipboard::connect(why);
      ASSERT_TRUE(wayland) << why;
      EXPECT_EQ(wayland->protocol(), "zwlr_data_control_manager_v1");
      d.pasteboard = std::make_shared<platform::desktop::DataControlPasteboard>(
          std::make_shared<platform::desktop::QtPasteboard>(), std::move(wayland));
      d.requests = std::make_shared<platform::desktop::X11ClipboardRequests>();
      d.widget = std::make_shared<platform::desktop::AtspiFocusedWidget>();
    });
  }

  // Pastes `text` with Shift+Insert once KWin has taken the clipboard over, not the selection, and
  // waits until the window has fetched it.
  void dictate(const std::string& text = kDictated) {
    log.clear();
    keys->sent.clear();
    std::optional<Paster::Outcome> outcome;
    paster->paste(text, [&](Paster::Outcome o, const std::string&) { outcome = o; });
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); },
                          Paster::takeOverWait + Paster::fetchWait + std::chrono::seconds(10)));
    std::string logged;
    for (const std::string& line : log) logged += line + "\n";
    EXPECT_EQ(outcome, Paster::Outcome::pasted) << logged;
    EXPECT_EQ(keys->sent, std::vector<PasteChord>{PasteChord::shiftInsert}) << logged;
    EXPECT_NE(std::find(log.begin(), log.end(), "paste: the compositor took the clipboard over, not the selection"), log.end())
        << logged;
  }

  // The user's clipboard and selection, byte for byte, as native clients read them. A field that
  // selects its text takes the selection itself: then the selection holds no dictation.
  void expectTheUsersClipboardAndSelectionBack(bool selectionTaken = false) {
    pumpFor(Paster::restoreDelay);
    EXPECT_TRUE(pumpUntil([&] { return paste({}) == userClipboard; }, std::chrono::seconds(15))) << paste({});
    if (selectionTaken)
      EXPECT_EQ(paste({"--primary"}).find("Plasma"), std::string::npos) << paste({"--primary"});
    else
      EXPECT_EQ(paste({"--primary"}), userSelection);
  }

  // The end of what the programs the session launched printed.
  std::string launchedLog() const {
    const std::string text = readFile(session->folder() / "launched.log");
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  testsupport::TempDir place;
};

// Konsole pastes the clipboard with Shift+Insert: the shell at its prompt reads the line, and runs
// nothing of it before Enter.
TEST_F(KwinPasteTest, KonsoleAtAPromptGetsTheLine) {
  if (!installed("konsole")) GTEST_SKIP() << "konsole is not installed";
  const fs::path folder = place.path() / "konsole";
  fs::create_directories(folder);
  // A key read first says the window has the keyboard; the prompt then writes the line it reads.
  const Prompt prompt = writePrompt(folder);
  const pid_t konsole = session->launch({"konsole", "--separate", "--nofork", "-e", "bash", "--norc", "--noprofile",
                                         prompt.script.string()}, nativeWayland(folder));
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(prompt.ready); }, std::chrono::seconds(60))) << "no prompt came up";
  ASSERT_TRUE(typeUntil(XK_x, [&] { return fs::exists(prompt.focused); }, std::chrono::seconds(30))) << "Konsole never took a key";
  EXPECT_EQ(focus->focusedWindowClass(), std::nullopt) << "a native Wayland window has no X11 class";
  holdTrigger(XK_Alt_R, milliseconds(100));
  dictate();
  pumpFor(milliseconds(300));
  EXPECT_FALSE(fs::exists(prompt.out)) << "the shell ran the line before Enter";
  keyboard->press({XK_Return});
  EXPECT_TRUE(pumpUntil([&] { return fs::exists(prompt.out); }, std::chrono::seconds(15)));
  EXPECT_EQ(readFile(prompt.out), kDictated);
  expectTheUsersClipboardAndSelectionBack();
  session->stop(konsole);
}

// Kate on an empty file: the dictation is in the file once saved, and only it.
TEST_F(KwinPasteTest, KateSavesTheDictation) {
  if (!installed("kate")) GTEST_SKIP() << "kate is not installed";
  const fs::path folder = place.path() / "kate", file = folder / "notes.txt";
  fs::create_directories(folder);
  std::ofstream(file).close();
  // Kate goes to the background on its own, out of the session's reach: its window would stay into
  // the next test. Blocking, it ends when stopped.
  const pid_t kate = session->launch({"kate", "--new", "--block", file.string()}, nativeWayland(folder));
  auto save = [&] { keyboard->press({XK_Control_L, XK_s}); };
  ASSERT_TRUE(typeUntil(XK_x, [&] {
    save();
    return settled([&] { return readFile(file).find('x') != std::string::npos; });
  }, std::chrono::seconds(60))) << "Kate never took a key";
  for (char c : readFile(file))
    if (c == 'x') keyboard->press({XK_BackSpace});
  holdTrigger(XK_Alt_R, milliseconds(100));
  dictate();
  pumpFor(milliseconds(300));
  save();
  EXPECT_TRUE(pumpUntil([&] { return readFile(file).rfind(kDictated, 0) == 0; }, std::chrono::seconds(15)))
      << "Kate saved \"" << readFile(file) << "\"";
  EXPECT_EQ(readFile(file).substr(0, readFile(file).find('\n')), kDictated);
  expectTheUsersClipboardAndSelectionBack();
  session->stop(kate);
}

// Dolphin's rename field holds the name's stem selected after F2: with the default trigger and
// another, each dictation takes the stem's place, as the name on disk shows after Enter.
TEST_F(KwinPasteTest, DolphinRenamesAFileToTheDictation) {
  if (!installed("dolphin")) GTEST_SKIP() << "dolphin is not installed";
  const fs::path folder = place.path() / "files", home = place.path() / "dolphin";
  fs::create_directories(folder);
  fs::create_directories(home);
  std::ofstream(folder / "note.txt") << "kept";
  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    return found;
  };
  // Whether the rename field came up holding `stem` selected: F2, then Ctrl+C copies what has the
  // keyboard's selection. Nothing else is typed before, as a letter or Return that reaches the view
  // (the window still starting, the file not yet selected, the field slow to open) searches or opens
  // the file. F2 in an open field selects another part of the name, and in turn the stem again.
  auto renaming = [&](const std::string& stem, std::chrono::seconds limit) {
    return pumpUntil([&] {
      keyboard->press({XK_F2});
      pumpFor(milliseconds(300));
      keyboard->press({XK_Control_L, XK_c});
      return pumpUntil([&] { return paste({}) == stem; }, milliseconds(1500));
    }, limit);
  };
  // On a busy machine Dolphin takes a good while to show its first window, and a start may give the
  // keyboard to its location bar: it is started again.
  pid_t dolphin = -1;
  bool open = false;
  for (int attempt = 0; attempt < 3 && !open; ++attempt) {
    if (dolphin != -1) session->stop(dolphin);
    dolphin = session->launch({"dolphin", "--new-window", "--select", (folder / "note.txt").string()}, nativeWayland(home));
    open = renaming("note", std::chrono::seconds(45));
  }
  ASSERT_TRUE(open) << "Dolphin never opened its rename field: " << testing::PrintToString(names()) << "\n"
                    << launchedLog();

  struct Round {
    const char* trigger;
    std::string name;
  };
  const Round rounds[] = {{"Right Alt", "Gr\xc3\xbc\xc3\x9f" "e aus Plasma"}, {"Right Control", "Zweiter Versuch"}};
  std::string stem = "note";
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.trigger);
    if (stem != "note") {
      ASSERT_TRUE(renaming(stem, std::chrono::seconds(30))) << "no rename field for " << stem;
    }
    // The copy took the user's clipboard: theirs again, and the field keeps the keyboard.
    session->stop(clipboardOwner);
    clipboardOwner = own({}, userClipboard);
    ASSERT_NE(clipboardOwner, -1) << "wl-copy did not take the clipboard";
    holdTrigger(triggerKey(round.trigger).keysym, milliseconds(100));
    dictate(round.name);
    pumpFor(milliseconds(300));
    keyboard->press({XK_Return});
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(folder / (round.name + ".txt")); }, std::chrono::seconds(15)));
    EXPECT_EQ(names(), std::vector<std::string>{round.name + ".txt"});
    EXPECT_EQ(readFile(folder / (round.name + ".txt")), "kept");
    expectTheUsersClipboardAndSelectionBack();
    if (!fs::exists(folder / (round.name + ".txt"))) break;
    stem = round.name;
  }
  session->stop(dolphin);
}

// A Qt and a GTK field, the GTK one holding its text's stem selected (which makes it the selection):
// the dictation goes in, in place of the selection, as KWin leaves the field's selection alone.
TEST_F(KwinPasteTest, NativeQtAndGtkFieldsGetTheDictation) {
  struct Case {
    const char* name;
    std::vector<std::string> command;  // writes its field's text after "text:", once focused
    std::string focusedLine;
    std::string expected;
  };
  const std::string dictated = "Gr\xc3\xbc\xc3\x9f" "e aus Plasma";
  const fs::path qtOut = place.path() / "qt-field", gtkOut = place.path() / "gtk-field";
  const Case cases[] = {
      {"Qt", {"/bin/sh", "-c", "sleep infinity | exec '" PARLET_PASTE_TARGET "' > '" + qtOut.string() + "'"}, "ready",
       "text:" + dictated},
      {"GTK 3", {"/usr/bin/python3", PARLET_GTK_SELECTED_FIELD, "3", gtkOut.string(), "notes.txt"}, "selected",
       "text:" + dictated + ".txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = c.name == std::string("Qt") ? qtOut : gtkOut;
    if (c.name != std::string("Qt") &&
        std::system("/usr/bin/python3 -c 'import gi; gi.require_version(\"Gtk\", \"3.0\")' 2>/dev/null") != 0) {
      std::cout << "GTK 3 for Python is not installed (python3-gi, gir1.2-gtk-3.0): left out\n";
      continue;
    }
    const pid_t field = session->launch(c.command, nativeWayland(place.path()));
    ASSERT_TRUE(pumpUntil([&] { return readFile(out).find(c.focusedLine) != std::string::npos; }, std::chrono::seconds(60)))
        << "the field never took the focus";
    pumpFor(milliseconds(300));
    holdTrigger(XK_Alt_R, milliseconds(100));
    dictate(dictated);
    EXPECT_TRUE(pumpUntil([&] { return linesFrom(readFile(out), 0).back() == c.expected; }, std::chrono::seconds(15)))
        << readFile(out);
    pumpFor(milliseconds(300));  // a second paste would show by now
    EXPECT_EQ(linesFrom(readFile(out), 0).back(), c.expected);
    expectTheUsersClipboardAndSelectionBack(c.focusedLine == "selected");
    session->stop(field);
  }
}

// What the clipboard holds around a dictation into a Qt field, as native clients read it: the user's
// clipboard comes back, an image byte for byte; an empty one stays empty; one the user copied
// meanwhile stays; two dictations in a row put the first one's clipboard back once, after the second.
TEST_F(KwinPasteTest, TheClipboardAroundADictationIsTheUsers) {
  struct Case {
    const char* name;
    bool emptyBefore = false;
    std::optional<std::string> copiedMeanwhile;  // by the user, as the window fetches the text
    int dictations = 1;
    std::string after;
    bool image = false;  // the user's clipboard is an image, `after` its bytes
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00\x80", 19);
  const Case cases[] = {
      {"held by the user", false, std::nullopt, 1, userClipboard},
      {"an image held by the user", false, std::nullopt, 1, png, true},
      {"empty", true, std::nullopt, 1, ""},
      {"copied meanwhile", false, "copied meanwhile", 1, "copied meanwhile"},
      {"two dictations in a row", false, std::nullopt, 2, userClipboard},
  };
  const fs::path image = place.path() / "image.png";
  std::ofstream(image, std::ios::binary) << png;
  const std::vector<std::string> asImage{"--type", "image/png"};
  const fs::path out = place.path() / "qt-field";
  const pid_t field = session->launch({"/bin/sh", "-c", "sleep infinity | exec '" PARLET_PASTE_TARGET "' > '" + out.string() + "'"},
                                      nativeWayland(place.path()));
  ASSERT_TRUE(pumpUntil([&] { return readFile(out).find("ready") != std::string::npos; }, std::chrono::seconds(60)))
      << "the field never took the focus";
  pid_t owner = clipboardOwner;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.image) {
      session->stop(owner);
      owner = session->launch({"/bin/sh", "-c", "exec wl-copy --foreground --type image/png < '" + image.string() + "'"});
      ASSERT_TRUE(pumpUntil([&] { return settled([&] { return paste(asImage) == png; }); }, std::chrono::seconds(10)));
    } else if (c.emptyBefore) {
      session->stop(owner);
      session->run({"wl-copy", "--clear"});
      ASSERT_TRUE(pumpUntil([&] { return settled([&] { return paste({}).empty(); }); }, std::chrono::seconds(10)));
    } else if (paste({}) != userClipboard) {
      owner = own({}, userClipboard);
      ASSERT_NE(owner, -1);
    }
    for (int i = 0; i < c.dictations; ++i) {
      const std::string dictated = " Wort" + std::to_string(++n);
      std::optional<Paster::Outcome> outcome;
      paster->paste(dictated, [&](Paster::Outcome o, const std::string&) {
        outcome = o;
        if (c.copiedMeanwhile) owner = session->launch({"wl-copy", "--foreground", *c.copiedMeanwhile});
      });
      ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }, std::chrono::seconds(20)));
      EXPECT_EQ(outcome, Paster::Outcome::pasted);
      EXPECT_TRUE(pumpUntil([&] {
        const auto got = linesFrom(readFile(out), 0);
        return !got.empty() && got.back().size() >= dictated.size() &&
               got.back().compare(got.back().size() - dictated.size(), dictated.size(), dictated) == 0;
      }, std::chrono::seconds(15))) << readFile(out);
    }
    pumpFor(Paster::restoreDelay + milliseconds(900));
    EXPECT_EQ(paste(c.image ? asImage : std::vector<std::string>{}), c.after);
    EXPECT_EQ(paste({"--primary"}), userSelection);
  }
  clipboardOwner = owner;
  session->stop(field);
}

// Firefox on its Wayland backend: with each trigger the menu offers, the dictation lands once in the
// page's textarea, and so the menu bar that Alt opens alone stayed closed.
TEST_F(KwinPasteTest, FirefoxGetsEachDictationOnceWhateverTheTrigger) {
  if (!installed("firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  PageServer server;
  const fs::path home = place.path() / "firefox", profile = home / "profile";
  fs::create_directories(profile);
  std::ofstream(profile / "user.js") << kQuietProfile;
  auto environment = nativeWayland(home);
  environment.emplace_back("MOZ_CRASHREPORTER_DISABLE", "1");
  const pid_t firefox = session->launch({"firefox-esr", "--no-remote", "--new-instance", "--profile", profile.string(),
                                         server.url()}, environment);
  ASSERT_TRUE(pumpUntil([&] { return !server.notes.empty(); }, std::chrono::seconds(120))) << "the page never loaded";
  ASSERT_TRUE(typeUntil(XK_x, [&] { return server.text().value_or("").find('x') != std::string::npos; },
                        std::chrono::seconds(60))) << "the page never took a key";
  ASSERT_TRUE(clearPage(server));
  for (const HotkeyManager::Key& preset : HotkeyManager::presets) {
    SCOPED_TRACE(preset.title);
    holdTrigger(triggerKey(preset.title).keysym, milliseconds(100));
    dictate();
    EXPECT_TRUE(pumpUntil([&] { return server.text() == kDictated; }, std::chrono::seconds(15)))
        << "the textarea holds \"" << server.text().value_or("nothing") << "\"";
    pumpFor(milliseconds(300));  // a second paste would show by now
    EXPECT_EQ(server.text(), kDictated);
    ASSERT_TRUE(clearPage(server)) << "the textarea kept \"" << server.text().value_or("nothing") << "\"";
  }
  expectTheUsersClipboardAndSelectionBack();
  session->stop(firefox);
}

}  // namespace
}  // namespace parlet::app
