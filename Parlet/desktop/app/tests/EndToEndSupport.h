// What the application's end-to-end tests share: a runtime folder of the test process's own, for
// the application's log (one file per such folder); the log read from a byte offset; the pill's
// pixels on a screenshot; keys by their place on the keyboard; Parlet in the test's process; the
// window manager's active window; and the desktop session's event-loop helpers. GUI thread only.
//   useOwnPrivateFolder();  const auto start = logSize();  ...  logFrom(start).find("pasting");
#pragma once

#include <QImage>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Parlet/core/UserSettings.h"
#include "Parlet/desktop/app/DesktopApplication.h"
#include "Parlet/desktop/app/QtMainQueue.h"
#include "platform/Audio/FakeCaptureEngine.h"
#include "platform/Desktop/tests/DesktopTestSession.h"
#include "testsupport/Fixtures.h"

struct _XDisplay;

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

// The key code of the key at a place on the keyboard by the X server's keymap's own name for it
// ("RALT", "AD01": Q on a US layout, A on a French one), whatever the layout; 0 when there is none.
unsigned keyNamed(std::string_view name);

// Pixels of the pill's panel place (pillWidth × pillHeight points, bottom centre, 80 points above
// the bottom edge) on a screenshot of the primary screen that differ from the plain background, read
// at the bottom-left corner.
inline constexpr int pillWidth = 260, pillHeight = 64;
int pillPixels(const QImage& screen);

// Parlet in this process, onboarding done, on `engine` (none: one that hears nothing), with
// settings, an archive and a configuration folder of its own; `start()` launches it. It ends before
// its folder. With `scriptedMicrophone` each recording hears only what the test pushes into
// `microphone`, made when the recording starts; else the machine's.
struct LocalParlet {
  explicit LocalParlet(std::shared_ptr<SpeechEngine> engine = nullptr, bool scriptedMicrophone = false);
  void start() { app->start(); }
  AppController& controller() { return app->controller(); }

  testsupport::TempDir folder;
  testsupport::EnvironmentGuard environment;
  QtMainQueue queue;
  InMemorySettings settings;
  TranscriptArchive archive;
  std::shared_ptr<platform::audio::FakeCaptureEngine> microphone;
  std::unique_ptr<DesktopApplication> app;
};

// The other application (PasteTargetProgram.cpp: a window with a text field; `--title` names it),
// with its output read line by line.
class PasteTarget {
 public:
  explicit PasteTarget(const QStringList& arguments = {});
  ~PasteTarget();
  // Reads what has arrived; the last "text:" and "second:" lines, and whether "ready" came.
  void poll();
  QProcess process;
  bool ready = false;
  std::string text;
  std::string second;  // the second field's, with "--second-field"
};

// An engine that hears `text` in every clip.
std::shared_ptr<SpeechEngine> engineSaying(const std::string& text);

// Whether `program` is on PATH.
bool installed(const std::string& program);

// Holds `key` (an X key code) while `microphone` hears `length` of tone, however slowly this thread
// gets to push it on a busy machine.
void holdSpeaking(desktoptest::XTestDisplay& keyboard, unsigned key,
                  const std::shared_ptr<platform::audio::FakeCaptureEngine>& microphone,
                  std::chrono::milliseconds length = std::chrono::seconds(1));

// The bytes the owner of `selection` gives for `target`, read on another thread while this one serves
// the clipboard (this process may own it); nothing when it has no owner or refuses.
std::optional<std::string> readClipboardWhilePumping(const std::string& target, const std::string& selection = "CLIPBOARD");

// The window the window manager calls active (_NET_ACTIVE_WINDOW), or None (0).
unsigned long activeWindow(_XDisplay* display);

}  // namespace parlet::app::endtoend
