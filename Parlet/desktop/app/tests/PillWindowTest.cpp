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
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/desktop/app/tests/EndToEndSupport.h"
#include "Parlet/desktop/widgets/OverlayWindow.h"

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/Xlib.h>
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

}  // namespace
}  // namespace parlet::app
