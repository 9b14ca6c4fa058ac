// What the paste tests under a Wayland compositor of their own share (mutter's suite and KWin's): the
// test binary's one session with its Qt application on Xwayland and its keyboard, the event-loop
// helpers, the kernel's virtual keyboard typed through the session's keyboard, and a fixture that
// hands the user's clipboard to a native client and reads it back as such clients do. GUI thread only.
//   SetUp: enterSession("KWin", clipboard, selection);  if (IsSkipped() || HasFatalFailure()) return;  makePaster(...);
#pragma once

#include <QApplication>

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Parlet/core/Paster.h"
#include "Parlet/desktop/app/QtMainQueue.h"
#include "Parlet/desktop/app/tests/PageServer.h"
#include "platform/Desktop/UinputKeyboard.h"
#include "platform/Desktop/X11FocusedApplication.h"
#include "testsupport/SessionKeyboard.h"
#include "testsupport/WaylandSession.h"

namespace parlet::app::waylandtest {

using std::chrono::milliseconds;

// How the suite's session starts. Each suite defines desktopOptions(), read once.
struct DesktopOptions {
  const char* program = "";  // the application's name, at most 31 bytes
  testsupport::WaylandSession::Compositor compositor = testsupport::WaylandSession::Compositor::mutter;
  // The session's keyboard, made once the application is up.
  std::function<std::unique_ptr<testsupport::SessionKeyboard>()> makeKeyboard;
};
DesktopOptions desktopOptions();

// The session and its application, shared by the suite's tests: started at the first call of
// desktop(), ended (keyboard, application, session) once the tests have run. Without the
// compositor, or a keyboard that is ready, `whyNot` says why.
struct Desktop {
  explicit Desktop(const DesktopOptions& options);
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  std::unique_ptr<testsupport::WaylandSession> session;
  std::unique_ptr<QApplication> app;
  std::unique_ptr<testsupport::SessionKeyboard> keyboard;
  std::string whyNot;
  int argc = 1;
  char name[32] = {};
  char* argv[2] = {name, nullptr};
};
Desktop& desktop();

// Runs the event loop until `done` holds or `limit` passes; whether it held.
bool pumpUntil(const std::function<bool()>& done, milliseconds limit);
// Runs the event loop for `duration`.
void pumpFor(milliseconds duration);
// `check` after a moment's pause.
bool settled(const std::function<bool()>& check);

// A file's bytes; empty when it cannot be read.
std::string readFile(const std::filesystem::path& file);
// The lines of `text` from `offset` on.
std::vector<std::string> linesFrom(const std::string& text, std::size_t offset);
// Whether `program` is on PATH.
bool installed(const std::string& program);

// The files of a shell prompt for a terminal to run (bash `script`): it writes `ready` when it starts
// and `focused` after it has read one key (the window has the keyboard); then it reads a line at a
// "$ " prompt with readline and writes it to `out`, whole.
struct Prompt {
  std::filesystem::path script, ready, focused, out;
};
// The prompt's script, written in `folder` (which exists).
Prompt writePrompt(const std::filesystem::path& folder);

// The virtual keyboard whose events the session's keyboard types by key code, as the kernel would
// pass them on from /dev/uinput: the keys are the ones Parlet picks from Xwayland's keymap.
std::shared_ptr<platform::desktop::UinputPasteKeys> virtualKeyboard(testsupport::SessionKeyboard& keyboard);

// The chord typed by the virtual keyboard, noted.
class NotedChordKeys : public PasteKeys {
 public:
  explicit NotedChordKeys(std::shared_ptr<PasteKeys> typist) : typist_(std::move(typist)) {}
  bool sendPasteChord(PasteChord chord) override {
    sent.push_back(chord);
    return typist_->sendPasteChord(chord);
  }
  void chordTaken() override { typist_->chordTaken(); }
  bool typeMaskingKey() override { return typist_->typeMaskingKey(); }
  std::vector<PasteChord> sent;

 private:
  std::shared_ptr<PasteKeys> typist_;
};

// A trigger key the menu offers, as the compositor and GTK name it.
struct TriggerKey {
  std::uint32_t keysym = 0;
  std::string name;
};
// The key of a trigger by its title in the menu ("Right Alt" => XK_Alt_R, "Alt_R"); a failure for
// another title.
TriggerKey triggerKey(const std::string& title);

// A test in the session: native Wayland clients own the user's clipboard and selection, and Parlet's
// paster types through the virtual keyboard. The suite's SetUp calls enterSession, then makePaster.
class SessionPasteTest : public ::testing::Test {
 protected:
  // Skips, saying why, without the session (`name` says whose: "Wayland", "KWin") or wl-clipboard;
  // else wl-copy owns the clipboard with `clipboard` and the selection with `selection`, one at a time.
  void enterSession(const std::string& name, const std::string& clipboard, const std::string& selection);
  // The paster on this thread's queue, the virtual keyboard (its chords noted in `keys`), Xwayland's
  // focus, the PRIMARY selection through Qt and the log in `log`; `complete` adds the suite's
  // pasteboard, clipboard requests and focused widget. None after a fatal failure in `complete`.
  void makePaster(const std::function<void(Paster::Dependencies&)>& complete);
  // Ends the paster, then the owners of the user's clipboard and selection.
  void TearDown() override;

  // A wl-copy that owns the clipboard (with "--primary" the selection) with `text`; -1 when none took
  // it. wl-copy and wl-paste take the keyboard's focus for a moment to reach the clipboard, which a
  // busy compositor may not hand over in time: a wl-copy still waiting for it is replaced.
  pid_t own(const std::vector<std::string>& options, const std::string& text);
  // What a native client reads from the clipboard, or with "--primary" the selection; read on another
  // thread while this one serves the clipboard, which this process may own.
  std::string paste(std::vector<std::string> options);
  // Holds the trigger with this keysym for `hold` while the virtual keyboard types its mask, as the
  // hotkey does at the trigger's press.
  void holdTrigger(std::uint32_t trigger, milliseconds hold);
  // Presses `keysym` until `ready` holds: the window has the keyboard.
  bool typeUntil(std::uint32_t keysym, const std::function<bool()>& ready, std::chrono::seconds limit);
  // Empties the page's textarea key by key (a text selected in the page would be the selection, in
  // place of the user's); whether it is empty.
  bool clearPage(const PageServer& server);

  testsupport::WaylandSession* session = nullptr;
  testsupport::SessionKeyboard* keyboard = nullptr;
  pid_t clipboardOwner = -1, selectionOwner = -1;
  std::unique_ptr<QtMainQueue> queue;
  std::shared_ptr<platform::desktop::UinputPasteKeys> typist;  // the virtual keyboard
  std::shared_ptr<NotedChordKeys> keys;
  std::shared_ptr<platform::desktop::X11FocusedApplication> focus;
  std::unique_ptr<Paster> paster;
  std::vector<std::string> log;
};

}  // namespace parlet::app::waylandtest
