// The trigger key used with another key stays that key, also where the window manager takes the
// chord: under openbox, Alt+Tab with an Alt trigger switches windows, Alt+F4 closes the window, and
// AltGr+Q on a German layout types "@", while Parlet shows its pill for the held key and dictates
// nothing.
#include <QProcess>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "platform/Desktop/tests/DesktopTestSession.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace parlet::app {
namespace {

using namespace endtoend;

// The window the window manager says is active; 0 for none.
unsigned long activeWindow() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0, window = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False), 0, 1,
                         False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data && count == 1)
    window = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  XCloseDisplay(display);
  return window;
}

TEST(WindowManagerKeysTest, TheTriggerWithAnotherKeyStaysThatKeyForTheWindowManager) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  std::string whyNot;
  if (!desktoptest::session()->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
  struct Restore {
    ~Restore() {
      desktoptest::session()->run({"setxkbmap", "us"});
      desktoptest::session()->stopWindowManager();
    }
  } restore;
  desktoptest::XTestDisplay keyboard;
  ASSERT_TRUE(keyboard.usable()) << "the test's X server lacks XTEST";
  LocalParlet parlet(engineSaying("nothing to paste"), true);
  parlet.start();
  ASSERT_TRUE(parlet.controller().hotkeyInstalled());

  enum class Effect { switches, closes, types };
  struct Case {
    int trigger;             // the menu's row: 0 Right Alt, 1 Left Alt
    const char* layout;
    const char* triggerKey;  // the keyboard's names for the keys
    const char* otherKey;
    Effect effect;
  } cases[] = {
      {1, "us", "LALT", "TAB", Effect::switches},
      {0, "us", "RALT", "TAB", Effect::switches},
      {1, "us", "LALT", "FK04", Effect::closes},
      {0, "us", "RALT", "FK04", Effect::closes},
      {0, "de", "RALT", "AD01", Effect::types},  // AltGr+Q: "@"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.triggerKey) + "+" + c.otherKey + " on the " + c.layout + " layout");
    ASSERT_EQ(desktoptest::session()->run({"setxkbmap", c.layout}), 0) << "setxkbmap (x11-xkb-utils) failed or is absent";
    parlet.controller().selectHotkey(c.trigger);
    // Two windows, the first one active, the second one next in the window manager's order.
    PasteTarget first({"--title", "first target"});
    std::optional<desktoptest::XTestDisplay::WindowId> one, two;
    ASSERT_TRUE(pumpUntil([&] {
      first.poll();
      return first.ready && (one = keyboard.windowTitled("first target"));
    }, std::chrono::seconds(10)));
    PasteTarget second({"--title", "second target"});
    ASSERT_TRUE(pumpUntil([&] {
      second.poll();
      return second.ready && (two = keyboard.windowTitled("second target"));
    }, std::chrono::seconds(10)));
    ASSERT_TRUE(keyboard.focus(*one)) << "the first window could not be activated";
    pumpFor(milliseconds(300));
    const std::uintmax_t logStart = logSize();

    const unsigned trigger = keyNamed(c.triggerKey), other = keyNamed(c.otherKey);
    ASSERT_NE(trigger, 0u);
    ASSERT_NE(other, 0u);
    keyboard.key(trigger, true);
    EXPECT_TRUE(pumpUntil([&] { return parlet.controller().overlay().model().visible(); })) << "no pill for the held key";
    pumpFor(milliseconds(200));
    keyboard.key(other, true);
    pumpFor(milliseconds(60));
    keyboard.key(other, false);
    pumpFor(milliseconds(200));
    keyboard.key(trigger, false);

    switch (c.effect) {
      case Effect::switches:
        EXPECT_TRUE(pumpUntil([&] { return activeWindow() == *two; }, std::chrono::seconds(3)))
            << "the focus stayed on window " << activeWindow() << ", not the second " << *two;
        break;
      case Effect::closes:
        EXPECT_TRUE(pumpUntil([&] { return first.process.state() == QProcess::NotRunning; }, std::chrono::seconds(3)))
            << "the window was not closed";
        break;
      case Effect::types:
        EXPECT_TRUE(pumpUntil([&] { first.poll(); return first.text == "@"; }, std::chrono::seconds(3)))
            << "the field holds \"" << first.text << "\"";
        break;
    }
    pumpFor(milliseconds(700));  // past the wait for a second tap
    const std::string log = logFrom(logStart);
    EXPECT_NE(log.find("pipeline.cancel"), std::string::npos) << log;
    EXPECT_EQ(log.find("pasting"), std::string::npos) << log;
    EXPECT_FALSE(parlet.controller().overlay().model().visible());
  }
}

}  // namespace
}  // namespace parlet::app
