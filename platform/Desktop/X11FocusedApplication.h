// The focused application on X11: the active window (_NET_ACTIVE_WINDOW, else the input focus) named by
// its WM_CLASS class, and that WM_CLASS itself for the paste chord. On a Wayland session this sees
// Xwayland's windows only: with a native Wayland window focused there is no window class (so the chord
// is Shift+Insert). When a window of this process has the focus, it is this application, named by
// `ownApplicationId()` (the Qt application name); on a Wayland session only while the compositor's
// _NET_ACTIVE_WINDOW names it too, since Xwayland's focus may stay on it while a native window has it. The key window and first responder are Qt's active
// window and focus widget; the paste action calls the focus widget's paste slot. A popup of this
// application (the tray menu) holds the keyboard while open: the active window when the first popup
// opened is noted, and closing the popups gives the focus back to it. A tray menu that the desktop
// draws itself (a StatusNotifier host's) is no popup of ours and tells when it opens but not when it
// closes: once shown, it counts as open while another client holds the keyboard, and it cannot be
// closed from here. Main thread only.
#pragma once

#include <memory>

#include "platform/Desktop/PasteSeams.h"

class QMenu;

namespace platform::desktop {

// A window's place on the screen, in the X server's pixels from the root window's top-left corner.
struct WindowFrame {
  int x = 0, y = 0, width = 0, height = 0;
};

class X11FocusedApplication : public FocusedApplication {
 public:
  X11FocusedApplication();
  ~X11FocusedApplication() override;

  std::optional<std::string> frontmostApplicationId() const override;
  std::optional<std::string> ownApplicationId() const override;
  std::optional<std::string> keyWindowTitle() const override;
  std::optional<std::string> firstResponderTypeName() const override;
  std::optional<WindowClass> focusedWindowClass() const override;
  // True when the focus widget has a paste slot (line and text edits) and it was called.
  bool sendPasteAction() override;
  bool popupOpen() const override;
  bool closePopups() override;
  bool focusReturned() const override;

  // Where the window with the keyboard focus is (one of this application's too); nothing when no X
  // window has it (a native Wayland window, or none at all).
  std::optional<WindowFrame> focusedWindowFrame() const;

  // Watches `menu`, while both live, as one the desktop may draw (above).
  void watchMenu(QMenu& menu);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::desktop
