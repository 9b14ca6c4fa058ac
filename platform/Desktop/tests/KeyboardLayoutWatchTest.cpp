// The layout watch on the test's own X server: a new keymap (setxkbmap) and a switch to the other
// layout of a two-layout keymap are told; a modifier key pressed and released is not.
#include "platform/Desktop/KeyboardLayoutWatch.h"

#include <gtest/gtest.h>

#include "platform/Desktop/tests/DesktopTestSession.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform::desktop {
namespace {

using std::chrono::milliseconds;

TEST(KeyboardLayoutWatchTest, ANewKeymapAndALayoutSwitchAreToldAndModifierKeysAreNot) {
  REQUIRE_X_SESSION();
  testsupport::XvfbSession& session = *desktoptest::session();
  ASSERT_EQ(session.run({"setxkbmap", "us"}), 0) << "setxkbmap (x11-xkb-utils) failed or is absent";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeyCode shift = XKeysymToKeycode(display, XK_Shift_L);
  auto pressShift = [&] {
    XTestFakeKeyEvent(display, shift, True, CurrentTime);
    XTestFakeKeyEvent(display, shift, False, CurrentTime);
    XSync(display, False);
  };
  pressShift();  // typing moves to the synthetic keyboard before the watch begins
  desktoptest::pumpFor(milliseconds(300));
  int told = 0;
  KeyboardLayoutWatch watch([&] { ++told; });

  pressShift();
  desktoptest::pumpFor(milliseconds(300));
  EXPECT_EQ(told, 0) << "a modifier key was told as a new layout";

  ASSERT_EQ(session.run({"setxkbmap", "-layout", "us,de"}), 0);
  EXPECT_TRUE(desktoptest::pumpUntil([&] { return told >= 1; }, milliseconds(3000))) << "the new keymap was not told";
  desktoptest::pumpFor(milliseconds(300));
  const int afterKeymap = told;
  EXPECT_LE(afterKeymap, 2) << "one change, told again and again";

  XkbLockGroup(display, XkbUseCoreKbd, 1);  // the second layout, as Alt+Shift would choose it
  XSync(display, False);
  EXPECT_TRUE(desktoptest::pumpUntil([&] { return told > afterKeymap; }, milliseconds(3000))) << "the switch was not told";

  XkbLockGroup(display, XkbUseCoreKbd, 0);
  XSync(display, False);
  desktoptest::pumpFor(milliseconds(200));
  XCloseDisplay(display);
  session.run({"setxkbmap", "us"});
}

}  // namespace
}  // namespace platform::desktop
