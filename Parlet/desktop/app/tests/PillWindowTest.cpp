// The pill's window under an X server of the test's own, with a compositing manager and without one
// (xcompmgr stopped while Parlet runs), read through the window's X properties: mapped only while the
// pill shows, so that nothing of it stays on the screen or takes clicks once it has faded; without a
// compositor, whose screen would show the window's clear parts black, cut to the pill's own shape.
#include <QApplication>
#include <QScreen>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "Parlet/desktop/widgets/OverlayWindow.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace parlet::app {
namespace {

using namespace endtoend;

widgets::OverlayWindow* pillWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* pill = dynamic_cast<widgets::OverlayWindow*>(widget)) return pill;
  return nullptr;
}

// What the X server holds of a window: whether it is mapped, and the rectangles of its bounding shape
// (one covering the whole window when it has no shape of its own).
struct XWindowState {
  bool mapped = false;
  std::vector<XRectangle> shape;
  int width = 0, height = 0;
  bool covers(int x, int y) const {
    for (const XRectangle& r : shape)
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    return false;
  }
};

XWindowState readWindow(Display* display, unsigned long window) {
  XSync(display, False);
  XWindowState state;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return state;
  state.mapped = attributes.map_state == IsViewable;
  state.width = attributes.width;
  state.height = attributes.height;
  int count = 0, ordering = 0;
  if (XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering)) {
    state.shape.assign(rectangles, rectangles + count);
    XFree(rectangles);
  }
  return state;
}

TEST(PillWindowTest, ThePillsWindowIsMappedOnlyWhileItShowsAndCutToThePillWithoutACompositor) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  LocalParlet parlet;
  parlet.start();
  OverlayController& overlay = parlet.controller().overlay();
  pumpFor(milliseconds(800));  // the model loads at once
  ASSERT_FALSE(overlay.model().visible());
  widgets::OverlayWindow* pill = pillWindow();
  ASSERT_NE(pill, nullptr);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  int event = 0, error = 0;
  ASSERT_TRUE(XShapeQueryExtension(display, &event, &error)) << "the test's X server lacks SHAPE";

  for (const bool compositor : {true, false}) {
    SCOPED_TRACE(compositor ? "with a compositor" : "without a compositor");
    if (!compositor) desktoptest::session()->stopCompositor();
    EXPECT_FALSE(readWindow(display, pill->winId()).mapped) << "the hidden pill's window is on the screen";

    overlay.setState(Pipeline::State::recording);
    pumpFor(milliseconds(500));  // past the slide-in
    const XWindowState shown = readWindow(display, pill->winId());
    if (const char* shots = std::getenv("PARLET_SCREENSHOT_DIR"))
      QGuiApplication::primaryScreen()->grabWindow(0).save(QString(shots) + (compositor ? "/pill-composited.png" : "/pill-uncomposited.png"));
    EXPECT_TRUE(shown.mapped);
    const int middle = shown.height / 2;
    EXPECT_TRUE(shown.covers(shown.width / 2, middle));
    // The window's corners and ends lie outside the capsule: drawn clear with a compositor, cut off
    // without one.
    EXPECT_EQ(shown.covers(0, 0), compositor);
    EXPECT_EQ(shown.covers(2, middle), compositor);
    EXPECT_EQ(shown.covers(shown.width - 3, middle), compositor);

    overlay.setState(Pipeline::State::idle);
    EXPECT_TRUE(pumpUntil([&] { return !readWindow(display, pill->winId()).mapped; }, std::chrono::seconds(2)))
        << "the window stays mapped after the pill faded";
  }
  XCloseDisplay(display);
  std::string whyNot;
  EXPECT_TRUE(desktoptest::session()->startCompositor(whyNot)) << whyNot;
}

// Where the X server has a window on the root, and its size.
struct RootGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

RootGeometry rootGeometry(Display* display, unsigned long window) {
  XSync(display, False);
  RootGeometry geometry;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return geometry;
  Window child = 0;
  XTranslateCoordinates(display, window, attributes.root, 0, 0, &geometry.x, &geometry.y, &child);
  geometry.width = attributes.width;
  geometry.height = attributes.height;
  return geometry;
}

// Under a window manager, which reparents the pill's window and answers its moves, the pill widens
// for a notice and narrows when "Listening" comes back, and stays at the bottom centre each time.
TEST(PillWindowTest, ThePillStaysAtTheBottomCentreAsItsWidthChangesUnderAWindowManager) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  std::string whyNot;
  if (!desktoptest::session()->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
  struct StopWindowManager {
    ~StopWindowManager() { desktoptest::session()->stopWindowManager(); }
  } stopWindowManager;
  LocalParlet parlet;
  parlet.start();
  OverlayController& overlay = parlet.controller().overlay();
  pumpFor(milliseconds(800));
  widgets::OverlayWindow* pill = pillWindow();
  ASSERT_NE(pill, nullptr);
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const int narrow = static_cast<int>(OverlayController::panelWidth);
  RootGeometry seen;
  // Bottom centre of the screen's area at a width that `wide` accepts, held for a moment (a window
  // manager's late move would show then). The microphone's level changes meanwhile, as it does while
  // recording: the pill narrows at such a change once the wider label has faded out.
  float level = 0;
  auto placedAt = [&](auto wide) {
    auto right = [&] {
      overlay.model().setLevel(level = 0.3f - level);
      seen = rootGeometry(display, pill->winId());
      const Rect frame = pillPanelFrame({double(area.x()), double(area.y()), double(area.width()), double(area.height())},
                                        seen.width, seen.height);
      return wide(seen.width) && std::abs(seen.x - frame.x) <= 1 && seen.y == static_cast<int>(frame.y);
    };
    return pumpUntil(right, std::chrono::seconds(3)) && (pumpFor(milliseconds(60)), right());
  };
  auto any = [](int) { return true; };
  const auto wide = [&](int width) { return width > narrow; };
  const auto panel = [&](int width) { return width == narrow; };
  const std::string notice = "Not pasted: the window didn't take the text";
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    auto where = [&] { return std::to_string(seen.x) + "," + std::to_string(seen.y) + " " + std::to_string(seen.width); };
    overlay.setState(Pipeline::State::recording);
    EXPECT_TRUE(placedAt(panel)) << "Listening at " << where();
    overlay.flashNotice(notice);  // widens while shown
    overlay.holdNotice();
    EXPECT_TRUE(placedAt(wide)) << "the notice at " << where();
    overlay.releaseNotice();
    EXPECT_TRUE(placedAt(any)) << "Listening again at " << where();
    overlay.setState(Pipeline::State::processing);  // narrows while shown
    EXPECT_TRUE(placedAt(panel)) << "Thinking at " << where();
    overlay.setState(Pipeline::State::idle);
    EXPECT_TRUE(pumpUntil([&] { return !pill->isVisible(); })) << "the pill stays";
    overlay.flashNotice(notice);  // shown widened
    overlay.holdNotice();
    EXPECT_TRUE(placedAt(wide)) << "the notice alone at " << where();
    overlay.releaseNotice();
    EXPECT_TRUE(pumpUntil([&] { return !pill->isVisible(); })) << "the notice stays";
  }
  overlay.setState(Pipeline::State::idle);
  XCloseDisplay(display);
}

bool shownWindow(Display* d, Window window) {
  XWindowAttributes attributes{};
  return window != None && XGetWindowAttributes(d, window, &attributes) && attributes.map_state == IsViewable;
}

// A dock along the bottom of the screen from `x`, `width` wide, that keeps `strut` pixels for itself.
Window openDock(Display* d, int x, int width, int strut) {
  const int screenHeight = DisplayHeight(d, DefaultScreen(d));
  const Window dock = XCreateSimpleWindow(d, DefaultRootWindow(d), x, screenHeight - strut, width, strut, 0, 0, 0x808080);
  Atom dockType = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&dockType), 1);
  long partial[12] = {0, 0, 0, strut, 0, 0, 0, 0, 0, 0, x, x + width - 1};
  XChangeProperty(d, dock, XInternAtom(d, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(partial), 12);
  XMapWindow(d, dock);
  XSync(d, False);
  return dock;
}

// On a screen cut into two monitors of different sizes, a panel's strut along the bottom of the
// first, the pill shows on the monitor of the focused window, wherever the pointer rests; with no
// window focused, on the pointer's.
TEST(PillWindowTest, ThePillShowsOnTheFocusedWindowsMonitorOrWithNoneFocusedOnThePointers) {
  useOwnPrivateFolder();
  REQUIRE_X_SESSION();
  if (!installed("xrandr")) GTEST_SKIP() << "xrandr (x11-xserver-utils) is not installed";
  std::string whyNot;
  if (!desktoptest::session()->startWindowManager(whyNot)) GTEST_SKIP() << whyNot;
  // 1280 × 800: 800 × 800 on the left, 480 × 600 on the right.
  struct Monitors {
    ~Monitors() {
      for (const char* name : {"parlet-left", "parlet-right"}) desktoptest::session()->run({"xrandr", "--delmonitor", name});
      desktoptest::session()->stopWindowManager();
    }
  } monitors;
  ASSERT_EQ(desktoptest::session()->run({"xrandr", "--setmonitor", "parlet-left", "800/211x800/211+0+0", "screen"}), 0);
  ASSERT_EQ(desktoptest::session()->run({"xrandr", "--setmonitor", "parlet-right", "480/127x600/159+800+0", "none"}), 0);
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::screens().size() == 2; })) << "Qt sees no two monitors";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window dock = openDock(display, 0, 800, 40);
  ASSERT_TRUE(pumpUntil([] { return QGuiApplication::screenAt({10, 10})->availableGeometry().height() == 760; }))
      << "the panel's strut never reached the left monitor's area";
  LocalParlet parlet;
  parlet.start();
  OverlayController& overlay = parlet.controller().overlay();
  pumpFor(milliseconds(800));
  widgets::OverlayWindow* pill = pillWindow();
  ASSERT_NE(pill, nullptr);
  desktoptest::XTestDisplay pointer;
  struct Case {
    const char* what;
    std::optional<std::pair<int, int>> window;  // where a focused window is, else none has the focus
    std::pair<int, int> pointer;
    int x, y;  // the pill's panel: centred, its bottom 80 above the bottom of the monitor's area
  } cases[] = {
      {"window on the left, pointer on the right", std::pair{100, 100}, {1000, 300}, 400 - 130, 760 - 80 - 64},
      {"window on the right, pointer on the left", std::pair{900, 100}, {300, 300}, 800 + 240 - 130, 600 - 80 - 64},
      {"nothing focused, pointer on the right", std::nullopt, {1000, 300}, 800 + 240 - 130, 600 - 80 - 64},
      {"nothing focused, pointer on the left", std::nullopt, {300, 300}, 400 - 130, 760 - 80 - 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Window window = None;
    if (c.window) {
      window = XCreateSimpleWindow(display, DefaultRootWindow(display), c.window->first, c.window->second, 200, 120, 0, 0,
                                   0xffffff);
      XSizeHints hints{};
      hints.flags = USPosition;
      hints.x = c.window->first;
      hints.y = c.window->second;
      XSetWMNormalHints(display, window, &hints);
      XMapWindow(display, window);
      XSync(display, False);
    }
    // Without a window to focus, openbox gives the focus to a window of its own that is never shown.
    ASSERT_TRUE(pumpUntil([&] {
      return c.window ? activeWindow(display) == window : !shownWindow(display, activeWindow(display));
    })) << "the window manager's focus";
    pointer.move(c.pointer.first, c.pointer.second);
    pumpFor(milliseconds(100));
    overlay.setState(Pipeline::State::recording);
    RootGeometry seen;
    EXPECT_TRUE(pumpUntil([&] {
      seen = rootGeometry(display, pill->winId());
      return pill->isVisible() && std::abs(seen.x - c.x) <= 1 && seen.y == c.y;
    })) << "the pill is at " << seen.x << "," << seen.y;
    overlay.setState(Pipeline::State::idle);
    EXPECT_TRUE(pumpUntil([&] { return !pill->isVisible(); }));
    if (window != None) XDestroyWindow(display, window);
    XSync(display, False);
  }
  XDestroyWindow(display, dock);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace parlet::app
