// The test binary's one application and X session: on first use an Xvfb session of its own (with a tray
// host and a compositor) and a QApplication on it; without Xvfb, a QCoreApplication, and the tests that
// need a display skip with the reason. Both end when the test program ends. A test types and clicks on
// that session as a person would through an XTestDisplay.
#pragma once

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/XvfbSession.h"

class QWindow;
struct _XDisplay;

namespace desktoptest {

QCoreApplication& application();
// The session, or null when there is none (see whyNoSession()).
testsupport::XvfbSession* session();
const std::string& whyNoSession();

// Runs the event loop until `done` holds or `limit` passes; whether it held.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Runs the event loop for `duration`.
void pumpFor(std::chrono::milliseconds duration);

// The test's own connection to the X display: keys and the pointer through XTEST, as a person at the
// keyboard would type and click, and the windows of other clients. Each event is flushed to the
// server before the call returns. One thread; the display is opened at construction.
//   XTestDisplay display;  ASSERT_TRUE(display.usable());  display.key(display.code(XK_Alt_R), true);
class XTestDisplay {
 public:
  // Xlib's KeySym and Window, named here without Xlib's macros, which break Qt's and GoogleTest's headers.
  using KeySym = unsigned long;
  using WindowId = unsigned long;

  XTestDisplay();
  ~XTestDisplay();
  XTestDisplay(const XTestDisplay&) = delete;
  XTestDisplay& operator=(const XTestDisplay&) = delete;

  // Whether the display opened and its server has XTEST.
  bool usable() const;
  // The key that types `symbol` in the keymap this connection read first; 0 for none.
  unsigned code(KeySym symbol) const;
  // The symbol of a key in the keymap's first group, unshifted.
  KeySym symbolOf(unsigned code) const;
  void key(unsigned code, bool down);
  // A pointer button (1 the left one; 4 to 7 the wheel's turns), and the pointer moving.
  void button(unsigned number, bool down);
  void move(int x, int y);
  // A click of `button` at a place on the screen.
  void click(int x, int y, unsigned button = 1);
  // Where the centre of a window of this process is on the screen.
  std::pair<int, int> centreOf(const QWindow& window) const;
  // Takes the symbols off every key that types one of `symbols`, as xmodmap would.
  void unmap(const std::vector<KeySym>& symbols);
  // Whether a key types `symbol`, asked on a connection of its own (a connection keeps the keymap it read).
  static bool typing(KeySym symbol);
  // The viewable top-level window whose WM_CLASS class is `className` (under a window manager, the
  // client window it lists in _NET_CLIENT_LIST).
  std::optional<WindowId> windowOfClass(const std::string& className) const;
  // The viewable top-level window whose title (_NET_WM_NAME) begins with `prefix`, the same way.
  std::optional<WindowId> windowTitled(const std::string& prefix) const;
  // A window's title (_NET_WM_NAME, UTF-8); empty when it has none or is gone.
  std::string titleOf(WindowId window) const;
  // Gives `window` the input focus; whether it has it then. Under a window manager, asks it to
  // activate the window (_NET_ACTIVE_WINDOW) and waits up to 3 s until it says it has.
  bool focus(WindowId window);

 private:
  // The first viewable top-level window that is `wanted`.
  std::optional<WindowId> topLevelWindow(const std::function<bool(WindowId)>& wanted) const;
  _XDisplay* display_;
};

}  // namespace desktoptest

#define REQUIRE_X_SESSION()                                                               \
  do {                                                                                    \
    if (!desktoptest::session()) GTEST_SKIP() << "no X session: " << desktoptest::whyNoSession(); \
  } while (0)
