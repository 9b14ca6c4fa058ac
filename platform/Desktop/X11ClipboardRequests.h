// The requests of other X clients for the clipboard and the PRIMARY selection while this application
// owns them, seen as Qt's connection receives them (a native event filter, so before Qt answers each).
// A request is from the focused window when the asking client also owns the active window
// (_NET_ACTIVE_WINDOW, else the input focus): X clients' resource ids share their client's base; or
// when it is a client of the same process (X-Resource's client process, else _NET_WM_PID), which
// may fetch the clipboard on another connection than its windows' (a clipboard manager is not). With
// no X window focused (a native window has the focus on a Wayland desktop), requests of the window
// manager's client count, since the compositor asks on the native window's behalf. Main thread of a
// QGuiApplication on X11; does nothing on other platforms.
//   auto requests = std::make_shared<X11ClipboardRequests>();  requests->setHandler(...);
#pragma once

#include <memory>
#include <string>

#include "platform/Desktop/PasteSeams.h"

namespace platform::desktop {

class X11ClipboardRequests : public ClipboardRequests {
 public:
  X11ClipboardRequests();
  ~X11ClipboardRequests() override;
  X11ClipboardRequests(const X11ClipboardRequests&) = delete;
  X11ClipboardRequests& operator=(const X11ClipboardRequests&) = delete;

  void setHandler(std::function<void(const ClipboardRequest&)> handler) override;
  // Notes the active window (or the input focus) as the chord's, and its client's process.
  void chordTyped() override;
  // Answers that program's requests itself, in UTF-8 (Latin-1 for STRING); texts up to 64 KiB.
  bool serveLate(const std::string& text, bool selectionToo) override;
  void stopServing() override;

 private:
  struct Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace platform::desktop
