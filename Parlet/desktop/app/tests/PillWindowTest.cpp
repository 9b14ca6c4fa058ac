// The pill's window under an X server of the test's own, with a compositing manager and without one
// (xcompmgr stopped while Parlet runs), read through the window's X properties: mapped only while the
// pill shows, so that nothing of it stays on the screen or takes clicks once it has faded; without a
// compositor, whose screen would show the window's clear parts black, cut to the pill's own shape.
#include <QApplication>
#include <QScreen>

#include <chrono>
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

}  // namespace
}  // namespace parlet::app
