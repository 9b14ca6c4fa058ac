#include "platform/Desktop/X11FocusedApplication.h"

// Qt before X11: Xlib's macros (Bool, Status, None) break Qt's headers.
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QMetaObject>
#include <QObject>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include "platform/Desktop/detail/XDisplay.h"

namespace platform::desktop {

namespace {

std::optional<Window> activeWindow(Display* d);

// Notes the active window when the first popup of this application opens (the tray menu): that is
// the window a paste goes to while the popup holds the keyboard.
class PopupWatch : public QObject {
 public:
  explicit PopupWatch(Display* display) : display_(display) {}
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() != QEvent::Show || !object->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(object);
    if (widget->windowType() != Qt::Popup) return false;
    // The first popup of a chain: none other is open besides this one.
    QWidget* active = QApplication::activePopupWidget();
    if (active && active != widget) return false;
    detail::XErrorTrap trap(display_);
    before = activeWindow(display_);
    if (trap.failed()) before.reset();
    return false;
  }
  std::optional<Window> before;

 private:
  Display* display_;
};

}  // namespace

struct X11FocusedApplication::State {
  detail::DisplayPtr display;  // none without a display: then only this application's own facts
  std::unique_ptr<PopupWatch> popups;
  bool menuShown = false;  // a watched menu opened, and was not seen to close

  // Whether a watched menu that the desktop draws is open now.
  bool desktopMenuOpen();
};

namespace {

bool waylandSession() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return wayland && *wayland;
}

// The window the window manager calls active: None when it says no X window is, nothing when it keeps
// no such property.
std::optional<Window> managerActiveWindow(Display* d) {
  Atom property = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<Window> result;
  if (XGetWindowProperty(d, DefaultRootWindow(d), property, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1) {
    result = *reinterpret_cast<Window*>(data);
  }
  if (data) XFree(data);
  return result;
}

std::optional<Window> activeWindow(Display* d) {
  if (auto managed = managerActiveWindow(d); managed && *managed != None) return managed;
  // No window manager says which window is active: the input focus.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return focus;
}

// The WM_CLASS of `window` or of its nearest ancestor that has a non-empty one.
std::optional<WindowClass> windowClass(Display* d, Window window) {
  const Window root = DefaultRootWindow(d);
  while (window != None && window != root) {
    XClassHint hint{};
    if (XGetClassHint(d, window, &hint)) {
      WindowClass names{hint.res_class ? hint.res_class : "", hint.res_name ? hint.res_name : ""};
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!names.className.empty() || !names.instanceName.empty()) return names;
    }
    Window rootReturn = None, parent = None, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, window, &rootReturn, &parent, &children, &count)) break;
    if (children) XFree(children);
    window = parent;
  }
  return std::nullopt;
}

bool ownWindow(Window window) {
  const auto windows = QGuiApplication::allWindows();
  return window != None && std::any_of(windows.begin(), windows.end(), [window](QWindow* w) {
           return w->handle() && static_cast<Window>(w->winId()) == window;
         });
}

// Under a Wayland session the compositor clears _NET_ACTIVE_WINDOW while a native window has the
// focus, but may leave Xwayland's focus, and so Qt's, on the X window that had it last: there the
// compositor's word decides.
bool ownsFocus(Display* d) {
  if (!QGuiApplication::focusWindow()) return false;
  if (!d || !waylandSession()) return true;
  detail::XErrorTrap trap(d);
  const auto managed = managerActiveWindow(d);
  return trap.failed() || !managed || ownWindow(*managed);
}

std::optional<WindowClass> focusedForeignWindow(Display* d) {
  if (!d) return std::nullopt;
  detail::XErrorTrap trap(d);  // the window may be gone by the time it is asked
  if (waylandSession()) {
    // A native window has the focus, or one of ours that Qt does not see focused any more.
    const auto managed = managerActiveWindow(d);
    if (managed && (*managed == None || ownWindow(*managed))) return std::nullopt;
  }
  auto window = activeWindow(d);
  auto names = window ? windowClass(d, *window) : std::nullopt;
  return trap.failed() ? std::nullopt : names;
}

}  // namespace

X11FocusedApplication::X11FocusedApplication() : state_(std::make_unique<State>()) {
  state_->display.reset(XOpenDisplay(nullptr));
  if (state_->display && qobject_cast<QApplication*>(QCoreApplication::instance())) {
    state_->popups = std::make_unique<PopupWatch>(state_->display.get());
    QCoreApplication::instance()->installEventFilter(state_->popups.get());
  }
}

X11FocusedApplication::~X11FocusedApplication() {
  if (state_->popups && QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(state_->popups.get());
}

std::optional<std::string> X11FocusedApplication::frontmostApplicationId() const {
  if (ownsFocus(state_->display.get())) return ownApplicationId();
  auto names = focusedForeignWindow(state_->display.get());
  if (!names) return std::nullopt;
  return names->className.empty() ? names->instanceName : names->className;
}

std::optional<WindowClass> X11FocusedApplication::focusedWindowClass() const {
  if (ownsFocus(state_->display.get())) return std::nullopt;
  return focusedForeignWindow(state_->display.get());
}

std::optional<WindowFrame> X11FocusedApplication::focusedWindowFrame() const {
  Display* d = state_->display.get();
  if (!d) return std::nullopt;
  detail::XErrorTrap trap(d);  // the window may be gone by the time it is asked
  std::optional<Window> window;
  if (ownsFocus(d)) {
    window = static_cast<Window>(QGuiApplication::focusWindow()->winId());
  } else if (const auto managed = managerActiveWindow(d); managed && *managed == None) {
    return std::nullopt;  // the window manager says no X window has the focus
  } else {
    window = activeWindow(d);
  }
  XWindowAttributes attributes{};
  if (!window || !XGetWindowAttributes(d, *window, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  WindowFrame frame{0, 0, attributes.width, attributes.height};
  Window child = None;
  XTranslateCoordinates(d, *window, attributes.root, 0, 0, &frame.x, &frame.y, &child);
  if (trap.failed()) return std::nullopt;
  return frame;
}

std::optional<std::string> X11FocusedApplication::ownApplicationId() const {
  QString name = QCoreApplication::applicationName();
  if (name.isEmpty()) return std::nullopt;
  return name.toStdString();
}

std::optional<std::string> X11FocusedApplication::keyWindowTitle() const {
  QWindow* window = QGuiApplication::focusWindow();
  if (!window) return std::nullopt;
  return window->title().toStdString();
}

std::optional<std::string> X11FocusedApplication::firstResponderTypeName() const {
  QWidget* widget = QApplication::focusWidget();
  if (!widget) return std::nullopt;
  return std::string(widget->metaObject()->className());
}

// Whether another client holds the keyboard, as a menu does while open: a grab of ours fails then;
// one that succeeds is let go at once.
bool keyboardHeldElsewhere(Display* d) {
  const int status = XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) XUngrabKeyboard(d, CurrentTime);
  XSync(d, False);
  return status == AlreadyGrabbed || status == GrabFrozen;
}

bool X11FocusedApplication::State::desktopMenuOpen() {
  if (!menuShown || !display) return false;
  if (keyboardHeldElsewhere(display.get())) return true;
  menuShown = false;  // it closed since
  return false;
}

void X11FocusedApplication::watchMenu(QMenu& menu) {
  if (!state_->popups) return;
  State* state = state_.get();
  QObject::connect(&menu, &QMenu::aboutToShow, state_->popups.get(), [state] { state->menuShown = true; });
  QObject::connect(&menu, &QMenu::aboutToHide, state_->popups.get(), [state] { state->menuShown = false; });
}

bool X11FocusedApplication::popupOpen() const {
  return QApplication::activePopupWidget() != nullptr || state_->desktopMenuOpen();
}

bool X11FocusedApplication::closePopups() {
  // A watched menu that opened as a popup of ours closes with it.
  if (QApplication::activePopupWidget()) state_->menuShown = false;
  for (int guard = 0; guard < 16; ++guard) {
    QWidget* popup = QApplication::activePopupWidget();
    if (!popup) break;
    popup->close();  // lets go of the keyboard
  }
  if (state_->desktopMenuOpen()) return false;
  Display* d = state_->display.get();
  if (!d || !state_->popups || !state_->popups->before) return false;
  const Window window = *state_->popups->before;
  detail::XErrorTrap trap(d);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(d, window, &attributes) || attributes.map_state != IsViewable || trap.failed()) return false;
  if (activeWindow(d) == window) return true;
  // Ask the window manager as a pager would (source 2), and set the focus for a desktop without one.
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = 2;
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  return !trap.failed();
}

bool X11FocusedApplication::focusReturned() const {
  Display* d = state_->display.get();
  if (!d || !state_->popups || !state_->popups->before || popupOpen()) return false;
  detail::XErrorTrap trap(d);
  const auto active = activeWindow(d);
  return !trap.failed() && active == state_->popups->before;
}

bool X11FocusedApplication::sendPasteAction() {
  QWidget* widget = QApplication::focusWidget();
  if (!widget || widget->metaObject()->indexOfMethod("paste()") < 0) return false;
  return QMetaObject::invokeMethod(widget, "paste", Qt::DirectConnection);
}

}  // namespace platform::desktop
