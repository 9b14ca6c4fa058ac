// The requests of other X clients for the clipboard and the PRIMARY selection while this application
// owns them, seen as Qt's connection receives them (a native event filter, so before Qt answers each).
// A request is from the focused window when the asking client also owns the active window
// (_NET_ACTIVE_WINDOW, else the input focus): X clients' resource ids share their client's base; or
// when it is a client of the same process (X-Resource's client process, else _NET_WM_PID), which
// may fetch the clipboard on another connection than its windows' (a clipboard manager is not). With
// no X window focused (a native window has the focus on a Wayland desktop), requests of the window
// manager's client count, since the compositor asks on the native window's behalf. A request for
// content is reported again once the window named as asking has taken Qt's answer from its property
// (heard on an X connection of this object's own, which watches that window meanwhile). Main thread of a
// QGuiApplication on X11; does nothing on other platforms.
//   auto requests = std::make_shared<X11ClipboardRequests>();  requests->setHandler(...);
#pragma once

#include <memory>

#include "platform/Desktop/PasteSeams.h"

namespace platform::desktop {

class X11ClipboardRequests : public ClipboardRequests {
 public:
  X11ClipboardRequests();
  ~X11ClipboardRequests() override;
  X11ClipboardRequests(const X11ClipboardRequests&) = delete;
  X11ClipboardRequests& operator=(const X11ClipboardRequests&) = delete;

  void setHandler(std::function<void(const ClipboardRequest&)> handler) override;

 private:
  struct Filter;
  std::unique_ptr<Filter> filter_;
};

}  // namespace platform::desktop
