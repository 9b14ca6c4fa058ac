#include "platform/Desktop/tests/DesktopTestSession.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <vector>

// X11 last: Xlib's macros break Qt's and GoogleTest's headers.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace desktoptest {
namespace {

struct Shared {
  bool started = false;
  std::unique_ptr<testsupport::XvfbSession> session;
  std::string whyNot;
  std::unique_ptr<QCoreApplication> app;
  int argc = 1;
  char name[32] = "platform_desktop_tests";
  char* argv[2] = {name, nullptr};

  void start() {
    if (started) return;
    started = true;
    session = testsupport::XvfbSession::start({}, whyNot);
    if (session) {
      qputenv("QT_QPA_PLATFORM", "xcb");
      app = std::make_unique<QApplication>(argc, argv);
    } else {
      app = std::make_unique<QCoreApplication>(argc, argv);
    }
  }
};

Shared& shared() {
  static Shared instance;
  return instance;
}

// Ends the application before its X server.
class Teardown : public ::testing::Environment {
 public:
  void TearDown() override {
    shared().app.reset();
    shared().session.reset();
  }
};
[[maybe_unused]] const auto* const teardown = ::testing::AddGlobalTestEnvironment(new Teardown);

}  // namespace

QCoreApplication& application() {
  shared().start();
  return *shared().app;
}

testsupport::XvfbSession* session() {
  shared().start();
  return shared().session.get();
}

const std::string& whyNoSession() {
  shared().start();
  return shared().whyNot;
}

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  application();
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents();
  }
  return true;
}

void pumpFor(std::chrono::milliseconds duration) {
  application();
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < duration.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

XTestDisplay::XTestDisplay() : display_(XOpenDisplay(nullptr)) {}

XTestDisplay::~XTestDisplay() {
  if (display_) XCloseDisplay(display_);
}

bool XTestDisplay::usable() const {
  int event, error, major, minor;
  return display_ && XTestQueryExtension(display_, &event, &error, &major, &minor);
}

unsigned XTestDisplay::code(KeySym symbol) const { return XKeysymToKeycode(display_, symbol); }

XTestDisplay::KeySym XTestDisplay::symbolOf(unsigned code) const {
  return XkbKeycodeToKeysym(display_, static_cast<KeyCode>(code), 0, 0);
}

void XTestDisplay::key(unsigned code, bool down) {
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XTestDisplay::button(unsigned number, bool down) {
  XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XTestDisplay::move(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void XTestDisplay::click(int x, int y, unsigned button) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

std::pair<int, int> XTestDisplay::centreOf(const QWindow& window) const {
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(display_, static_cast<Window>(window.winId()), DefaultRootWindow(display_), window.width() / 2,
                        window.height() / 2, &x, &y, &child);
  return {x, y};
}

void XTestDisplay::unmap(const std::vector<KeySym>& symbols) {
  int min = 0, max = 0, perCode = 0;
  XDisplayKeycodes(display_, &min, &max);
  ::KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &perCode);
  for (int code = min; map && code <= max; ++code) {
    const ::KeySym* row = map + static_cast<std::ptrdiff_t>(code - min) * perCode;
    if (std::none_of(row, row + perCode,
                     [&](::KeySym s) { return std::find(symbols.begin(), symbols.end(), s) != symbols.end(); }))
      continue;
    ::KeySym nothing = NoSymbol;
    XChangeKeyboardMapping(display_, code, 1, &nothing, 1);
  }
  if (map) XFree(map);
  XSync(display_, False);
}

bool XTestDisplay::typing(KeySym symbol) {
  Display* d = XOpenDisplay(nullptr);
  const bool found = d && XKeysymToKeycode(d, symbol) != 0;
  if (d) XCloseDisplay(d);
  return found;
}

std::optional<XTestDisplay::WindowId> XTestDisplay::topLevelWindow(const std::function<bool(WindowId)>& wanted) const {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  std::optional<WindowId> found;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return found;
  std::vector<Window> candidates(children, children + count);
  if (children) XFree(children);
  // Under a window manager the top-level windows are its frames: the clients it manages are listed.
  const Atom clients = XInternAtom(display_, "_NET_CLIENT_LIST", False);
  Atom type = None;
  int format = 0;
  unsigned long listed = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display_, DefaultRootWindow(display_), clients, 0, 1024, False, XA_WINDOW, &type, &format,
                         &listed, &after, &data) == Success && data && format == 32) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    candidates.insert(candidates.end(), windows, windows + listed);
  }
  if (data) XFree(data);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a window gone meanwhile
  for (const Window window : candidates) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) continue;
    if (wanted(window)) {
      found = window;
      break;
    }
  }
  XSync(display_, False);
  XSetErrorHandler(previous);
  return found;
}

std::optional<XTestDisplay::WindowId> XTestDisplay::windowOfClass(const std::string& className) const {
  return topLevelWindow([&](WindowId window) {
    XClassHint hint{};
    if (!XGetClassHint(display_, window, &hint)) return false;
    const bool match = hint.res_class && className == hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return match;
  });
}

std::optional<XTestDisplay::WindowId> XTestDisplay::windowTitled(const std::string& prefix) const {
  return topLevelWindow([&](WindowId window) { return titleOf(window).rfind(prefix, 0) == 0; });
}

std::string XTestDisplay::titleOf(WindowId window) const {
  const Atom name = XInternAtom(display_, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // A window gone meanwhile is no error of the test's.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (XGetWindowProperty(display_, window, name, 0, 1 << 16, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      type == utf8 && format == 8 && data)
    title.assign(reinterpret_cast<const char*>(data), count);
  XSync(display_, False);
  XSetErrorHandler(previous);
  if (data) XFree(data);
  return title;
}

bool XTestDisplay::focus(WindowId window) {
  const Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  if (XGetSelectionOwner(display_, XInternAtom(display_, "WM_S0", False)) == None) {
    XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
    Window focused = None;
    int revert = 0;
    XGetInputFocus(display_, &focused, &revert);
    return focused == window;
  }
  // A window manager runs: asked as a pager asks it, it activates the window and says so.
  XEvent request{};
  request.xclient.type = ClientMessage;
  request.xclient.window = window;
  request.xclient.message_type = active;
  request.xclient.format = 32;
  request.xclient.data.l[0] = 2;
  request.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &request);
  XSync(display_, False);
  return pumpUntil([&] {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool is = false;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), active, 0, 1, False, XA_WINDOW, &type, &format, &count,
                           &after, &data) == Success && data && count == 1)
      is = *reinterpret_cast<const unsigned long*>(data) == window;
    if (data) XFree(data);
    return is;
  }, std::chrono::seconds(3));
}

}  // namespace desktoptest
