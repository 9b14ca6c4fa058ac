// Whether a compositing manager runs on the application's X display: it owns the selection
// _NET_WM_CM_S<n> of the default screen. Only then are translucent windows translucent; without one
// their clear parts show black. Asks the X server on each call, since compositing may be switched on
// or off while the application runs. GUI thread only; false without an X display; never throws.
//   pill.setMask(compositingActive() ? QRegion() : capsule);
#pragma once

namespace platform::desktop {

bool compositingActive();

}  // namespace platform::desktop
