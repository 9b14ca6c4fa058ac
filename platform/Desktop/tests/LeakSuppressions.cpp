// Leak reports the sanitizer build should not make, compiled into its test programs and its Qt
// programs (parlet_leave_out_qt_leaks). Each names the library or the Qt function that keeps the
// memory, so that a leak of ours is still reported (LeakSuppressionsTest):
// - the D-Bus library that Qt loads once a window is shown keeps a process-wide block it never frees;
// - Qt 6.8's X11 integration makes its desktop services object at start-up and never deletes it,
//   with its QObject's private part and connections (reachable from it, so left out with it);
// - Qt 6.8's XInput set-up keeps the pointing devices it makes for Xwayland's slave pointers (as
//   KWin announces them) after it has let go of them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:QGenericUnixServices::QGenericUnixServices\n"
         "leak:QXcbConnection::xi2SetupSlavePointerDevice\n";
}
