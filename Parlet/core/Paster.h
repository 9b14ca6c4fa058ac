// Delivers text into the focused application the way a user would: puts it on the clipboard, pastes
// (the paste action when this application has focus, else the chord the focused window pastes with,
// PasteChords.h), and puts back what the clipboard held before once the window has fetched the text,
// no sooner than 0.6 s after the chord. An empty clipboard is left empty again; one that another
// application took meanwhile (the user copied something) is left alone. A window that pastes the
// PRIMARY selection (xterm) is offered the text there too, and the selection is put back the same way.
// Pastes that follow one another keep the first snapshot and restore it once, after the last, so the
// user's own clipboard and selection survive. Nothing here blocks the main thread, which serves the
// clipboard, but the question for the focused widget's role (FocusedWidget), which its implementation
// bounds briefly.
// Before the chord: a window that asks for the new clipboard as soon as it changes and ignores a chord
// that comes before the answer (PasteWay::asksFirst) gets it after its first request, at most
// `requestWait`; other windows after `quietWait`, or sooner once they ask. A window that cannot be
// named is, on Wayland, a native window that pastes what the compositor took over from Xwayland: the
// chord waits until the compositor has taken the clipboard, at most `takeOverWait`, else nothing is
// typed, and then up to `takeOverSettle` for the selection, which not every compositor takes over; the
// log says which it took. There the text is the selection too (terminals paste that),
// unless the focused widget is known to be a text field: a field that holds a selection drops it when
// another program takes the selection, so the paste would not replace it.
// After the chord the window fetches the text (on Wayland the compositor, for it); on X11 a fetch
// counts once the window has read the answer, since any client may name any window as the one asking; on
// Wayland a request made after the chord counts (the compositor's copy of the clipboard for itself, asked
// for before the chord, may be read after it).
// A window that fetches nothing in `fetchWait` leaves the text on the clipboard, for it to paste when
// it wakes and for the user, and the paste reports `keptOnClipboard`; when another program took the
// clipboard meanwhile, that stays and the paste reports `notTaken`. Pastes run one after another;
// the next begins once the window has fetched the text, and then what the chord needed is let go
// (PasteKeys::chordTaken). With a menu of this application open, the menu is closed and the text goes
// to the window that had the focus before it. A paste whose chord cannot be typed, whose window cannot
// get the focus back, or whose window no chord pastes into in every mode (Vim) leaves the text on the
// clipboard (nothing is restored) and reports `keptOnClipboard` with what the pill says. Main thread
// only; the waits run on the main queue.
//   paster.paste("Hello there", [](Paster::Outcome outcome, const std::string& notice) { ... });
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "KestrumCore/MainQueue.h"
#include "Parlet/core/ParletLog.h"
#include "platform/Desktop/PasteSeams.h"

namespace parlet {

using platform::desktop::ClipboardRequest;
using platform::desktop::ClipboardRequests;
using platform::desktop::FocusedApplication;
using platform::desktop::FocusedWidget;
using platform::desktop::PasteChord;
using platform::desktop::PasteKeys;
using platform::desktop::Pasteboard;
using platform::desktop::PasteboardItem;
using platform::desktop::PasteboardSnapshot;

class Paster {
 public:
  struct Dependencies {
    kestrum::MainQueue* mainQueue = nullptr;  // required
    std::shared_ptr<Pasteboard> pasteboard;   // required
    std::shared_ptr<PasteKeys> keys;          // required
    std::shared_ptr<FocusedApplication> focus;  // required
    LogSink log;                                // default: ParletLog
    // The PRIMARY selection. Without it a window that pastes only the selection gets Ctrl+V.
    std::shared_ptr<Pasteboard> selection;
    // Requests of other applications for the clipboard. Without it every chord waits `requestWait`, and
    // the window is taken to have fetched the text `requestWait` after it.
    std::shared_ptr<ClipboardRequests> requests;
    // The focused widget of a window that cannot be named. Without it, or when it cannot tell, such a
    // window is offered the text as the selection too.
    std::shared_ptr<FocusedWidget> widget;
  };

  enum class Outcome {
    pasted,           // the paste action was handled, or the window fetched the text after the chord
    keptOnClipboard,  // the text stays on the clipboard (no chord, or none taken on Wayland)
    notTaken,         // the window fetched nothing after the chord and another program took the clipboard
  };
  // `notice`: unless pasted, what the pill says; else empty.
  using Done = std::function<void(Outcome outcome, const std::string& notice)>;

  // The user's clipboard comes back no sooner than this after the chord, and after the window's
  // last fetch of the text; fetches again and again hold it back no later than `fetchWait` after the
  // chord.
  static constexpr std::chrono::milliseconds restoreDelay{600};
  static constexpr std::chrono::milliseconds restoreAfterFetch{200};
  // The longest wait for the focused window to fetch the text after the chord: a busy machine, or a
  // program slow to start (Java), takes a while.
  static constexpr std::chrono::milliseconds fetchWait{5000};
  // The longest wait for the focused window's first request for the new clipboard, before the chord.
  static constexpr std::chrono::milliseconds requestWait{250};
  // For a window that cannot be named: the longest wait for the compositor to take the clipboard over,
  // and then for the selection and its own copy of the clipboard.
  static constexpr std::chrono::milliseconds takeOverWait{5000};
  static constexpr std::chrono::milliseconds takeOverSettle{100};
  // Before the chord, for a window that does not ask first.
  static constexpr std::chrono::milliseconds quietWait{30};
  // After that request: time for the answer to reach the window.
  static constexpr std::chrono::milliseconds answerGrace{20};
  // Before the chord that follows a paste action no widget handled.
  static constexpr std::chrono::milliseconds actionFallbackDelay{20};
  // The longest wait for the focus to come back once this application's menu is closed.
  static constexpr std::chrono::milliseconds focusWait{500};

  // Throws std::invalid_argument when a required dependency is missing.
  explicit Paster(Dependencies dependencies);
  ~Paster();
  Paster(const Paster&) = delete;
  Paster& operator=(const Paster&) = delete;

  // Does nothing for an empty text. `done` is called once the window has fetched the text, or the paste
  // has failed.
  void paste(const std::string& text, Done done = {});

  // What the pill says when a paste left the text on the clipboard.
  static constexpr const char* keptNotice = "Couldn't paste: the text is on the clipboard";
  // What the pill says when the window did not take the text and another program took the clipboard.
  static constexpr const char* notTakenNotice = "Not pasted: the window didn't take the text";

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace parlet
