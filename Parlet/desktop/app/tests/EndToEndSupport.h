// What the application's end-to-end tests share: a runtime folder of the test process's own, for
// the application's log (one file per such folder); the log read from a byte offset; the pill's
// pixels on a screenshot; and the desktop session's event-loop helpers. GUI thread only.
//   useOwnPrivateFolder();  const auto start = logSize();  ...  logFrom(start).find("pasting");
#pragma once

#include <QImage>

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/Desktop/tests/DesktopTestSession.h"

namespace parlet::app::endtoend {

using desktoptest::pumpFor;
using desktoptest::pumpUntil;
using std::chrono::milliseconds;

// Points XDG_RUNTIME_DIR at a folder of this process's own, made on the first call and removed when
// the process ends. CTest runs test processes side by side: call it before the log is first opened.
void useOwnPrivateFolder();

// The application's log from `offset` on, and its size now (0 when there is none); both flush it.
std::string logFrom(std::uintmax_t offset);
std::uintmax_t logSize();

// Pixels of the pill's panel place (pillWidth × pillHeight points, bottom centre, 80 points above
// the bottom edge) on a screenshot of the primary screen that differ from the plain background, read
// at the bottom-left corner.
inline constexpr int pillWidth = 260, pillHeight = 64;
int pillPixels(const QImage& screen);

}  // namespace parlet::app::endtoend
